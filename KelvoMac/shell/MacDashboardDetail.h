// The dashboard's right column: the status headline and its sub-line, the connection orb with the
// invisible main button over it, one context control under the orb, the message line, the three
// status columns and the server's schedule; the settings button in its toolbar.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>

#include "KelvoMac/shell/ConnectionOrbState.h"
#include "Platform/app/SleepScheduler.h"

class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

namespace kelvo {

class ConnectionOrb;
class SettingsToolbarItem;

class MacDashboardDetail : public QWidget {
    Q_OBJECT
public:
    enum class ContextControl { none, updateProgress, cancelConnection, cancelSwitch, switchTo };

    // What the column shows, decided by the dashboard from the model.
    struct State {
        ConnectionOrbState orbState = ConnectionOrbState::idle;
        bool updateRecorded = false;  // orb at 30 %, main button disabled
        bool updateFailed = false;    // no progress indicator in the update control
        bool orbVisible = true;       // the orb animates only while the settings are not shown
        QString headline;
        QString subline;
        QString primaryActionTitle;
        ContextControl context = ContextControl::none;
        QString switchTargetName;
        bool switchEnabled = false;
        bool otherDevicesBlockSwitch = false;
        std::optional<QString> message;
        bool messageIsSuccess = false;
        QString locationValue;
        QString vpnValue;
        QString serverValue;
        std::optional<QString> schedule;  // "Server stays on" or "Until …"; none keeps the row blank
        bool showsBackendUpdate = false;
    };

    // The orb animates on `scheduler`'s clock.
    explicit MacDashboardDetail(SleepScheduler& scheduler, QWidget* parent = nullptr);

    void setState(const State& state);
    // A control at the leading end of the column's toolbar (the dashboard's sidebar toggle).
    void setLeadingToolbarWidget(QWidget* widget);
    const State& state() const { return state_; }

    ConnectionOrb* orb() const { return orb_; }
    qreal orbOpacity() const;
    QPushButton* connectButton() const { return connect_; }
    QPushButton* cancelConnectionButton() const { return cancelConnection_; }
    QPushButton* cancelSwitchButton() const { return cancelSwitch_; }
    QPushButton* switchButton() const { return switch_; }
    QPushButton* updateProgressButton() const { return updateProgress_; }
    QPushButton* retryButton() const { return retry_; }
    SettingsToolbarItem* settingsButton() const { return settings_; }

Q_SIGNALS:
    void primaryActionRequested();
    void cancelSwitchRequested();
    void switchRequested();
    void settingsRequested();
    void refreshRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    State state_;
    SettingsToolbarItem* settings_;
    QHBoxLayout* toolbar_;
    QLabel* headline_;
    QLabel* subline_;
    QWidget* controls_;
    ConnectionOrb* orb_;
    QGraphicsOpacityEffect* orbOpacity_;
    QPushButton* connect_;
    QWidget* context_;
    QWidget* updateControl_;
    QProgressBar* updateSpinner_;
    QPushButton* updateProgress_;
    QPushButton* cancelConnection_;
    QPushButton* cancelSwitch_;
    QWidget* switchControl_;
    QPushButton* switch_;
    QLabel* otherDevices_;
    QWidget* messageRow_;
    QLabel* messageSymbol_;
    QLabel* message_;
    QPushButton* retry_;
    QWidget* divider_;
    QLabel* locationValue_;
    QLabel* vpnValue_;
    QLabel* serverValue_;
    QList<QLabel*> columnLabels_;
    QLabel* scheduleSymbol_;
    QLabel* schedule_;
};

}  // namespace kelvo
