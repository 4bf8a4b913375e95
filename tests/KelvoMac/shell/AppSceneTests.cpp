// The application scene: the launch task and activations, the window's commands, the tray's rows
// from the model, and quitting.
#include <gtest/gtest.h>

#include <QAction>
#include <QGuiApplication>

#include "KelvoMac/shell/BrindleVPNMacApp.h"
#include "KelvoMac/shell/MacAppDelegate.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "KelvoMac/shell/MacRootView.h"
#include "tests/KelvoMac/shell/ShellModelFixture.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using AppSceneTest = test::ShellModelFixture;

// A build started with --uitesting has not activated before its window opens; opening it and
// draining queued events runs the launch task, which counts exactly one launch activation.
TEST_F(AppSceneTest, TheLaunchActivatesOnceAndEveryLaterActivationOnceMore) {
    BrindleVPNMacApp app(environment({"--uitesting"}));
    EXPECT_FALSE(app.hasActivated());
    app.openMainWindow();
    test::drainEvents();
    EXPECT_TRUE(app.hasActivated());
    EXPECT_EQ(app.launchActivations(), 1);
    // The total is recorded rather than fixed, because the launch only has to bring it to at least
    // one; the activation below is measured against this figure.
    const int launched = app.activations();
    EXPECT_GE(launched, 1);
    EXPECT_EQ(app.delegate().model(), &app.model());
    EXPECT_EQ(app.mainWindow()->objectName(), "vpn");
    EXPECT_EQ(app.mainWindow()->windowTitle(), "Brindle VPN");

    // Each become-active call adds exactly one activation on top of whatever the launch counted.
    app.handleDidBecomeActive();
    EXPECT_EQ(app.activations(), launched + 1);
    // Closing and reopening the window runs the launch task again, but no second launch activation.
    app.mainWindow()->hide();
    // Hiding and reopening runs the launch task again, yet the launch count stays at one.
    app.openMainWindow();
    test::drainEvents();
    EXPECT_EQ(app.launchActivations(), 1);
}

// Each preview argument gets a fresh app: neither its launch nor a later become-active counts, so
// hasActivated stays false and the total stays zero.
TEST_F(AppSceneTest, PreviewsOfTheBrowserAndTheAnimationNeverActivate) {
    for (const char* argument : {"--embedded-browser-preview", "--animation-preview"}) {
        SCOPED_TRACE(argument);
        BrindleVPNMacApp app(environment({"--uitesting", argument}));
        app.openMainWindow();
        test::drainEvents();
        app.handleDidBecomeActive();
        EXPECT_FALSE(app.hasActivated());
        EXPECT_EQ(app.activations(), 0);
        // The model is still handed to the delegate.
        EXPECT_EQ(app.delegate().model(), &app.model());
    }
}

TEST_F(AppSceneTest, TheSettingsCommandShowsTheSheetAndQuitWithoutConnectionEnds) {
    BrindleVPNMacApp app(environment({"--uitesting"}));
    app.openMainWindow();
    test::drainEvents();
    app.mainWindow()->settingsAction()->trigger();
    EXPECT_TRUE(app.model().showSettings());
    // A second trigger leaves the sheet shown, so the command sets the flag rather than toggling
    // it.
    app.mainWindow()->settingsAction()->trigger();
    EXPECT_TRUE(app.model().showSettings());

    int ended = 0;
    // The counter is connected before quitting and checked straight after the trigger with no
    // event loop run, so with no connection the signal must come during the trigger itself.
    QObject::connect(&app, &BrindleVPNMacApp::terminated, [&] { ++ended; });
    app.mainWindow()->quitAction()->trigger();
    EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace kelvo
