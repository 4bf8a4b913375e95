// The main window "vpn", titled "Brindle VPN": the root view inside, the application's commands
// in its menu, and a close that the application decides on (hide to the tray, or quit when the
// desktop has no tray).
#pragma once

#include <QMainWindow>
#include <QSize>
#include <functional>

class QAction;

namespace kelvo {

class MacMainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize kDefaultSize{880, 700};
    static constexpr QSize kMinimumContentSize{520, 620};

    explicit MacMainWindow(QWidget* parent = nullptr);

    // The window's content; the window never becomes smaller than what the content's layouts need
    // for what it shows now, and never smaller than 520 × 620 for it.
    void setContent(QWidget* content);

    // Decides whether a close request of the window may go ahead (true) or is taken over (false).
    void setCloseHandler(std::function<bool()> handler) { closeHandler_ = std::move(handler); }

    QAction* checkForUpdatesAction() const { return checkForUpdates_; }
    QAction* settingsAction() const { return settings_; }
    QAction* quitAction() const { return quit_; }

Q_SIGNALS:
    // The window's content is shown (again): the launch task runs.
    void contentShown();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QAction* checkForUpdates_;
    QAction* settings_;
    QAction* quit_;
    std::function<bool()> closeHandler_;
};

}  // namespace kelvo
