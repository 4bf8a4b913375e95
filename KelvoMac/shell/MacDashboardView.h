// The main screen of a paired device: the locations sidebar beside the detail column, the sidebar
// toggle, and the four confirmations (cancel connection, cancel switch, disconnect, switch).
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include <qcoro/qcorotask.h>

#include "KelvoCore/VPNLocation.h"
#include "Platform/app/Lifetime.h"

class QSplitter;
class QToolButton;
class QVariantAnimation;

namespace kelvo {

class AppModel;
class MacDashboardDetail;
class MacLocationSidebar;
class ModelObserver;

class MacDashboardView : public QWidget {
    Q_OBJECT
public:
    enum class ColumnVisibility { all, detailOnly };

    explicit MacDashboardView(AppModel& model, QWidget* parent = nullptr);

    MacLocationSidebar* sidebar() const { return sidebar_; }
    MacDashboardDetail* detail() const { return detail_; }
    QToolButton* sidebarToggle() const { return toggle_; }
    ColumnVisibility columnVisibility() const { return columnVisibility_; }
    const QString& search() const { return search_; }
    const std::optional<VPNLocation>& switchDestination() const { return switchDestination_; }
    bool showCancelSwitchConfirmation() const { return showCancelSwitchConfirmation_; }

    void toggleSidebar();
    // Whether the sidebar is on its way in or out.
    bool sidebarAnimating() const;
    // The "Switch to" button: presents the switch confirmation for the selected location.
    void prepareSwitch();

    // Animations of the sidebar run unless motion is reduced.
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }

public Q_SLOTS:
    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    // The toggle's symbol in the ink of the appearance in effect.
    void paintToggleIcon();
    // The sidebar's final layout for the column visibility.
    void settleSidebar();
    void presentDialogs();
    static QCoro::Task<> askCancelConnection(MacDashboardView* self, Lifetime::Guard alive);
    static QCoro::Task<> askCancelSwitch(MacDashboardView* self, Lifetime::Guard alive);
    static QCoro::Task<> askDisconnect(MacDashboardView* self, Lifetime::Guard alive);
    static QCoro::Task<> askSwitch(MacDashboardView* self, Lifetime::Guard alive, VPNLocation location);

    AppModel& model_;
    ModelObserver* observer_;
    QSplitter* split_;
    MacLocationSidebar* sidebar_;
    MacDashboardDetail* detail_;
    QToolButton* toggle_;
    QVariantAnimation* animation_;
    ColumnVisibility columnVisibility_ = ColumnVisibility::all;
    QString search_;
    std::optional<VPNLocation> switchDestination_;
    bool showCancelSwitchConfirmation_ = false;
    bool reduceMotion_ = false;
    // Which model-driven confirmations are on screen now.
    bool cancelConnectionShown_ = false;
    bool disconnectShown_ = false;
    bool cancelSwitchShown_ = false;
    bool switchShown_ = false;
    Lifetime lifetime_;
};

}  // namespace kelvo
