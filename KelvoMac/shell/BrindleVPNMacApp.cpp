#include "KelvoMac/shell/BrindleVPNMacApp.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/shell/DisplayReachability.h"
#include "KelvoMac/shell/MacAppDelegate.h"
#include "KelvoMac/shell/MacAppearance.h"
#include "KelvoMac/shell/MacDockVisibility.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "KelvoMac/shell/MacRootView.h"
#include "KelvoMac/shell/MacSingleInstance.h"
#include "KelvoMac/shell/MacTray.h"
#include "KelvoMac/shell/ModelObserver.h"
#include "KelvoMac/shell/PreviewStorage.h"
#include "KelvoMac/shell/TerminationSignals.h"
#include "KelvoMac/shell/updater/MacUpdater.h"
#include "KelvoMac/shell/updater/UpdateCheckAlert.h"
#include "Platform/app/HttpClient.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Log.h"

namespace kelvo {

namespace {
bool hasArgument(const AppModelEnvironment& environment, const char* argument) {
    if (!environment.arguments) return false;
    for (const std::string& a : *environment.arguments) {
        if (a == argument) return true;
    }
    return false;
}

// While the application object is made: the preview's folder, and the message handler before.
PreviewStorage* storageOfTheLaunch = nullptr;
QtMessageHandler handlerBeforeTheLaunch = nullptr;

// Qt ends the process right after a fatal message, without the launch's teardown.
void removeStorageOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg && storageOfTheLaunch) storageOfTheLaunch->remove();
    handlerBeforeTheLaunch(type, context, message);
}
}  // namespace

BrindleVPNMacApp::BrindleVPNMacApp(AppModelEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), delegate_(std::make_unique<MacAppDelegate>()) {
    // Preview runs touch nothing of the user's: settings and secrets live in memory.
    if (hasArgument(environment_, "--uitesting")) {
        if (!environment_.defaults) environment_.defaults = std::make_shared<MemoryUserDefaults>();
        if (!environment_.keychain) environment_.keychain = std::make_shared<MemoryKeychain>();
    }
    if (!environment_.defaults) environment_.defaults = std::make_shared<SettingsUserDefaults>();
    if (!environment_.scheduler) environment_.scheduler = &SleepScheduler::system();

    // The one self-update wrapper; it decides itself whether this build and run may update.
    updateHttp_ = std::make_unique<HttpClient>(*environment_.scheduler);
    MacUpdaterEnvironment updaterEnvironment = MacUpdaterEnvironment::current();
    updaterEnvironment.arguments.clear();
    for (const std::string& argument : environment_.arguments.value_or(std::vector<std::string>{})) {
        updaterEnvironment.arguments << QString::fromStdString(argument);
    }
    updates_ = std::make_unique<MacUpdater>(
        updaterInfo(Bundle::main()), updaterEnvironment,
        MacUpdater::standardFactory(Bundle::main(), *updateHttp_, *environment_.scheduler, *environment_.defaults,
                                    QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)));

    window_ = std::make_unique<MacMainWindow>();
    MacUpdater::supply(window_.get(), updates_.get());
    root_ = new MacRootView(model());
    window_->setContent(root_);
    windowSize_ = new MacDockVisibility(window_.get(), *environment_.defaults, *environment_.scheduler,
                                        hasArgument(environment_, "--uitesting"));
    delegate_->setDialogParent(window_.get());
    window_->setCloseHandler([this] { return mayCloseMainWindow(); });
    connect(window_.get(), &MacMainWindow::contentShown, this, &BrindleVPNMacApp::runLaunchTask);
    connect(window_->quitAction(), &QAction::triggered, this, &BrindleVPNMacApp::quit);
    QAction* check = window_->checkForUpdatesAction();
    check->setEnabled(updates_->canCheckForUpdates());
    connect(updates_.get(), &MacUpdater::canCheckForUpdatesChanged, check, &QAction::setEnabled);
    connect(check, &QAction::triggered, this, [this] {
        if (updates_->canCheckForUpdates() && updates_->controller()) updates_->controller()->checkForUpdates();
    });
    connect(window_->settingsAction(), &QAction::triggered, this, [this] { model().setShowSettings(true); });
    connect(delegate_.get(), &MacAppDelegate::windowRequested, this, &BrindleVPNMacApp::openMainWindow);
    connect(delegate_.get(), &MacAppDelegate::terminateApproved, this, &BrindleVPNMacApp::terminated);
    connect(delegate_.get(), &MacAppDelegate::terminateImmediately, this, &BrindleVPNMacApp::terminated);
    if (qApp) {
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) handleDidBecomeActive();
        });
    }
}

