// The desktop's colour scheme from a stand-in portal on this test's private session bus (the test
// runs under its own dbus-run-session) reaches the window: answered at once, answered late (after the
// window's first paint, as a portal started on demand answers), from a portal that comes up while the
// window shows, and every SettingChanged while the application runs. KELVO_APPEARANCE fixes one
// appearance whatever the portal says.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <optional>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/BrindleVPNMacApp.h"
#include "KelvoMac/shell/MacAppearance.h"
#include "KelvoMac/shell/MacCanvas.h"
#include "KelvoMac/shell/MacDashboardDetail.h"
#include "KelvoMac/shell/MacDashboardView.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "KelvoMac/shell/MacRootView.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/ShellTestApp.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
constexpr uint kDark = 1;
constexpr uint kLight = 2;
constexpr uint kNoPreference = 0;

// When the portal is there and how it answers the application's first question.
enum class PortalStart { answersAtOnce, answersLate, comesUpLater };

class PortalAppearanceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Secrets in memory, as a preview run keeps them: the desktop's keychain stays untouched.
        KeychainStore::setBackend(std::make_shared<MemoryKeychain>());
    }
    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no session bus (run under dbus-run-session)";
        test::useDarkPalette(false);
    }
    void TearDown() override {
        app_.reset();
        appearance_.reset();
        stopPortal();
        VirtualSleepScheduler::drainEvents();
        test::useDarkPalette(false);
        qunsetenv("KELVO_APPEARANCE");
    }

    // Starts the stand-in portal telling `scheme`, replying after `replyDelayMs`, and waits until it
    // owns the portal's name.
    void startPortal(uint scheme, int replyDelayMs = 0) {
        portal_.emplace();
        portal_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        portal_->start(QStringLiteral(KELVO_STAND_IN_PORTAL), {QString::number(scheme), QString::number(replyDelayMs)});
        ASSERT_TRUE(portal_->waitForStarted(5000));
        ASSERT_TRUE(test::spinEventsUntil(
            [] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(kPortal).value(); }, 10));
    }
    void stopPortal() {
        if (!portal_) return;
        portal_->terminate();
        portal_->waitForFinished(5000);
        portal_.reset();
        test::spinEventsUntil(
            [] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(kPortal).value(); }, 10);
    }
    // The desktop switches: the portal announces `scheme`.
    void setScheme(uint scheme) {
        QDBusMessage call = QDBusMessage::createMethodCall(kPortal, QStringLiteral("/org/brindlevpn/test"),
                                                           QStringLiteral("org.brindlevpn.test.StandInPortal"),
                                                           QStringLiteral("SetScheme"));
        call << scheme;
        QDBusPendingCallWatcher sent(QDBusConnection::sessionBus().asyncCall(call));
        ASSERT_TRUE(test::spinEventsUntil([&] { return sent.isFinished(); }, 10));
        ASSERT_FALSE(sent.isError()) << sent.error().message().toStdString();
    }

    // The application as it starts: the appearance follows first, then the window opens.
    void launch() {
        appearance_ = std::make_unique<MacAppearance>();
        appearance_->start();
        AppModelEnvironment environment;
        environment.arguments = {"brindlevpn", "--uitesting"};
        environment.scheduler = &scheduler_;
        environment.diagnostics = &diagnostics_;
        app_ = std::make_unique<BrindleVPNMacApp>(std::move(environment));
        app_->openMainWindow();
        ASSERT_TRUE(test::spinEventsUntil([&] {
            scheduler_.advance(250ms);
            return app_->rootView()->screen() == MacRootView::Screen::dashboard;
        }));
        VirtualSleepScheduler::drainEvents();
    }

    // The window's canvas as drawn, and the appearance its palette tells.
    QColor shownCanvas() {
        VirtualSleepScheduler::drainEvents();
        QWidget* window = app_->mainWindow();
        auto* canvas = app_->rootView()->dashboard()->detail()->findChild<MacCanvas*>();
        if (!canvas) canvas = app_->rootView()->findChild<MacCanvas*>();
        return test::shownColor(window->grab().toImage(), window, canvas, QPoint(4, 4));
    }
    bool shows(Appearance appearance) {
        return appearanceOf(*app_->mainWindow()) == appearance &&
               shownCanvas() == BrandPalette::canvas().resolved(appearance);
    }
    // Waits (real time: the answer comes over the bus) until the window shows `appearance`.
    ::testing::AssertionResult turns(Appearance appearance) {
        if (test::spinEventsUntil([&] { return shows(appearance); }, 5)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the window stays " << (appearance == Appearance::dark ? "light" : "dark") << " (canvas "
               << shownCanvas().name().toStdString() << ")";
    }

    std::optional<QProcess> portal_;
    std::unique_ptr<MacAppearance> appearance_;
    QTemporaryDir directory_;
    VirtualSleepScheduler scheduler_;
    ConnectionDiagnostics diagnostics_{directory_.path().toStdString(), "app"};
    std::unique_ptr<BrindleVPNMacApp> app_;
};

TEST_F(PortalAppearanceTest, TheDesktopsSchemeAndEveryChangeOfItReachTheWindow) {
    const struct {
        const char* name;
        PortalStart start;
    } cases[] = {
        // A portal that comes up while the window shows has no first answer to give: only its
        // change tells the scheme.
        {"comes up later", PortalStart::comesUpLater},
        {"answers at once", PortalStart::answersAtOnce},
        {"answers late", PortalStart::answersLate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.start != PortalStart::comesUpLater) startPortal(kDark, c.start == PortalStart::answersLate ? 600 : 0);
        launch();
        if (c.start == PortalStart::answersLate) {
            // Shown and painted light before the answer.
            EXPECT_TRUE(shows(Appearance::light));
        }
        if (c.start == PortalStart::comesUpLater) {
            EXPECT_TRUE(shows(Appearance::light));
            startPortal(kLight);
            setScheme(kDark);
        }
        EXPECT_TRUE(turns(Appearance::dark));
        test::saveScreenshot(app_->mainWindow(), QStringLiteral("portal-%1-dark").arg(c.name).replace(' ', '-'));

        // The desktop switches while the application runs, and back; without a preference the
        // desktop's own (light) palette shows.
        setScheme(kLight);
        EXPECT_TRUE(turns(Appearance::light));
        setScheme(kDark);
        EXPECT_TRUE(turns(Appearance::dark));
        setScheme(kNoPreference);
        EXPECT_TRUE(turns(Appearance::light));
        test::saveScreenshot(app_->mainWindow(), QStringLiteral("portal-%1-light").arg(c.name).replace(' ', '-'));
        TearDown();
    }
}

// KELVO_APPEARANCE fixes the appearance: the portal's answer and its changes leave it alone.
TEST_F(PortalAppearanceTest, AFixedAppearanceIgnoresThePortal) {
    const struct {
        const char* fixed;
        Appearance shown;
        uint portal;
    } cases[] = {
        {"light", Appearance::light, kDark},
        {"dark", Appearance::dark, kLight},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixed);
        qputenv("KELVO_APPEARANCE", c.fixed);
        startPortal(c.portal);
        launch();
        EXPECT_TRUE(turns(c.shown));
        setScheme(c.portal);
        test::spinEventsUntil([] { return false; }, 0.3);
        EXPECT_TRUE(shows(c.shown));
        TearDown();
    }
}

}  // namespace
}  // namespace kelvo
