// The main window's one-time compact size and its placement on the screen.
#include <gtest/gtest.h>

#include <QWidget>
#include <chrono>

#include "KelvoMac/shell/MacDockVisibility.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

TEST(MacDockVisibility, PlacementKeepsTheTopEdgeAndStaysInsideTheVisibleArea) {
    const QRect visible(0, 30, 1280, 770);  // top bar of 30, bottom at 800
    struct Case {
        const char* name;
        int x, top;
        QSize frame;
        QPoint expected;
    } cases[] = {
        {"fits: top kept", 100, 50, {880, 730}, {100, 50}},
        {"below the bottom: moved up", 100, 200, {880, 730}, {100, 70}},
        {"above the top: moved down", 100, 0, {880, 730}, {100, 30}},
        {"past the right edge: moved left", 600, 50, {880, 730}, {400, 50}},
        {"larger than the screen: bottom-left corner", 300, 100, {1400, 900}, {0, -100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MacDockVisibility::placedOrigin(c.x, c.top, c.frame, visible), c.expected);
    }
}

struct CompactFixture : ::testing::Test {
    VirtualSleepScheduler scheduler;
    MemoryUserDefaults defaults;
    MacMainWindow window;

    void SetUp() override { window.resize(1000, 760); }
};

TEST_F(CompactFixture, FirstShowingCompactsAboutOneSecondLaterAndOnlyOnce) {
    new MacDockVisibility(&window, defaults, scheduler, false);
    window.show();
    test::drainEvents();
    scheduler.advance(900ms);
    EXPECT_FALSE(defaults.boolean(MacDockVisibility::kCompactSizeKey).has_value());
    EXPECT_EQ(window.size(), QSize(1000, 760));
    scheduler.advance(200ms);
    test::drainEvents();
    EXPECT_EQ(defaults.boolean(MacDockVisibility::kCompactSizeKey), true);
    EXPECT_EQ(window.size(), QSize(880, 700));

    // The user's size stays on later showings.
    window.resize(950, 720);
    window.hide();
    window.show();
    scheduler.advance(2s);
    test::drainEvents();
    EXPECT_EQ(window.size(), QSize(950, 720));
}

TEST_F(CompactFixture, PreviewModeAndFullScreenLeaveTheFlagUnset) {
    {
        MacDockVisibility rule(&window, defaults, scheduler, true);
        window.show();
        scheduler.advance(2s);
        test::drainEvents();
        EXPECT_FALSE(defaults.contains(MacDockVisibility::kCompactSizeKey));
        EXPECT_EQ(window.size(), QSize(1000, 760));
    }
    MacDockVisibility rule(&window, defaults, scheduler, false);
    window.showFullScreen();
    test::drainEvents();
    rule.compactMainWindowIfNeeded();
    EXPECT_FALSE(defaults.contains(MacDockVisibility::kCompactSizeKey));
}

TEST_F(CompactFixture, ACheckForAWindowThatIsGoneDoesNothing) {
    auto* rule = new MacDockVisibility(&window, defaults, scheduler, false);
    window.show();
    test::drainEvents();
    delete rule;
    scheduler.advance(2s);
    EXPECT_FALSE(defaults.contains(MacDockVisibility::kCompactSizeKey));
}

TEST(MacMainWindow, IsTheVpnWindowWithItsCommandsAndMinimumSize) {
    MacMainWindow window;
    EXPECT_EQ(window.objectName(), "vpn");
    EXPECT_EQ(window.windowTitle(), "Brindle VPN");
    EXPECT_EQ(window.size(), QSize(880, 700));
    auto* content = new QWidget;
    window.setContent(content);
    EXPECT_EQ(content->minimumSize(), QSize(520, 620));
    EXPECT_EQ(window.settingsAction()->text(), "Settings…");
    EXPECT_EQ(window.settingsAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(window.checkForUpdatesAction()->text(), "Check for Updates…");
    EXPECT_EQ(window.quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

}  // namespace
}  // namespace kelvo
