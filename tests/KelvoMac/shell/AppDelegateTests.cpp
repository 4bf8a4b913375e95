// Links delivered to the application, and the external-pairing confirmation.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>

#include "KelvoMac/shell/MacAppDelegate.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "tests/KelvoMac/shell/ShellModelFixture.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using DelegateTest = test::ShellModelFixture;

void press(const QString& dialog, int button) {
    QMessageBox* box = nullptr;
    ASSERT_TRUE(test::spinUntil([&] { return (box = ShellDialog::find(dialog)) != nullptr; }, 5))
        << dialog.toStdString();
    box->findChild<QAbstractButton*>(QStringLiteral("button%1").arg(button))->click();
}

TEST(MacAppDelegateLinks, PairingLinksAreTheOnesThatWouldEnrollThisDevice) {
    const struct {
        const char* link;
        bool pairing;
    } cases[] = {
        {"brindlevpn://pair?payload=abc", true},
        {"brindlevpn-beta://pair?payload=abc", true},
        {"https://abc.execute-api.us-west-2.amazonaws.com", true},
        {"  {\"type\":\"kelvo-pairing\"}", true},
        {"brindlevpn://install?v=1&origin=https%3A%2F%2Fsetup.brindlevpn.org&code=x", false},
        {"mailto:someone@example.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(MacAppDelegate::isPairingLink(QString::fromUtf8(c.link)), c.pairing);
    }
}

TEST_F(DelegateTest, LinksWaitForTheModelAndOnlyTheFirstFourOfADeliveryAreKept) {
    auto model = makeModel({"--uitesting", "--unpaired-preview"});
    MacAppDelegate delegate;
    int shown = 0;
    QObject::connect(&delegate, &MacAppDelegate::windowRequested, [&] { ++shown; });
    delegate.openURLs({"one:a", "two:b", "three:c", "four:d", "five:e", "six:f"});
    EXPECT_EQ(shown, 1);
    ASSERT_EQ(delegate.pendingSetupURLs().size(), 4);
    EXPECT_EQ(delegate.pendingSetupURLs().front(), "one:a");
    EXPECT_EQ(delegate.pendingSetupURLs().back(), "four:d");
    EXPECT_FALSE(delegate.routingSetup());

    // Attached, each link reaches the model in order; the last rejection's text remains.
    delegate.attachModel(model.get());
    ASSERT_TRUE(test::spinUntil([&] { return !delegate.routingSetup(); }));
    EXPECT_TRUE(delegate.pendingSetupURLs().empty());
    ASSERT_TRUE(model->setupLinkError().has_value());
    EXPECT_FALSE(model->setupLinkError()->empty());
}

TEST_F(DelegateTest, AnExternalPairingLinkIsConfirmedBeforeTheModelSeesIt) {
    auto model = makeModel({"--uitesting", "--unpaired-preview"});
    MacAppDelegate delegate;
    delegate.attachModel(model.get());

    // Cancelled: the link is dropped and nothing is shown.
    delegate.openURLs({"brindlevpn://pair?payload=not-an-invitation"});
    QMessageBox* box = nullptr;
    ASSERT_TRUE(test::spinUntil([&] { return (box = ShellDialog::find("confirmPairingLink")) != nullptr; }));
    EXPECT_EQ(box->text(), "Open this pairing link?");
    EXPECT_EQ(box->informativeText(),
              "Another app asked Brindle VPN to pair this computer with a VPN installation. Continue only if you "
              "opened this link yourself.");
    press("confirmPairingLink", 1);
    ASSERT_TRUE(test::spinUntil([&] { return !delegate.routingSetup(); }));
    EXPECT_EQ(model->setupLinkError(), std::nullopt);

    // Confirmed: the model judges it (and rejects this one).
    delegate.openURLs({"brindlevpn://pair?payload=not-an-invitation"});
    press("confirmPairingLink", 0);
    ASSERT_TRUE(test::spinUntil([&] { return !delegate.routingSetup(); }));
    EXPECT_TRUE(model->setupLinkError().has_value());
}

TEST_F(DelegateTest, QuitWithoutAnActiveConnectionOrModelEndsAtOnce) {
    MacAppDelegate delegate;
    int ended = 0;
    QObject::connect(&delegate, &MacAppDelegate::terminateApproved, [&] { ++ended; });
    delegate.requestQuit();
    EXPECT_EQ(ended, 1);
    auto model = makeModel({"--uitesting"});
    delegate.attachModel(model.get());
    delegate.requestQuit();
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(ShellDialog::find("disconnectAndQuit"), nullptr);
}

// With a live connection, quitting asks first; "Cancel" leaves everything as it is, "Disconnect &
// Quit" ends the application only once the disconnect has left nothing active.
TEST_F(DelegateTest, QuitWithAConnectionAsksDisconnectsAndEndsOnlyWhenNothingIsActive) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        bool serverKeepsThisDevice;  // a joined session that no control client can end
        bool ends;
    } cases[] = {
        {"the disconnect leaves nothing active", false, true},
        {"the server still counts this device", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = makeModel({"--uitesting"});
        ServerSession session("s", ServerState::stopped, "off", "us-west-2");
        if (c.serverKeepsThisDevice) {
            session = ServerSession("s", ServerState::ready, "on", "us-west-2");
            session.joined = true;
            model->setClient(nullptr);
        }
        model->setSession(session);
        model->tunnel()->connect("192.0.2.1", "s", "Oregon");
        ASSERT_TRUE(scheduler.runUntil([&] { return model->tunnel()->state() == TunnelState::connected; }, 5s));
        ASSERT_TRUE(model->hasActiveConnection());

        MacAppDelegate delegate;
        delegate.attachModel(model.get());
        int ended = 0;
        QObject::connect(&delegate, &MacAppDelegate::terminateApproved, [&] { ++ended; });
        delegate.requestQuit();
        QMessageBox* box = nullptr;
        ASSERT_TRUE(test::spinUntil([&] { return (box = ShellDialog::find("disconnectAndQuit")) != nullptr; }));
        EXPECT_EQ(box->text(), "Disconnect and quit?");
        EXPECT_EQ(box->findChild<QAbstractButton*>("button0")->text(), "Disconnect & Quit");
        press("disconnectAndQuit", 1);  // Cancel
        test::drainEvents();
        EXPECT_EQ(ended, 0);
        EXPECT_FALSE(delegate.quitting());
        EXPECT_EQ(model->tunnel()->state(), TunnelState::connected);

        delegate.requestQuit();
        press("disconnectAndQuit", 0);
        scheduler.runUntil([&] { return ended > 0 || ShellDialog::find("couldNotDisconnect") != nullptr; }, 60s);
        if (c.ends) {
            EXPECT_EQ(ended, 1);
            EXPECT_EQ(model->tunnel()->state(), TunnelState::disconnected);
        } else {
            QMessageBox* failed = ShellDialog::find("couldNotDisconnect");
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->text(), "Couldn’t disconnect");
            EXPECT_EQ(failed->informativeText(), "Try again before quitting.");
            press("couldNotDisconnect", 0);
            test::drainEvents();
            EXPECT_EQ(ended, 0);
            EXPECT_FALSE(delegate.quitting());
        }
    }
}

}  // namespace
}  // namespace kelvo
