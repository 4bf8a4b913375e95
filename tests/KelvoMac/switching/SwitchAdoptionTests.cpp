// Taking over, after a relaunch, a switch the backend still runs for this device: committed
// when the tunnel already runs on the target, cancelled when it never moved, and otherwise the
// tunnel is reconnected to the session the server holds.
#include "tests/KelvoMac/switching/SwitchFixture.h"

namespace kelvo::switchtest {
namespace {

using fakes::CannedReply;

// Fixture that runs a switch up to a chosen point and then swaps in a new model, as a relaunch of
// the application would.
class SwitchAdoption : public SwitchFixture {
public:
    // Switches until the tunnel runs on the target and the commit is out, then quits.
    std::string quitWhileConfirming() {
        // Holding the commit reply keeps the switch in confirming with its commit in flight, so
        // the quit lands after the tunnel moved but before the backend answered the commit.
        connectInOregon();
        auto held = CannedReply::message(500, QStringLiteral("Internal error."));
        held.action = CannedReply::Action::Hold;
        backend->script("POST", "/switch/*/commit", held);
        auto switching = startSwitch();
        const auto id = stagedSwitchId();
        // Marking the staged target ready lets the switch go on to move the tunnel and send the
        // commit.
        installation().setSwitchReady(QStringLiteral("198.51.100.8"));
        // One held request means the commit reached the backend and is parked there.
        EXPECT_TRUE(drive([&] { return backend->heldCount() == 1; }));
        // The tunnel already runs on the session named by the switch id, which these tests also
        // expect as the target's session id.
        EXPECT_EQ(activeSessionID(), id);
        relaunch();
        return id;
    }
    // Switches until the backend staged the switch, then quits.
    std::string quitWhilePreparing() {
        // Returns once the switch id exists, so the tunnel is still on the source session when the
        // model is replaced.
        connectInOregon();
        auto switching = startSwitch();
        const auto id = stagedSwitchId();
        relaunch();
        return id;
    }
    // Replaces the model as a new launch would, then drops the scripted replies, lets the parked
    // commit go and forgets past requests, so later counts cover only what the new model sends.
    void relaunch() {
        makeModel();
        backend->clearScripts();
        backend->releaseHeld();
        backend->clearRequests();
        // The new model reads the tunnel's state from the service before any adoption runs.
        run(model->tunnel()->refreshStatus());
    }
};

// Each case sets up its own fixture, quits at a chosen point, alters the world through `arrange`,
// then checks how the next activation settles the switch; commit and cancel counts cover only
// requests after the relaunch.
TEST_F(SwitchAdoption, ARelaunchFinishesTheSwitchFromWhereTheTunnelIs) {
    struct Case {
        const char* name;
        bool moved;  // quit after the tunnel moved to the target
        std::function<void(SwitchAdoption&)> arrange;
        std::optional<std::string> message;
        std::optional<std::string> endsOn;  // "source", "target", or none: stopped
        int commits, cancels;
        std::vector<std::string> stages;
        bool pending;
    };
    // Stops the tunnel after the quit, so the switch was confirming but the tunnel runs nowhere.
    auto tunnelDown = [](SwitchAdoption& t) {
        t.model->tunnel()->stopTunnel();
        ASSERT_TRUE(t.drive([&] { return t.tunnelState() == TunnelState::disconnected; }));
    };
    // Commit only when the tunnel runs on the target; cancel and return to the source when it
    // never moved or is down; no commit or cancel when the server already holds the target
    // session; a message and a stopped tunnel when credentials are refused; and a refused commit
    // is followed by a cancel.
    std::vector<Case> cases = {
        {"tunnel up on the target",
         true,
         [](SwitchAdoption&) {},
         std::nullopt,
         "target",
         1,
         0,
         {"preparing", "confirming", "-"},
         false},
        {"tunnel never moved", false, [](SwitchAdoption&) {}, std::nullopt, "source", 0, 1, {"preparing", "-"}, true},
        {"tunnel down on the target",
         true,
         tunnelDown,
         std::nullopt,
         "source",
         0,
         1,
         {"preparing", "confirming", "-"},
         true},
        {"server already on the target, tunnel down",
         true,
         [&](SwitchAdoption& t) {
             tunnelDown(t);
             // Gives the installation's session the target's id, region, address and expiry while
             // the switch record stays in phase ready.
             t.installation().editSession([](fakes::FakeInstallation::Session& s) {
                 const auto w = *s.locationSwitch;
                 s.sessionId = w.targetSessionId;
                 s.region = w.targetRegion;
                 s.publicIp = w.targetPublicIp;
                 s.expiresAt = w.targetExpiresAt;
                 s.locationSwitch->phase = "ready";
             });
         },
         std::nullopt,
         "target",
         0,
         0,
         {"preparing", "confirming", "-"},
         false},
        {"no credentials for the server's session",
         true,
         [&](SwitchAdoption& t) {
             tunnelDown(t);
             // A 409 for the credentials leaves nothing to reconnect the tunnel to.
             t.backend->script("GET", "/session/*/credentials",
                               CannedReply::message(409, QStringLiteral("The server is not ready yet.")));
         },
         "Switch interrupted. Try again.",
         std::nullopt,
         0,
         1,
         {"preparing", "confirming", "-"},
         true},
        {"commit refused",
         true,
         [](SwitchAdoption& t) {
             t.backend->script("POST", "/switch/*/commit",
                               CannedReply::message(500, QStringLiteral("Internal error.")));
         },
         std::nullopt,
         "source",
         1,
         1,
         {"preparing", "confirming", "-"},
         true},
    };
    // The cases share one test body, so each one tears down and rebuilds the backend, service and
    // model itself.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const auto id = c.moved ? quitWhileConfirming() : quitWhilePreparing();
        c.arrange(*this);
        // Only the stages reached during this activation are compared.
        stages.clear();
        run(model->handleAppActivation());

        EXPECT_EQ(stages, c.stages);
        EXPECT_EQ(model->message(), c.message);
        EXPECT_EQ(model->recoveredSwitchID(), id);
        EXPECT_EQ(model->switchID(), id);
        EXPECT_EQ(model->switchOperation(), std::nullopt);
        EXPECT_FALSE(model->wantsConnection());
        EXPECT_EQ(model->hasPendingLocationSelection(), c.pending);
        EXPECT_EQ(count("POST", "/switch/" + id + "/commit"), c.commits);
        EXPECT_EQ(cancelRequests(), c.cancels);
        if (!c.endsOn) {
            EXPECT_EQ(tunnelState(), TunnelState::disconnected);
        } else {
            // Target means the switch id; source means the session recorded by connectInOregon.
            const auto expected = *c.endsOn == "target" ? id : sourceSessionId;
            EXPECT_EQ(tunnelState(), TunnelState::connected);
            EXPECT_EQ(activeSessionID(), expected);
            EXPECT_EQ(model->session().sessionId, expected);
        }
        // The same switch is not taken over twice in one run.
        const auto requests = backend->requests().size();
        // A second adoption sends no request, because recoveredSwitchID already names this switch.
        run(model->adoptServerSwitch());
        EXPECT_EQ(backend->requests().size(), requests);
    }
}

TEST_F(SwitchAdoption, OnlyThisDevicesSwitchesInAnAdoptablePhaseAreTakenOver) {
    struct Case {
        const char* name;
        std::string phase;
        bool currentDevice;
        bool adoptedBefore;
        bool adopted;
    };
    // Only this device's switch, in phase preparing and not adopted before, is expected to be
    // taken over.
    std::vector<Case> cases = {
        {"another device's switch", "ready", false, false, false},  {"failed", "failed", true, false, false},
        {"cancelling", "cancelling", true, false, false},           {"unknown phase", "committing", true, false, false},
        {"adopted before in this run", "ready", true, true, false}, {"preparing", "preparing", true, false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeModel();
        // Builds a session on S1 with switch W1 toward eu-central-1 whose target is still
        // starting.
        auto s = backendSession();
        s.sessionId = "S1";
        s.desired = "on";
        s.joined = true;
        s.locationSwitch = LocationSwitch("W1", "S1", c.phase, c.currentDevice, std::nullopt,
                                          SwitchTarget("W1", "eu-central-1", ServerState::starting, "on", 1e10));
        model->setSession(s);
        // Marks W1 as already taken over in this run.
        if (c.adoptedBefore) model->setRecoveredSwitchID(std::string("W1"));
        backend->clearRequests();
        backend->clearScripts();
        // The cancel is answered with the installation's current session so the adoption can
        // finish.
        backend->script("DELETE", "/switch/*",
                        CannedReply::json(200, QByteArray::fromStdString(installation().sessionFor(keyId).dump())));
        run(model->adoptServerSwitch());
        // recoveredSwitchID is set when this call adopted the switch or when it was set
        // beforehand.
        EXPECT_EQ(model->recoveredSwitchID().has_value(), c.adopted || c.adoptedBefore);
        EXPECT_EQ(!stages.empty(), c.adopted);
        EXPECT_EQ(model->selectedRegion(), c.adopted ? "eu-central-1" : "us-west-2");
        // The tunnel never moved: the adopted switch is cancelled, without a message.
        EXPECT_EQ(cancelRequests(), c.adopted ? 1 : 0);
        EXPECT_EQ(model->message(), std::nullopt);
        EXPECT_EQ(model->switchStage(), std::nullopt);
    }
}

}  // namespace
}  // namespace kelvo::switchtest
