#include "KelvoMac/shell/BrindleVPNMacApp.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "KelvoMac/shell/MacAppearance.h"
#include "KelvoMac/shell/MacCanvas.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "KelvoMac/shell/MacSingleInstance.h"
#include "KelvoMac/shell/MacTray.h"

namespace kelvo {

BrindleVPNMacApp::BrindleVPNMacApp(QStringList arguments, QObject* parent)
    : QObject(parent), arguments_(std::move(arguments)) {
    window_ = std::make_unique<MacMainWindow>();
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* content = new MacCanvas;
    auto* layout = new QVBoxLayout(content);
    auto* title = new QLabel(QStringLiteral("Brindle VPN"), content);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    window_->setContent(content);
    window_->setCloseHandler([this] { return mayCloseMainWindow(); });
    connect(window_->quitAction(), &QAction::triggered, this, &BrindleVPNMacApp::quit);

    if (MacTray::isAvailable()) {
        tray_ = std::make_unique<MacTray>();
        connect(tray_.get(), &MacTray::openTriggered, this, &BrindleVPNMacApp::openMainWindow);
        connect(tray_.get(), &MacTray::quitTriggered, this, &BrindleVPNMacApp::quit);
    }
}

BrindleVPNMacApp::~BrindleVPNMacApp() = default;

void BrindleVPNMacApp::openMainWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void BrindleVPNMacApp::openLinks(const QStringList&) {
    openMainWindow();
}

bool BrindleVPNMacApp::mayCloseMainWindow() {
    // With a tray the application stays there; without one, closing the window quits.
    if (tray_) return true;
    quit();
    return false;
}

void BrindleVPNMacApp::quit() {
    QApplication::quit();
}

int BrindleVPNMacApp::main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Brindle VPN"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.brindlevpn.BrindleVPN"));
    const QStringList arguments = QApplication::arguments();
    const bool preview = arguments.contains(QStringLiteral("--uitesting"));
    const QStringList links = MacSingleInstance::linksFromArguments(arguments);

    MacSingleInstance instance(MacSingleInstance::defaultName(preview));
    if (instance.handOff(links)) return 0;
    instance.listen();

    MacAppearance appearance;
    appearance.start();

    // Closing the window leaves the application in the tray; quitting is an explicit act.
    QApplication::setQuitOnLastWindowClosed(false);
    BrindleVPNMacApp app(arguments);
    QObject::connect(&instance, &MacSingleInstance::linksReceived, &app, &BrindleVPNMacApp::openLinks);
    app.openMainWindow();
    if (!links.isEmpty()) app.openLinks(links);
    QApplication::exec();
    return 0;
}

}  // namespace kelvo
