// Links delivered to the application, and the external-pairing confirmation.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QKeySequence>
#include <QMessageBox>

#include "KelvoCore/PairingInvitation.h"
#include "KelvoMac/shell/MacAppDelegate.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "Platform/core/URL.h"
#include "tests/KelvoMac/connection/ScriptedControlClient.h"
#include "tests/KelvoMac/shell/ShellModelFixture.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using DelegateTest = test::ShellModelFixture;

void press(const QString& dialog, int button) {
    QMessageBox* box = nullptr;
    ASSERT_TRUE(test::spinUntil([&] { return (box = ShellDialog::find(dialog)) != nullptr; })) << dialog.toStdString();
    box->findChild<QAbstractButton*>(QStringLiteral("button%1").arg(button))->click();
}

// An invitation the model accepts now, as raw JSON text.
std::string invitationText(const AppModel& model) {
    return PairingInvitation("kelvo-pairing", 1, *URL::parse("https://abcdefghij.execute-api.us-west-2.amazonaws.com"),
                             *URL::parse("https://klmnopqrst.execute-api.us-west-2.amazonaws.com"),
                             std::string(32, 'a'), "111111111111", "us-west-2", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",
                             model.clock().now() + 600)
        .encode();
}

// Hands one link to the delegate and answers the pairing question with `button` if it comes.
// Returns whether it came.
bool deliver(MacAppDelegate& delegate, const std::string& link, int button = 1) {
    delegate.openURLs({QString::fromStdString(link)});
    EXPECT_TRUE(test::spinUntil([&] { return ShellDialog::find("confirmPairingLink") || !delegate.routingSetup(); }));
    const bool asked = ShellDialog::find("confirmPairingLink") != nullptr;
    if (asked) press("confirmPairingLink", button);
    EXPECT_TRUE(test::spinUntil([&] { return !delegate.routingSetup(); }));
    return asked;
}

