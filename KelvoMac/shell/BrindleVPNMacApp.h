// The top of the desktop application: the one main window "vpn" with the root view, the tray,
// the application's commands, the launch task (the model handed to the delegate, the first
// activation) and the activation again whenever the application becomes active.
#pragma once

#include <QObject>
#include <QStringList>
#include <memory>

#include <qcoro/qcorotask.h>

#include "KelvoMac/connection/AppModel.h"

namespace kelvo {

class MacAppDelegate;
class HttpClient;
class MacDockVisibility;
class MacUpdater;
class MacMainWindow;
class MacRootView;
class MacTray;
class ModelObserver;

class BrindleVPNMacApp : public QObject {
    Q_OBJECT
public:
    // `environment` is what the model runs on; its arguments are the launch arguments. Preview runs
    // ("--uitesting") keep their keychain and settings in memory.
    explicit BrindleVPNMacApp(AppModelEnvironment environment, QObject* parent = nullptr);
    ~BrindleVPNMacApp() override;

    // The process entry's work: one instance per user (a second launch hands over its links and
    // ends), then the window and the event loop. Returns 0; 1 when no display can be reached.
    static int main(int argc, char** argv);

    // The one model of the process, made the first time it is needed.
    AppModel& model();
    MacAppDelegate& delegate() const { return *delegate_; }
    MacUpdater& updates() const { return *updates_; }

    // Opens the main window, or brings the open one forward.
    void openMainWindow();
    // Links delivered by the desktop or by a second launch.
    void openLinks(const QStringList& links);
    // The quit command: the delegate's quit flow decides.
    void quit();

    MacMainWindow* mainWindow() const { return window_.get(); }
    MacRootView* rootView() const { return root_; }
    MacTray* tray() const { return tray_.get(); }
    bool hasActivated() const { return hasActivated_; }
    // Activations run so far (the launch's and every later one).
    int activations() const { return activations_; }
    int launchActivations() const { return launchActivations_; }

    // The tray where the desktop offers one; tests add it on their own display.
    void setUpTray();
    // Runs when the application becomes active again.
    void handleDidBecomeActive();

Q_SIGNALS:
    void terminated();

private:
    void runLaunchTask();
    void activate();
    void refreshTray();
    bool mayCloseMainWindow();
    bool skipsActivation() const;

    AppModelEnvironment environment_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<MacAppDelegate> delegate_;
    std::unique_ptr<HttpClient> updateHttp_;
    std::unique_ptr<MacUpdater> updates_;
    std::unique_ptr<MacMainWindow> window_;
    MacRootView* root_ = nullptr;
    MacDockVisibility* windowSize_ = nullptr;
    std::unique_ptr<MacTray> tray_;
    ModelObserver* trayObserver_ = nullptr;
    bool hasActivated_ = false;
    int activations_ = 0;
    int launchActivations_ = 0;
};

}  // namespace kelvo