BrindleVPNMacApp::~BrindleVPNMacApp() {
    // The window's views observe the model: they go first.
    window_.reset();
    tray_.reset();
    updates_.reset();
}

AppModel& BrindleVPNMacApp::model() {
    if (!model_) model_ = std::make_unique<AppModel>(environment_);
    return *model_;
}

void BrindleVPNMacApp::setUpTray() {
    if (tray_ || !MacTray::isAvailable()) return;
    tray_ = std::make_unique<MacTray>();
    connect(tray_.get(), &MacTray::primaryActionTriggered, this, [this] {
        openMainWindow();
        model().primaryAction();
    });
    connect(tray_.get(), &MacTray::openTriggered, this, &BrindleVPNMacApp::openMainWindow);
    connect(tray_.get(), &MacTray::quitTriggered, this, &BrindleVPNMacApp::quit);
    trayObserver_ = new ModelObserver([this] { refreshTray(); }, this);
    trayObserver_->watch(&model());
    trayObserver_->watch(model().backendUpdater());
    // The status title follows the tunnel's state as well.
    connect(&model(), &AppModel::tunnelChanged, this, [this] {
        if (model().tunnel()) trayObserver_->watch(model().tunnel().get());
    });
    if (model().tunnel()) trayObserver_->watch(model().tunnel().get());
    refreshTray();
}

void BrindleVPNMacApp::refreshTray() {
    if (!tray_) return;
    AppModel& m = model();
    MacTray::Rows rows;
    rows.statusTitle = QString::fromStdString(m.statusTitle());
    rows.showsPrimaryAction = m.isPaired();
    rows.primaryActionTitle = QString::fromStdString(m.primaryActionTitle());
    rows.primaryActionEnabled = m.command() != std::optional<std::string>("stopping") && !m.isDeleting();
    tray_->setRows(rows);
}

void BrindleVPNMacApp::openMainWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void BrindleVPNMacApp::openLinks(const QStringList& links) {
    if (links.isEmpty()) {
        openMainWindow();
        return;
    }
    delegate_->openURLs(links);
}

void BrindleVPNMacApp::quit() {
    delegate_->requestQuit();
}

bool BrindleVPNMacApp::mayCloseMainWindow() {
    // With a tray the application stays there; without one, closing the window is quitting.
    if (tray_) return true;
    quit();
    return false;
}

bool BrindleVPNMacApp::skipsActivation() const {
    return hasArgument(environment_, "--animation-preview") || hasArgument(environment_, "--embedded-browser-preview");
}

void BrindleVPNMacApp::runLaunchTask() {
    delegate_->attachModel(&model());
    const bool hadController = updates_->controller() != nullptr;
    updates_->start();
    // What a check the user asked for found, shown over the window.
    if (!hadController && updates_->controller()) new UpdateCheckAlert(*updates_->controller(), window_.get());
    if (hasActivated_ || skipsActivation()) return;
    hasActivated_ = true;
    ++launchActivations_;
    activate();
}

void BrindleVPNMacApp::handleDidBecomeActive() {
    if (!hasActivated_) return;
    // An earlier activation is neither awaited nor cancelled.
    activate();
}

void BrindleVPNMacApp::activate() {
    ++activations_;
    // The activation runs on its own; the model lives as long as the application.
    model().handleAppActivation();
}