// Whatever its spelling, a link from outside reaches enrollment only through the question: the
// question comes exactly when the model reads the text as a pairing invitation or an
// installation's address, and text the model refuses is refused without one.
TEST_F(DelegateTest, EveryLinkThatWouldEnrollThisDeviceIsAskedAboutFirst) {
    auto model = makeModel({"--uitesting", "--unpaired-preview"});
    MacAppDelegate delegate;
    delegate.attachModel(model.get());
    const std::string invitation = invitationText(*model);
    const std::string payload = "?payload=" + percentEncode(invitation);
    const struct {
        std::string link;
        bool asked;
    } cases[] = {
        {"brindlevpn://pair" + payload, true},
        // Percent-encoded hosts decode to "pair".
        {"brindlevpn://%70air" + payload, true},
        {"brindlevpn-beta://p%61ir" + payload, true},
        {"brindlevpn-local://pai%72" + payload, true},
        {"brindlevpn://%70%61%69%72" + payload, true},
        // Hosts and schemes in other cases are not the pairing link: refused without a question.
        {"brindlevpn://PAIR" + payload, false},
        {"brindlevpn://%50AIR" + payload, false},
        {"BrindleVPN://pair" + payload, false},
        {"BRINDLEVPN-BETA://pair" + payload, false},
        {"brindlevpn://pair?payload=not-an-invitation", false},
        // An installation's address: asked before anything is fetched from it; with any other path
        // (however encoded) it is refused.
        {"https://abcdefghij.execute-api.us-west-2.amazonaws.com", true},
        {"https://abcdefghij.execute-api.us-west-2.amazonaws.com/", true},
        {"https://abcdefghij.execute-api.us-west-2.amazonaws.com/%2F", false},
        {"https://abcdefghij.execute-api.us-west-2.amazonaws.com/%2e", false},
        {"https://abcdefghij.execute-api.us-west-2.amazonaws.com/%61pi", false},
        {"HTTPS://abcdefghij.execute-api.us-west-2.amazonaws.com", false},
        {"https://example.com", false},
        // Raw invitations, after any white space.
        {invitation, true},
        {"  \n\t" + invitation, true},
        {"\u00a0\u2028" + invitation + "\r\n", true},
        {"\u200b" + invitation, false},
        // Setup links go to the installer, which asks for the AWS sign-in on its own.
        {"brindlevpn://install?v=1&origin=https%3A%2F%2Fsetup.brindlevpn.org&code=x", false},
        {"brindlevpn://elsewhere", false},
        {"mailto:someone@example.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        model->setSetupLinkError(std::nullopt);
        EXPECT_EQ(deliver(delegate, c.link), c.asked);
        // Cancelled or refused: nothing was enrolled.
        EXPECT_EQ(model->pendingEnrollment(), std::nullopt);
        EXPECT_EQ(model->setupLinkError().has_value(), !c.asked);
    }

    // Confirmed, an encoded pairing link enrolls this device.
    EXPECT_TRUE(deliver(delegate, "brindlevpn-beta://p%61ir" + payload, 0));
    ASSERT_TRUE(model->pendingEnrollment().has_value());
    EXPECT_EQ(model->pendingEnrollment()->invitation.encode(), invitation);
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

    const std::string link = "brindlevpn://pair?payload=" + percentEncode(invitationText(*model));
    // Cancelled: the link is dropped and nothing is shown.
    delegate.openURLs({QString::fromStdString(link)});
    QMessageBox* box = nullptr;
    ASSERT_TRUE(test::spinUntil([&] { return (box = ShellDialog::find("confirmPairingLink")) != nullptr; }));
    EXPECT_EQ(box->text(), "Open this pairing link?");
    EXPECT_EQ(box->informativeText(),
              "Another app asked Brindle VPN to pair this computer with a VPN installation. Continue only if you "
              "opened this link yourself.");
    press("confirmPairingLink", 1);
    ASSERT_TRUE(test::spinUntil([&] { return !delegate.routingSetup(); }));
    EXPECT_EQ(model->setupLinkError(), std::nullopt);
    EXPECT_EQ(model->pendingEnrollment(), std::nullopt);

    // Confirmed: the model enrolls this device.
    delegate.openURLs({QString::fromStdString(link)});
    press("confirmPairingLink", 0);
    ASSERT_TRUE(test::spinUntil([&] { return !delegate.routingSetup(); }));
    EXPECT_EQ(model->setupLinkError(), std::nullopt);
    EXPECT_TRUE(model->pendingEnrollment().has_value());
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
        // "&&" shows one ampersand: no letter of the label becomes a mnemonic.
        const QString label = box->findChild<QAbstractButton*>("button0")->text();
        EXPECT_EQ(label, "Disconnect && Quit");
        EXPECT_TRUE(QKeySequence::mnemonic(label).isEmpty());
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

// The preview's own flow: its simulated server is started and joined by a connect, and "Disconnect
// && Quit" ends the application once the disconnect has ended the server session.
TEST_F(DelegateTest, QuitAfterConnectingThePreviewDisconnectsAndEnds) {
    using namespace std::chrono_literals;
    auto model = makeModel({"--uitesting"});
    model->primaryAction();
    ASSERT_TRUE(scheduler.runUntil(
        [&] { return model->tunnelState() == TunnelState::connected && !model->wantsConnection(); }, 30s));
    ASSERT_TRUE(model->hasActiveConnection());

    MacAppDelegate delegate;
    delegate.attachModel(model.get());
    int ended = 0;
    QObject::connect(&delegate, &MacAppDelegate::terminateApproved, [&] { ++ended; });
    delegate.requestQuit();
    press("disconnectAndQuit", 0);
    scheduler.runUntil([&] { return ended > 0 || ShellDialog::find("couldNotDisconnect") != nullptr; }, 30s);
    EXPECT_EQ(ShellDialog::find("couldNotDisconnect"), nullptr) << model->message().value_or("");
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(model->hasActiveConnection());
    EXPECT_EQ(model->tunnelState(), TunnelState::disconnected);
}

// A termination signal asks nothing: it disconnects an active connection, within a short limit,
// and ends; a quit question already on screen goes away; a second signal ends at once.
TEST_F(DelegateTest, ATerminationSignalDisconnectsWithinItsLimitAndEndsWithoutAsking) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        bool connected;
        bool questionOpen;  // the user had asked to quit and not answered yet
        bool endHangs;      // the backend never answers the end of the session
    } cases[] = {
        {"nothing active", false, false, false},
        {"connected", true, false, false},
        {"connected, the quit question open", true, true, false},
        {"connected, the backend never answers", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = makeModel({"--uitesting"});
        auto client = std::make_shared<connectiontest::ScriptedControlClient>(model->clock(), "");
        model->setClient(client);
        if (c.connected) {
            client->session = ServerSession("s", ServerState::ready, "on", "us-west-2");
            client->session.joined = true;
            model->setSession(client->session);
            model->tunnel()->connect("192.0.2.1", "s", "Oregon");
            ASSERT_TRUE(scheduler.runUntil([&] { return model->tunnel()->state() == TunnelState::connected; }, 5s));
        }
        if (c.endHangs) client->hold("endSession");

        MacAppDelegate delegate;
        delegate.attachModel(model.get());
        int ended = 0;
        int endedAtOnce = 0;
        QObject::connect(&delegate, &MacAppDelegate::terminateApproved, [&] { ++ended; });
        QObject::connect(&delegate, &MacAppDelegate::terminateImmediately, [&] { ++endedAtOnce; });
        if (c.questionOpen) {
            delegate.requestQuit();
            ASSERT_TRUE(test::spinUntil([&] { return ShellDialog::find("disconnectAndQuit") != nullptr; }));
        }
        const auto start = model->clock().continuous();
        delegate.terminateFromSignal();
        scheduler.runUntil([&] { return ended > 0; }, 30s);
        test::drainEvents();
        EXPECT_EQ(ended, 1);
        EXPECT_LE(model->clock().continuous() - start, MacAppDelegate::kSignalDisconnectLimit);
        EXPECT_EQ(ShellDialog::find("disconnectAndQuit"), nullptr);
        EXPECT_EQ(ShellDialog::find("couldNotDisconnect"), nullptr);
        EXPECT_EQ(model->tunnel()->state(), TunnelState::disconnected);
        if (c.connected && !c.endHangs) {
            EXPECT_EQ(client->endedSessions, std::vector<std::string>{"s"});
        }
        // Neither the quit command nor the window's close asks any more.
        delegate.requestQuit();
        test::drainEvents();
        EXPECT_EQ(ShellDialog::find("disconnectAndQuit"), nullptr);
        EXPECT_EQ(ended, 1);

        delegate.terminateFromSignal();
        EXPECT_EQ(endedAtOnce, 1);
        if (c.endHangs) client->release("endSession");
        scheduler.runUntil([&] { return !model->disconnecting(); }, 5s);
    }
}

}  // namespace
}  // namespace kelvo
