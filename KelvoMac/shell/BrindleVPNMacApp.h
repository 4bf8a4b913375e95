// The top of the desktop application: the one main window "vpn", the tray, the application's
// commands, the launch task and the re-activation whenever the application becomes active again.
#pragma once

#include <QObject>
#include <QStringList>
#include <memory>

namespace kelvo {

class MacMainWindow;
class MacTray;

class BrindleVPNMacApp : public QObject {
    Q_OBJECT
public:
    explicit BrindleVPNMacApp(QStringList arguments, QObject* parent = nullptr);
    ~BrindleVPNMacApp() override;

    // The process entry's work: one instance per user (a second launch hands over its links and
    // ends), then the window and the event loop. Returns 0.
    static int main(int argc, char** argv);

    // Opens the main window, or brings the open one forward.
    void openMainWindow();
    // Links delivered by the desktop or by a second launch.
    void openLinks(const QStringList& links);

    MacMainWindow* mainWindow() const { return window_.get(); }
    MacTray* tray() const { return tray_.get(); }
    bool hasActivated() const { return hasActivated_; }

private:
    bool mayCloseMainWindow();
    void quit();

    QStringList arguments_;
    std::unique_ptr<MacMainWindow> window_;
    std::unique_ptr<MacTray> tray_;
    bool hasActivated_ = false;
};

}  // namespace kelvo