int BrindleVPNMacApp::main(int argc, char** argv) {
    // SIGINT, SIGTERM and SIGHUP (Ctrl+C, a session manager's logout, the terminal closed) end the
    // application through its own quit, so a connection is taken down and a preview run still
    // removes its folder and instance socket; a further one during the teardown that follows does
    // not end the process half-way. They are caught before anything is made that the quit must
    // remove; one that comes before the windows are built ends the launch there, and one that
    // comes later, before the event loop runs, starts the quit as soon as it runs.
    TerminationSignals::install();
    // Qt ends the process (abort) when its platform cannot reach the display, as the application
    // object is made: a launch without one ends here instead, before it has made anything (a
    // preview's folder included), with one line that says why.
    if (const std::string problem = DisplayReachability::problem(argc, argv); !problem.empty()) {
        std::fprintf(stderr, "brindlevpn: no display to show the window on: %s\n", problem.c_str());
        return 1;
    }
    const bool preview = std::any_of(argv + 1, argv + argc,
                                     [](const char* argument) { return std::strcmp(argument, "--uitesting") == 0; });
    // The single instance's place comes from the environment as the user's session gives it (a
    // preview's temporary directory is its own), and a preview run then moves everything it could
    // store into a folder of its own, before anything else reads the environment.
    const QString instanceName = MacSingleInstance::defaultName(preview);
    std::optional<PreviewStorage> storage;
    if (preview) storage.emplace();

    // Should Qt's platform still find no display it can use (a Wayland display whose platform
    // plugin is not installed, a display gone since the check), it ends the process with a fatal
    // message as the application object is made: the preview's folder goes first.
    if (storage) {
        storageOfTheLaunch = &*storage;
        handlerBeforeTheLaunch = qInstallMessageHandler(removeStorageOnFatal);
    }
    QApplication application(argc, argv);
    if (storage) {
        qInstallMessageHandler(handlerBeforeTheLaunch);
        storageOfTheLaunch = nullptr;
    }
    QApplication::setApplicationDisplayName(QStringLiteral("Brindle VPN"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.brindlevpn.BrindleVPN"));
    const QStringList arguments = QApplication::arguments();
    const QStringList links = MacSingleInstance::linksFromArguments(arguments);
    TerminationSignals termination;

    MacSingleInstance instance(instanceName);
    if (instance.handOff(links)) return 0;
    if (!instance.listen()) {
        const std::string identifier = Bundle::main().identifier();
        log::Logger(identifier.empty() ? "BrindleVPN" : identifier, "Links")
            .error("no private socket for the single instance: this launch runs on its own");
    }

    // A signal during the launch so far ends it here: nothing needs taking down yet, and the
    // instance socket and the preview's folder go as main returns.
    if (TerminationSignals::caught()) return 0;

    MacAppearance appearance;
    appearance.start();
    // Closing the window leaves the application in the tray; quitting is an explicit act.
    QApplication::setQuitOnLastWindowClosed(false);

    AppModelEnvironment environment;
    if (preview) {
        // Secrets stay in memory, also for the parts that use the process's keychain (the backend
        // updater's record, the tunnel's credentials): a preview never reads or writes the
        // desktop's keychain.
        auto keychain = std::make_shared<MemoryKeychain>();
        KeychainStore::setBackend(keychain);
        environment.keychain = keychain;
    }
    std::vector<std::string> launchArguments;
    for (const QString& argument : arguments) launchArguments.push_back(argument.toStdString());
    environment.arguments = launchArguments;
    BrindleVPNMacApp app(std::move(environment));
    app.setUpTray();
    // Ends every event loop without asking the windows again: the quit has been decided.
    QObject::connect(&app, &BrindleVPNMacApp::terminated, &application, [] { QCoreApplication::exit(0); });
    QObject::connect(&termination, &TerminationSignals::received, &app.delegate(),
                     &MacAppDelegate::terminateFromSignal);
    QObject::connect(&instance, &MacSingleInstance::linksReceived, &app, &BrindleVPNMacApp::openLinks);
    app.openMainWindow();
    if (!links.isEmpty()) app.openLinks(links);
    QApplication::exec();
    return 0;
}

}  // namespace kelvo
