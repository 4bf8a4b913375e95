// Takes a picture of each main screen of the application in preview mode, light and dark, into
// the folder given as its argument. Run on a display (scripts/screenshots starts Xvfb for it).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QStyle>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>

#include "KelvoMac/api/BackendPolicyResource.h"
#include "KelvoMac/shell/BrindleVPNMacApp.h"
#include "KelvoMac/shell/MacAppearance.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "KelvoMac/shell/MacRootView.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/UserDefaults.h"

namespace {

using namespace kelvo;

bool spin(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer wake;
    wake.start(10);
    while (!done() && elapsed.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

struct Screen {
    const char* name;
    std::vector<std::string> arguments;
    // Brings the window to the state worth showing; false when it did not get there.
    std::function<bool(BrindleVPNMacApp&)> prepare;
};

// The enrollment the pairing preview shows: a placeholder installation's invitation.
PendingEnrollment sampleEnrollment() {
    PairingInvitation invitation(
        "kelvo-pairing", 1, *URL::parse("https://abcdefghij.execute-api.us-west-2.amazonaws.com"),
        *URL::parse("https://klmnopqrst.execute-api.us-west-2.amazonaws.com"), std::string(32, 'a'), "111111111111",
        "us-west-2", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", 2'000'000'000);
    return PendingEnrollment{invitation, "preview", Bytes(32, 7)};
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    QDir folder(QString::fromLocal8Bit(argv[1]));
    folder.mkpath(QStringLiteral("."));
    const QPalette light = QApplication::style()->standardPalette();

    const std::vector<Screen> screens = {
        {"onboarding",
         {"--uitesting", "--unpaired-preview"},
         [](BrindleVPNMacApp& app) {
             app.model().setIsDemo(false);
             return true;
         }},
        {"verification",
         {"--uitesting", "--pairing-preview"},
         [](BrindleVPNMacApp& app) {
             app.model().setIsDemo(false);
             if (!app.model().pendingEnrollment()) app.model().setPendingEnrollment(sampleEnrollment());
             return true;
         }},
        {"dashboard", {"--uitesting"}, nullptr},
        {"required-update",
         {"--uitesting", "--paired-preview"},
         [](BrindleVPNMacApp& app) {
             // The paired preview's backend reports no manifest: once checked, the policy blocks it.
             return spin([&app] { return app.rootView()->screen() == MacRootView::Screen::requiredUpdate; }, 10000);
         }},
        {"dashboard-connected",
         {"--uitesting"},
         [](BrindleVPNMacApp& app) {
             // The preview's canned server comes up in a few seconds.
             app.model().primaryAction();
             return spin([&app] { return app.model().tunnelState() == TunnelState::connected; }, 30000);
         }},
    };
    int failures = 0;
    for (const Screen& screen : screens) {
        for (bool dark : {false, true}) {
            QApplication::setPalette(dark ? MacAppearance::darkPalette() : light);
            AppModelEnvironment environment;
            std::vector<std::string> arguments = {"brindlevpn"};
            arguments.insert(arguments.end(), screen.arguments.begin(), screen.arguments.end());
            environment.arguments = arguments;
            // The policy the application ships with (this program carries no release version of its
            // own to load it by).
            environment.policy = []() -> const BackendPolicyOutcome& {
                static const BackendPolicyOutcome shipped{
                    loadBackendPolicyResource(QtResourceLoader(), KELVO_PROJECT_VERSION), nullptr};
                return shipped;
            };
            auto app = std::make_unique<BrindleVPNMacApp>(std::move(environment));
            app->openMainWindow();
            spin([] { return false; }, 1200);  // the launch activation and the first paint
            if (screen.prepare && !screen.prepare(*app)) {
                std::fprintf(stderr, "%s: did not reach its state\n", screen.name);
                ++failures;
            }
            spin([] { return false; }, 600);
            const QString file = folder.filePath(QStringLiteral("%1-%2.png").arg(screen.name, dark ? "dark" : "light"));
            app->mainWindow()->grab().save(file);
            std::printf("%s\n", qPrintable(file));
            app.reset();
        }
    }
    return failures == 0 ? 0 : 1;
}
