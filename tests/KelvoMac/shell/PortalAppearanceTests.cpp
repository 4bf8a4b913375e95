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
#include "tests/KelvoMac/shell/PreviewEnvironment.h"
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

class PortalFixture : public ::testing::Test {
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

    // Starts the stand-in portal telling `scheme` (holding its answers until answer() when `late`),
    // and waits until it owns the portal's name.
    void startPortal(uint scheme, bool late = false) {
        portal_.emplace();
        portal_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        portal_->start(QStringLiteral(KELVO_STAND_IN_PORTAL),
                       {QString::number(scheme), late ? QStringLiteral("late") : QString()});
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
    void control(const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(kPortal, QStringLiteral("/org/brindlevpn/test"),
                                                           QStringLiteral("org.brindlevpn.test.StandInPortal"), method);
        call.setArguments(arguments);
        QDBusPendingCallWatcher sent(QDBusConnection::sessionBus().asyncCall(call));
        ASSERT_TRUE(test::spinEventsUntil([&] { return sent.isFinished(); }, 10));
        ASSERT_FALSE(sent.isError()) << sent.error().message().toStdString();
    }
    // The desktop switches: the portal announces `scheme`.
    void setScheme(uint scheme) { control(QStringLiteral("SetScheme"), {QVariant::fromValue(scheme)}); }
    // The portal, up at last, answers the question it holds.
    void answer() { control(QStringLiteral("Answer")); }

    // The application as it starts: the appearance follows first, then the window opens.
    void launch() {
        appearance_ = std::make_unique<MacAppearance>();
        appearance_->start();
        app_ = std::make_unique<BrindleVPNMacApp>(test::previewEnvironment(scheduler_, diagnostics_));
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

class PortalAppearanceTest : public PortalFixture, public ::testing::WithParamInterface<PortalStart> {};
class FixedAppearanceTest : public PortalFixture, public ::testing::WithParamInterface<Appearance> {};

TEST_P(PortalAppearanceTest, TheDesktopsSchemeAndEveryChangeOfItReachTheWindow) {
    const PortalStart start = GetParam();
    if (start != PortalStart::comesUpLater) startPortal(kDark, start == PortalStart::answersLate);
    launch();
    if (start == PortalStart::answersLate) {
        // Shown and painted light before the answer.
        EXPECT_TRUE(shows(Appearance::light));
        answer();
    }
    if (start == PortalStart::comesUpLater) {
        // A portal that comes up while the window shows has no first answer to give: only its
        // change tells the scheme.
        EXPECT_TRUE(shows(Appearance::light));
        startPortal(kLight);
        setScheme(kDark);
    }
    EXPECT_TRUE(turns(Appearance::dark));
    const QString name = QString::fromStdString(::testing::UnitTest::GetInstance()->current_test_info()->name());
    test::saveScreenshot(app_->mainWindow(), QStringLiteral("portal-%1-dark").arg(name).replace('/', '-'));

    // The desktop switches while the application runs, and back; without a preference the desktop's
    // own (light) palette shows.
    setScheme(kLight);
    EXPECT_TRUE(turns(Appearance::light));
    setScheme(kDark);
    EXPECT_TRUE(turns(Appearance::dark));
    setScheme(kNoPreference);
    EXPECT_TRUE(turns(Appearance::light));
    test::saveScreenshot(app_->mainWindow(), QStringLiteral("portal-%1-light").arg(name).replace('/', '-'));
}

// KELVO_APPEARANCE fixes the appearance: the portal's answer and its changes leave it alone.
TEST_P(FixedAppearanceTest, ThePortalsAnswerAndChangesLeaveItAlone) {
    const bool dark = GetParam() == Appearance::dark;
    const uint portal = dark ? kLight : kDark;
    qputenv("KELVO_APPEARANCE", dark ? "dark" : "light");
    startPortal(portal);
    launch();
    EXPECT_TRUE(turns(GetParam()));
    setScheme(portal);
    test::spinEventsUntil([] { return false; }, 0.3);
    EXPECT_TRUE(shows(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Fixed, FixedAppearanceTest, ::testing::Values(Appearance::light, Appearance::dark),
                         [](const ::testing::TestParamInfo<Appearance>& param) {
                             return std::string(param.param == Appearance::dark ? "dark" : "light");
                         });

// One case a process (the test's CMake entries run them so): as in the application, the first
// subscription to the portal happens before anything else of D-Bus has been read in the process.
INSTANTIATE_TEST_SUITE_P(Portal, PortalAppearanceTest,
                         ::testing::Values(PortalStart::answersAtOnce, PortalStart::answersLate,
                                           PortalStart::comesUpLater),
                         [](const ::testing::TestParamInfo<PortalStart>& param) {
                             switch (param.param) {
                                 case PortalStart::answersAtOnce: return std::string("answersAtOnce");
                                 case PortalStart::answersLate: return std::string("answersLate");
                                 case PortalStart::comesUpLater: return std::string("comesUpLater");
                             }
                             return std::string();
                         });

}  // namespace
}  // namespace kelvo
