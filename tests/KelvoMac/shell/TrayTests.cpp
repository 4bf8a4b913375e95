// The tray icon and its menu, on an Xvfb display with a tray host.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include "KelvoMac/shell/BrindleVPNMacApp.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "KelvoMac/shell/MacTray.h"
#include "tests/KelvoMac/shell/ShellModelFixture.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

// Lists the visible menu entries in order, each separator as "---", so a test can compare the
// menu's whole shape with one list.
QStringList visibleRows(const MacTray& tray) {
    QStringList rows;
    for (QAction* action : tray.menu()->actions()) {
        if (!action->isVisible()) continue;
        rows << (action->isSeparator() ? QStringLiteral("---") : action->text());
    }
    return rows;
}

TEST(MacTray, ShowsItsMarkWhereTheDesktopHasATrayAndListsTheRows) {
    // Waits with the default real-time guard, since a tray host may register on the display only
    // after the test starts.
    ASSERT_TRUE(test::spinUntil([] { return MacTray::isAvailable(); })) << "no tray host on the display";
    MacTray tray;
    EXPECT_TRUE(tray.icon()->isVisible());
    EXPECT_FALSE(tray.icon()->icon().isNull());

    // As the expectations show, the second value shows or hides the primary row and the fourth
    // enables it; here the primary is hidden, so "Connect" is absent, while the status row stays a
    // disabled label.
    tray.setRows({"Disconnected", false, "Connect", true});
    EXPECT_EQ(visibleRows(tray), (QStringList{"Disconnected", "---", "Open Brindle VPN", "Quit"}));
    EXPECT_FALSE(tray.statusAction()->isEnabled());
    EXPECT_EQ(tray.icon()->toolTip(), "Brindle VPN: Disconnected");

    // Shown but disabled, the primary row sits above the separator, and the tooltip keeps
    // following the status text.
    tray.setRows({"Stopping…", true, "Stopping…", false});
    EXPECT_EQ(visibleRows(tray), (QStringList{"Stopping…", "Stopping…", "---", "Open Brindle VPN", "Quit"}));
    EXPECT_FALSE(tray.primaryAction()->isEnabled());
    EXPECT_EQ(tray.icon()->toolTip(), "Brindle VPN: Stopping…");

    // The spies exist before the triggers, and the rows are set with the primary shown and
    // enabled, because triggering a disabled QAction does nothing.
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
    // Quit also carries the Ctrl+Q shortcut.
    EXPECT_EQ(tray.quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

using AppTrayTest = test::ShellModelFixture;

// The application's tray follows its model: the status title, the main action while paired (off
// while a stop or a deletion runs), and the main action opens the window before it acts.
TEST_F(AppTrayTest, TheRowsFollowTheModel) {
    ASSERT_TRUE(test::spinUntil([] { return MacTray::isAvailable(); })) << "no tray host on the display";
    // With these arguments the primary row is expected from the start; setIsPaired(false) at the
    // end hides it.
    BrindleVPNMacApp app(environment({"--uitesting", "--paired-preview"}));
    app.setUpTray();
    ASSERT_NE(app.tray(), nullptr);
    AppModel& model = app.model();
    const MacTray& tray = *app.tray();
    // Every model change is followed by drainEvents before the tray is checked, so updates
    // delivered through the event loop have landed.
    test::drainEvents();
    const QString status = QString::fromStdString(model.statusTitle());
    const QString primary = QString::fromStdString(model.primaryActionTitle());
    EXPECT_EQ(visibleRows(tray), (QStringList{status, primary, "---", "Open Brindle VPN", "Quit"}));
    EXPECT_TRUE(tray.primaryAction()->isEnabled());
    EXPECT_EQ(tray.icon()->toolTip(), "Brindle VPN: " + status);

    // A running command disables the primary row while its titles keep mirroring the model;
    // clearing the command with nullopt enables the row again.
    model.setCommand("stopping");
    test::drainEvents();
    EXPECT_FALSE(tray.primaryAction()->isEnabled());
    EXPECT_EQ(tray.primaryAction()->text().toStdString(), model.primaryActionTitle());
    EXPECT_EQ(tray.statusAction()->text().toStdString(), model.statusTitle());
    model.setCommand(std::nullopt);
    test::drainEvents();
    EXPECT_TRUE(tray.primaryAction()->isEnabled());

    // From the tray alone (window closed), the main action brings the window back and connects.
    app.mainWindow()->hide();
    // With the window hidden, one trigger must both show the window and request a connection.
    tray.primaryAction()->trigger();
    test::drainEvents();
    EXPECT_TRUE(app.mainWindow()->isVisible());
    EXPECT_TRUE(model.isConnectionRequested());

    // Once unpaired, the primary row is hidden, not just disabled.
    model.setIsPaired(false);
    test::drainEvents();
    EXPECT_FALSE(tray.primaryAction()->isVisible());
}

}  // namespace
}  // namespace kelvo
