// The main window's one-time compact size and its placement on the screen.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QMenuBar>
#include <QWidget>
#include <QWindow>
#include <chrono>

#include "KelvoMac/shell/MacDockVisibility.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// The visible area runs from y 30 down to y 800. Each case pushes the frame past at most one edge,
// except the last, which is bigger than the area in both directions.
TEST(MacDockVisibility, PlacementKeepsTheTopEdgeAndStaysInsideTheVisibleArea) {
    const QRect visible(0, 30, 1280, 770);  // top bar of 30, bottom at 800
    // Worked numbers: a top of 200 puts the bottom at 930, past 800, so the top becomes 800 − 730
    // = 70. An x of 600 puts the right edge at 1480, past 1280, so x becomes 1280 − 880 = 400. A
    // 1400 × 900 frame cannot fit, so x goes to the left edge 0 and the bottom to 800, which gives
    // a top of 800 − 900 = −100.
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

// Each test gets a fresh virtual scheduler, fresh in-memory defaults and a fresh window, so the
// one-time flag and any pending delayed check never carry over between tests.
struct CompactFixture : ::testing::Test {
    VirtualSleepScheduler scheduler;
    MemoryUserDefaults defaults;
    MacMainWindow window;

    // Starting above 880 × 700 lets a test tell from the size alone whether compaction happened.
    void SetUp() override { window.resize(1000, 760); }
};

TEST_F(CompactFixture, FirstShowingCompactsAboutOneSecondLaterAndOnlyOnce) {
    new MacDockVisibility(&window, defaults, scheduler, false);
    window.show();
    test::drainEvents();
    // At 900 ms neither the flag nor the size has changed, and at 1100 ms both have, so the
    // delayed check runs between those two points of virtual time.
    scheduler.advance(900ms);
    EXPECT_FALSE(defaults.boolean(MacDockVisibility::kCompactSizeKey).has_value());
    EXPECT_EQ(window.size(), QSize(1000, 760));
    scheduler.advance(200ms);
    test::drainEvents();
    EXPECT_EQ(defaults.boolean(MacDockVisibility::kCompactSizeKey), true);
    EXPECT_EQ(window.size(), QSize(880, 700));

    // The user's size stays on later showings.
    window.resize(950, 720);
    // The flag written by the first compaction is what keeps 950 × 720 here: two seconds after a
    // new showing, well past the delay, the window has not been resized again.
    window.hide();
    window.show();
    scheduler.advance(2s);
    test::drainEvents();
    EXPECT_EQ(window.size(), QSize(950, 720));
}

TEST_F(CompactFixture, PreviewModeAndFullScreenLeaveTheFlagUnset) {
    {
        // This rule lives on the stack and is destroyed at the closing brace, so its pending check
        // cannot touch the full-screen half below.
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
    // The check is called directly instead of waiting on the scheduler, so the full-screen state
    // alone decides that nothing is written.
    rule.compactMainWindowIfNeeded();
    EXPECT_FALSE(defaults.contains(MacDockVisibility::kCompactSizeKey));
}

TEST_F(CompactFixture, ACheckForAWindowThatIsGoneDoesNothing) {
    auto* rule = new MacDockVisibility(&window, defaults, scheduler, false);
    window.show();
    test::drainEvents();
    // Deleting the rule before its delay runs out must leave the flag unwritten when the scheduler
    // later passes the check's time.
    delete rule;
    scheduler.advance(2s);
    EXPECT_FALSE(defaults.contains(MacDockVisibility::kCompactSizeKey));
}

TEST(MacMainWindow, IsTheVpnWindowWithItsCommands) {
    MacMainWindow window;
    EXPECT_EQ(window.objectName(), "vpn");
    EXPECT_EQ(window.windowTitle(), "Brindle VPN");
    EXPECT_EQ(window.size(), QSize(880, 700));
    EXPECT_EQ(window.settingsAction()->text(), "Settings…");
    // Qt maps Qt::CTRL to the Command key on macOS, so these shortcuts are Command-comma and
    // Command-Q there.
    EXPECT_EQ(window.settingsAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(window.checkForUpdatesAction()->text(), "Check for Updates…");
    EXPECT_EQ(window.quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

// The window's minimum is what its content's layouts need for what they show now, never less than
// 520 × 620 for the content; a window smaller than a new need grows to it.
TEST(MacMainWindow, TheMinimumFollowsWhatTheContentNeedsAndIsAtLeastTheContentMinimum) {
    // With zero margins and spacing the row needs 260 + 440 = 700 wide, and the side widget sets
    // the height at 700. With the side hidden, the row needs only 440 × 300, which is below the
    // floor, so 520 × 620 applies.
    MacMainWindow window;
    auto* content = new QWidget;
    auto* layout = new QHBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* column = new QWidget(content);
    column->setMinimumSize(440, 300);
    auto* side = new QWidget(content);
    side->setMinimumSize(260, 700);
    layout->addWidget(side);
    layout->addWidget(column);
    window.setContent(content);
    window.show();
    test::drainEvents();
    // The menu bar counts inside the window here, so each expected window minimum adds its height
    // to the content's minimum.
    const int bar = window.menuBar()->height();
    const struct {
        const char* name;
        bool sideShown;
        QSize contentMinimum;
    } steps[] = {
        {"both shown: their room", true, {700, 700}},
        {"the wide one hidden: never less than 520 × 620", false, {520, 620}},
        {"shown again: the window grows", true, {700, 700}},
    };
    // Starting at the floor size means the first step has to grow the window to 700 × (700 + bar)
    // by itself.
    window.resize(520, 620 + bar);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        side->setVisible(step.sideShown);
        test::drainEvents();
        const QSize expected = step.contentMinimum + QSize(0, bar);
        EXPECT_EQ(window.minimumSize(), expected);
        // The native window's minimum must match the widget's, not only the widget's own value.
        EXPECT_EQ(window.windowHandle()->minimumSize(), expected);
        if (step.sideShown) {
            EXPECT_EQ(window.size(), expected);
        } else {
            // Hiding the side does not shrink the window. The test shrinks it to the new minimum
            // to show that size is now accepted, and the next step checks the window grows back.
            window.resize(expected);
            test::drainEvents();
            EXPECT_EQ(window.size(), expected);
        }
    }
}

}  // namespace
}  // namespace kelvo
