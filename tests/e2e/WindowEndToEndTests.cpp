// The whole product as a user meets it: the real application (its window, root view, onboarding,
// verification card and dashboard) of a device that is not paired yet, against the fake backend,
// the real tunnel service and Debian's OpenVPN server. The user pastes the installation's pairing
// invitation, another device approves the code, the dashboard appears; the user presses the
// orb's button, the window reaches its connected state and traffic passes the tunnel; the button
// again asks "Disconnect VPN?", and Disconnect returns the window to idle; connected once more,
// the quit command asks "Disconnect and quit?", and "Disconnect & Quit" ends the application. A
// screenshot of each step is kept as a test artefact.
#include "tests/KelvoMac/shell/ShellTestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "KelvoMac/shell/BrindleVPNMacApp.h"
#include "KelvoMac/shell/MacDashboardDetail.h"
#include "KelvoMac/shell/MacDashboardView.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "KelvoMac/shell/MacOnboardingView.h"
#include "KelvoMac/shell/MacPairingVerificationCard.h"
#include "KelvoMac/shell/MacRootView.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "tests/e2e/ConnectFixture.h"

namespace kelvo {
namespace {

class WindowEndToEnd : public ConnectEndToEnd {
protected:
    bool startsPaired() const override { return false; }
};

TEST_F(WindowEndToEnd, PairFromTheWindowConnectCarriesTrafficAndDisconnectReturnsToIdle) {
    // The application makes its own model from the same environment.
    model.reset();
    BrindleVPNMacApp app(environment);
    app.openMainWindow();
    MacRootView* root = app.rootView();
    AppModel& appModel = app.model();
    test::drainEvents();
    ASSERT_EQ(root->screen(), MacRootView::Screen::onboarding);
    test::saveScreenshot(app.mainWindow(), "e2e-1-onboarding");

    // A paired device opens a pairing window; the user pastes its invitation and continues.
    auto& installation = backend->installation();
    installation.openPairingWindow();
    const auto invitation = installation.invitation();
    ASSERT_TRUE(invitation.has_value());
    root->onboarding()->field()->setText(QString::fromStdString(invitation->dump()));
    QTest::mouseClick(root->onboarding()->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil(
        [&] { return root->screen() == MacRootView::Screen::verification && !installation.proposals().empty(); }, 60))
        << "screen " << static_cast<int>(root->screen()) << ", error " << appModel.setupLinkError().value_or("")
        << ", notice " << appModel.pairingNotice().value_or("");
    test::drainEvents();
    test::saveScreenshot(app.mainWindow(), "e2e-2-verification");
    const auto proposal = installation.proposals()[0];
    // The card shows the code the other device sees with the proposal.
    EXPECT_EQ(root->verificationCard()->codeLabel()->text().toStdString(),
              proposal["verificationCode"].get<std::string>());

    // The other device approves the code it sees: this one is paired and shows its dashboard.
    ASSERT_TRUE(installation.approveProposal(proposal["proposalId"].get<std::string>()));
    ASSERT_TRUE(test::spinUntil(
        [&] { return root->screen() == MacRootView::Screen::dashboard && appModel.hasPairedConfiguration(); }, 90))
        << "screen " << static_cast<int>(root->screen()) << ", notice " << appModel.pairingNotice().value_or("");
    MacDashboardDetail* detail = root->dashboard()->detail();
    auto headline = [&] { return detail->findChild<QLabel*>("headline")->text(); };
    ASSERT_TRUE(test::spinUntil([&] { return detail->connectButton()->accessibleName() == "Connect"; }, 30));
    test::saveScreenshot(app.mainWindow(), "e2e-3-paired");
    EXPECT_EQ(detail->connectButton()->accessibleName(), "Connect");

    QTest::mouseClick(detail->connectButton(), Qt::LeftButton);
    const bool connected = test::spinUntil(
        [&] {
            // The window follows the model once the current work is done.
            return appModel.tunnel()->state() == TunnelState::connected && !appModel.wantsConnection() &&
                   headline() == "Connected" && detail->connectButton()->accessibleName() == "Disconnect";
        },
        90);
    test::saveScreenshot(app.mainWindow(), "e2e-4-connected");
    ASSERT_TRUE(connected) << "headline " << headline().toStdString() << ", message " << appModel.message().value_or("")
                           << "\n"
                           << service->log();
    EXPECT_EQ(detail->findChild<QLabel*>("status-vpn")->text(), "Connected");
    EXPECT_TRUE(pingsThroughTheTunnel());

    // The button now disconnects, after the confirmation.
    EXPECT_EQ(detail->connectButton()->accessibleName(), "Disconnect");
    QTest::mouseClick(detail->connectButton(), Qt::LeftButton);
    QMessageBox* confirm = nullptr;
    ASSERT_TRUE(test::spinUntil([&] { return (confirm = ShellDialog::find("disconnectConfirmation")) != nullptr; }));
    EXPECT_EQ(confirm->text(), "Disconnect VPN?");
    test::saveScreenshot(app.mainWindow(), "e2e-5-disconnect-confirmation");
    confirm->findChild<QPushButton*>("button0")->click();
    const bool idle = test::spinUntil(
        [&] {
            return appModel.tunnel()->state() == TunnelState::disconnected && appModel.isIdle() &&
                   !appModel.hasActiveConnection() && !appModel.isFinishingServerCleanup() &&
                   detail->connectButton()->accessibleName() == "Connect";
        },
        60);
    test::drainEvents();
    test::saveScreenshot(app.mainWindow(), "e2e-6-idle-again");
    ASSERT_TRUE(idle) << service->log();
    EXPECT_EQ(headline().toStdString(), appModel.statusTitle());

    // Connected again, quitting asks first; "Disconnect & Quit" ends the session with the backend,
    // takes the tunnel down and ends the application.
    QTest::mouseClick(detail->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil(
        [&] { return appModel.tunnel()->state() == TunnelState::connected && !appModel.wantsConnection(); }, 90))
        << service->log();
    int ended = 0;
    QObject::connect(&app, &BrindleVPNMacApp::terminated, [&] { ++ended; });
    app.quit();
    QMessageBox* question = nullptr;
    ASSERT_TRUE(test::spinUntil([&] { return (question = ShellDialog::find("disconnectAndQuit")) != nullptr; }));
    EXPECT_EQ(question->text(), "Disconnect and quit?");
    EXPECT_EQ(question->findChild<QPushButton*>("button0")->text(), "Disconnect && Quit");
    test::saveScreenshot(app.mainWindow(), "e2e-7-disconnect-and-quit");
    question->findChild<QPushButton*>("button0")->click();
    ASSERT_TRUE(test::spinUntil([&] { return ended > 0 || ShellDialog::find("couldNotDisconnect") != nullptr; }, 60))
        << service->log();
    EXPECT_EQ(ShellDialog::find("couldNotDisconnect"), nullptr) << appModel.message().value_or("");
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(appModel.tunnel()->state(), TunnelState::disconnected);
    EXPECT_FALSE(appModel.hasActiveConnection());
}

}  // namespace
}  // namespace kelvo
