// The settings button of the main window's toolbar: a gear that calls its action, with a red "1"
// badge while an update of the backend waits.
#pragma once

#include <QToolButton>
#include <functional>

namespace kelvo {

class SettingsToolbarItem : public QToolButton {
    Q_OBJECT
public:
    // The identifier of the toolbar item that holds the button.
    static constexpr const char* kItemIdentifier = "settings";

    SettingsToolbarItem(bool showUpdate, std::function<void()> action, QWidget* parent = nullptr);

    bool showUpdate() const { return showUpdate_; }
    void setShowUpdate(bool show);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshIcon();

    bool showUpdate_ = false;
    std::function<void()> action_;
};

}  // namespace kelvo
