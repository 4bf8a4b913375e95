// The tray icon and its menu, on an Xvfb display with a tray host.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include "KelvoMac/shell/MacTray.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

QStringList visibleRows(const MacTray& tray) {
    QStringList rows;
    for (QAction* action : tray.menu()->actions()) {
        if (!action->isVisible()) continue;
        rows << (action->isSeparator() ? QStringLiteral("---") : action->text());
    }
    return rows;
}

TEST(MacTray, ShowsItsMarkWhereTheDesktopHasATrayAndListsTheRows) {
    ASSERT_TRUE(test::spinUntil([] { return MacTray::isAvailable(); }, 10)) << "no tray host on the display";
    MacTray tray;
    EXPECT_TRUE(tray.icon()->isVisible());
    EXPECT_FALSE(tray.icon()->icon().isNull());

    tray.setRows({"Disconnected", false, "Connect", true});
    EXPECT_EQ(visibleRows(tray), (QStringList{"Disconnected", "---", "Open Brindle VPN", "Quit"}));
    EXPECT_FALSE(tray.statusAction()->isEnabled());
    EXPECT_EQ(tray.icon()->toolTip(), "Brindle VPN: Disconnected");

    tray.setRows({"Stopping…", true, "Stopping…", false});
    EXPECT_EQ(visibleRows(tray), (QStringList{"Stopping…", "Stopping…", "---", "Open Brindle VPN", "Quit"}));
    EXPECT_FALSE(tray.primaryAction()->isEnabled());
    EXPECT_EQ(tray.icon()->toolTip(), "Brindle VPN: Stopping…");

    QSignalSpy primary(&tray, &MacTray::primaryActionTriggered);
    QSignalSpy open(&tray, &MacTray::openTriggered);
    QSignalSpy quit(&tray, &MacTray::quitTriggered);
    tray.setRows({"Connected", true, "Disconnect", true});
    tray.primaryAction()->trigger();
    tray.openAction()->trigger();
    tray.quitAction()->trigger();
    EXPECT_EQ(primary.count(), 1);
    EXPECT_EQ(open.count(), 1);
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(tray.quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

}  // namespace
}  // namespace kelvo
