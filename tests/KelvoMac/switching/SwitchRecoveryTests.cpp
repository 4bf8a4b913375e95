// A switch that fails after the tunnel began to move: the backend's session decides whether the
// tunnel stays on or reaches the target, goes back to the source server (with the source's
// name), or stops. It is never left half-moved, and the model can switch again.
#include "tests/KelvoMac/switching/SwitchFixture.h"

namespace kelvo::switchtest {
namespace {

using fakes::CannedReply;
using Session = fakes::FakeInstallation::Session;

class SwitchRecovery : public SwitchFixture {
public:
    static CannedReply failure() { return CannedReply::message(500, QStringLiteral("Internal error.")); }
    static CannedReply heldFailure() {
        auto reply = failure();
        reply.action = CannedReply::Action::Hold;
        return reply;
    }
    // The backend commits the switch on its own, as after a commit whose reply was lost.
    void commitAtBackend() {
        installation().editSession([](Session& s) {
            const auto w = *s.locationSwitch;
            s.sessionId = w.targetSessionId;
            s.region = w.targetRegion;
            s.serverState = w.targetState;
            s.desired = "on";
            s.expiresAt = w.targetExpiresAt;
            s.publicIp = w.targetPublicIp;
            s.instanceId = w.targetInstanceId;
            s.locationSwitch.reset();
        });
    }
};

enum class Tunnel { source, target, stopped };

TEST_F(SwitchRecovery, TheBackendsSessionDecidesWhereTheTunnelEnds) {
    struct Case {
        const char* name;
        // Once the switch is staged, before the target is ready.
        std::function<void(SwitchRecovery&, const std::string& id)> staged;
        // When a held request waits.
        std::function<void(SwitchRecovery&)> held;
        std::optional<std::string> message;
        Tunnel tunnel;
        int cancels;
    };
    auto nothing = [](SwitchRecovery&) {};
    std::vector<Case> cases = {
        {"commit never confirmed",
         [](SwitchRecovery& t, const std::string&) { t.backend->script("POST", "/switch/*/commit", failure(), 3); },
         nothing, "Couldn’t switch. Try again.", Tunnel::source, 1},
        {"target never comes up",
         [](SwitchRecovery& t, const std::string& id) {
             t.startOutcome = [id](const std::string& session) {
                 return session == id ? StartOutcome::fail : StartOutcome::connect;
             };
         },
         nothing, "Couldn’t switch. Try again.", Tunnel::source, 1},
        {"backend unreachable",
         [](SwitchRecovery& t, const std::string&) {
             t.backend->script("POST", "/switch/*/commit", failure(), 3);
             t.backend->script("GET", "/session", failure(), -1);
         },
         nothing, "Couldn’t switch. Try again.", Tunnel::source, 1},
        {"backend ended this device's session",
         [](SwitchRecovery& t, const std::string&) { t.backend->script("POST", "/switch/*/commit", heldFailure()); },
         [](SwitchRecovery& t) {
             t.installation().editSession([](Session& s) {
                 s.desired = "off";
                 s.joined.clear();
                 s.locationSwitch.reset();
             });
             t.backend->releaseHeld();
         },
         "The connection ended. Try again.", Tunnel::stopped, 0},
        {"backend committed while the target failed",
         [](SwitchRecovery& t, const std::string& id) {
             auto starts = std::make_shared<int>(0);
             t.startOutcome = [&t, id, starts](const std::string& session) {
                 if (session != id || ++*starts > 1) return StartOutcome::connect;
                 t.commitAtBackend();
                 return StartOutcome::fail;
             };
         },
         nothing, std::nullopt, Tunnel::target, 0},
        {"commit reply lost",
         [](SwitchRecovery& t, const std::string&) {
             auto lost = CannedReply::drop();
             lost.action = CannedReply::Action::ProcessThenDrop;
             t.backend->script("POST", "/switch/*/commit", lost);
         },
         nothing, std::nullopt, Tunnel::target, 0},
        {"renew back fails",
         [](SwitchRecovery& t, const std::string&) {
             t.startOutcome = [](const std::string&) { return StartOutcome::fail; };
         },
         nothing, "Couldn’t reconnect. Try again.", Tunnel::stopped, 1},
        {"a message already showing is kept",
         [](SwitchRecovery& t, const std::string&) {
             t.backend->script("POST", "/switch/*/commit", heldFailure());
             t.backend->script("POST", "/switch/*/commit", failure(), 2);
         },
         [](SwitchRecovery& t) {
             t.model->setMessage(std::string("Server stop unconfirmed. Retry."));
             t.backend->releaseHeld();
         },
         "Server stop unconfirmed. Retry.", Tunnel::source, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        connectInOregon();
        auto switching = startSwitch();
        const auto id = stagedSwitchId();
        ASSERT_FALSE(id.empty());
        c.staged(*this, id);
        installation().setSwitchReady(QStringLiteral("198.51.100.8"));
        ASSERT_TRUE(drive([&] { return switching->finished() || backend->heldCount() > 0; }));
        if (backend->heldCount() > 0) c.held(*this);
        ASSERT_TRUE(drive([&] { return switching->finished(); }));

        EXPECT_EQ(model->message(), c.message);
        EXPECT_EQ(cancelRequests(), c.cancels);
        EXPECT_EQ(model->switchStage(), std::nullopt);
        EXPECT_EQ(model->switchOperation(), std::nullopt);
        EXPECT_EQ(model->switchConnectedRegion(), std::nullopt);
        EXPECT_EQ(model->switchID(), id);
        EXPECT_FALSE(model->wantsConnection());
        EXPECT_EQ(model->selectedRegion(), "eu-central-1");
        EXPECT_EQ(model->hasPendingLocationSelection(), c.tunnel != Tunnel::target);
        switch (c.tunnel) {
            case Tunnel::source:
                EXPECT_EQ(tunnelState(), TunnelState::connected);
                EXPECT_EQ(activeSessionID(), sourceSessionId);
                EXPECT_EQ(storedCredentialsSession(), sourceSessionId);
                // Described with the source's own location.
                EXPECT_EQ(tunnelDescription(), "Brindle VPN · Oregon");
                EXPECT_EQ(model->connectedLocationName(), "Oregon");
                break;
            case Tunnel::target:
                EXPECT_EQ(tunnelState(), TunnelState::connected);
                EXPECT_EQ(activeSessionID(), id);
                EXPECT_EQ(storedCredentialsSession(), id);
                EXPECT_EQ(model->session().sessionId, id);
                EXPECT_EQ(tunnelDescription(), "Brindle VPN · Frankfurt");
                break;
            case Tunnel::stopped: EXPECT_EQ(tunnelState(), TunnelState::disconnected); break;
        }
        if (c.cancels) {
            EXPECT_FALSE(backendSession().locationSwitch);
        }
        const bool recovered = std::find(stages.begin(), stages.end(), "recovering") != stages.end();
        EXPECT_EQ(recovered, c.name != std::string("commit reply lost"));

        // Wherever the tunnel ended, the model can move it again.
        if (c.tunnel == Tunnel::source) {
            backend->clearScripts();
            startOutcome = [](const std::string&) { return StartOutcome::connect; };
            installation().setAutoAdvance(true);
            auto again = startSwitch();
            ASSERT_TRUE(drive([&] { return again->finished(); }));
            EXPECT_EQ(model->message(), std::nullopt);
            EXPECT_EQ(activeSessionID(), model->session().sessionId);
            EXPECT_EQ(model->session().region, "eu-central-1");
        }
    }
}

TEST_F(SwitchRecovery, TheCommitIsSentAtMostThreeTimesTwoSecondsApart) {
    connectInOregon();
    auto switching = startSwitch();
    const auto id = stagedSwitchId();
    backend->script("POST", "/switch/*/commit", failure(), -1);
    installation().setSwitchReady(QStringLiteral("198.51.100.8"));
    ASSERT_TRUE(drive([&] { return model->switchStage() == AppModel::SwitchStage::confirming; }));
    const auto began = scheduler.clock().continuous();
    ASSERT_TRUE(drive([&] { return model->switchStage() == AppModel::SwitchStage::recovering; }));
    EXPECT_EQ(scheduler.clock().continuous() - began, std::chrono::seconds(6));
    EXPECT_EQ(count("POST", "/switch/" + id + "/commit"), 3);
    ASSERT_TRUE(drive([&] { return switching->finished(); }));
    EXPECT_EQ(activeSessionID(), sourceSessionId);
}

TEST_F(SwitchRecovery, ADisconnectDuringTheRecoveryEndsItSilently) {
    connectInOregon();
    auto switching = startSwitch();
    const auto id = stagedSwitchId();
    startOutcome = [id](const std::string& session) {
        return session == id ? StartOutcome::fail : StartOutcome::connect;
    };
    backend->script("GET", "/session", CannedReply::hold());
    installation().setSwitchReady(QStringLiteral("198.51.100.8"));
    ASSERT_TRUE(drive([&] { return backend->heldCount() == 1; }));
    EXPECT_EQ(model->switchStage(), AppModel::SwitchStage::recovering);
    EXPECT_EQ(model->switchTitle(), "Reconnecting…");
    Watched<void> disconnecting(model->disconnect());
    ASSERT_TRUE(drive([&] { return !model->switchStage(); }));
    backend->releaseHeld();
    ASSERT_TRUE(drive([&] { return switching->finished() && disconnecting.finished(); }));
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(cancelRequests(), 0);
    EXPECT_EQ(tunnelState(), TunnelState::disconnected);
}

}  // namespace
}  // namespace kelvo::switchtest
