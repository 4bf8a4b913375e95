// The preview client's simulated server, switch and credentials on a clock the test moves.
#include <gtest/gtest.h>

#include "KelvoCore/VPNProfile.h"
#include "KelvoMac/api/DemoControlClient.h"
#include "Platform/core/Errors.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"

namespace kelvo {
namespace {

using apitest::await;

struct DemoControlClientTest : ::testing::Test {
    ManualClock clock{1'700'000'000};
    DemoControlClient client{VPNLocation::demoLocations(), 0, clock};

    void advance(double seconds) { clock.setNow(clock.now() + seconds); }
    ServerSession snapshot() { return await(client.currentSession()); }
};

TEST_F(DemoControlClientTest, StartBecomesReadyAfterItsDelayAtTheNextSnapshot) {
    EXPECT_EQ(snapshot(), ServerSession::off());
    EXPECT_EQ(client.liveSupported(), false);
    EXPECT_EQ(await(client.fetchLocations()), VPNLocation::demoLocations());

    const double started = clock.now();
    const auto start = await(client.startSession("start-id", "eu-west-1"));
    EXPECT_FALSE(start.credentials);
    const auto id = *start.session.sessionId;
    EXPECT_EQ(start.session.serverState, ServerState::starting);
    EXPECT_EQ(start.session.requestedAt, started);
    EXPECT_EQ(start.session.expiresAt, started + 28'800);

    advance(1.4);
    EXPECT_EQ(snapshot().serverState, ServerState::starting);
    advance(0.1);
    // The deadline has passed, but nothing changes until a snapshot is taken.
    EXPECT_EQ(await(client.fetchSessionCredentials(id)), std::nullopt);
    const auto ready = await(client.refreshLiveStatus());
    EXPECT_EQ(ready.serverState, ServerState::ready);
    EXPECT_EQ(ready.desired, "on");
    EXPECT_EQ(ready.publicIp, "203.0.113.24");
    EXPECT_EQ(ready.instanceId, "i-demo");
    EXPECT_EQ(ready.region, "eu-west-1");
    EXPECT_EQ(ready.requestedAt, started);
    EXPECT_EQ(ready.expiresAt, started + 28'800);

    const auto first = await(client.fetchSessionCredentials(id));
    const auto second = await(client.fetchSessionCredentials(id));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sessionId, id);
    EXPECT_EQ(first->address, "203.0.113.24");
    EXPECT_EQ(first->expiresAt, started + 28'800);
    EXPECT_EQ(first->credentialId, second->credentialId);
    EXPECT_EQ(first->credentials,
              "<ca>\n-----BEGIN CERTIFICATE-----\npreview\n-----END CERTIFICATE-----\n</ca>\n"
              "<cert>\n-----BEGIN CERTIFICATE-----\npreview\n-----END CERTIFICATE-----\n</cert>\n"
              "<key>\n-----BEGIN PRIVATE KEY-----\npreview\n-----END PRIVATE KEY-----\n</key>\n"
              "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\npreview\n-----END OpenVPN Static key V1-----\n"
              "</tls-crypt>\n");
    EXPECT_NO_THROW(first->validate(ready, clock.now()));
    EXPECT_EQ(await(client.fetchSessionCredentials("other")), std::nullopt);
}

TEST_F(DemoControlClientTest, EndAndDeleteSettleAfterOneSecond) {
    const auto id = *await(client.startSession("s", "us-west-2")).session.sessionId;
    advance(2);
    (void)snapshot();

    const auto stopping = await(client.endSession(id));
    EXPECT_EQ(stopping.serverState, ServerState::stopping);
    EXPECT_EQ(stopping.desired, "off");
    EXPECT_EQ(stopping.instanceId, "i-demo");
    // The device that ended the session has left it, so it holds no connection any more.
    EXPECT_EQ(stopping.joined, false);
    EXPECT_EQ(snapshot().joined, false);
    advance(1);
    const auto stopped = snapshot();
    EXPECT_EQ(stopped.serverState, ServerState::stopped);
    EXPECT_EQ(stopped.instanceId, "i-demo");
    EXPECT_EQ(stopped.publicIp, std::nullopt);
    EXPECT_EQ(stopped.joined, std::nullopt);

    const auto before = snapshot();
    EXPECT_EQ(apitest::failureText(client.deleteServer("an-earlier-session")),
              "This is no longer your current server.");
    EXPECT_EQ(snapshot(), before);

    const auto deleting = await(client.deleteServer(id));
    EXPECT_EQ(deleting.serverState, ServerState::deleting);
    EXPECT_EQ(deleting.deleteRequested, true);
    advance(1);
    const auto deleted = snapshot();
    EXPECT_EQ(deleted.serverState, ServerState::deleted);
    EXPECT_EQ(deleted.deleteRequested, true);
    EXPECT_EQ(deleted.desired, "off");
}

TEST_F(DemoControlClientTest, StatusReadsFailDuringTheFailurePeriodOnly) {
    DemoControlClient offline(VPNLocation::demoLocations(), 6, clock);
    for (double at : {0.0, 5.9}) {
        clock.setNow(1'700'000'000 + at);
        auto error = apitest::errorOf<PlatformError>(offline.currentSession());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), transport::notConnectedToInternet);
        EXPECT_TRUE(apitest::errorOf<PlatformError>(offline.refreshLiveStatus()));
    }
    // Everything else works meanwhile, and the failed reads changed nothing.
    EXPECT_EQ(await(offline.startSession("s", "us-west-2")).session.serverState, ServerState::starting);
    clock.setNow(1'700'000'006);
    EXPECT_EQ(await(offline.currentSession()).serverState, ServerState::starting);
}

TEST_F(DemoControlClientTest, StagedSwitchPreparesThenGetsReadyAndCommits) {
    const auto sourceId = *await(client.startSession("s", "us-west-2")).session.sessionId;
    advance(2);
    const auto source = snapshot();

    const auto staged = await(client.switchLocation(sourceId, "unused", "eu-central-1"));
    ASSERT_TRUE(staged.locationSwitch);
    const auto switchId = staged.locationSwitch->id;
    EXPECT_EQ(staged.sessionId, sourceId);
    EXPECT_EQ(staged.joined, true);
    EXPECT_EQ(staged.activeDevices, 1);
    EXPECT_EQ(staged.locationSwitch->sourceSessionId, sourceId);
    EXPECT_EQ(staged.locationSwitch->phase, "preparing");
    EXPECT_EQ(staged.locationSwitch->target.instanceId, std::nullopt);
    EXPECT_EQ(staged.locationSwitch->target.expiresAt, *source.expiresAt);

    advance(1.9);
    auto view = snapshot();
    EXPECT_EQ(view.locationSwitch->phase, "preparing");
    EXPECT_EQ(view.locationSwitch->target.serverState, ServerState::starting);
    EXPECT_EQ(view.locationSwitch->target.publicIp, std::nullopt);
    EXPECT_EQ(view.locationSwitch->target.instanceId, "i-preview-target");
    EXPECT_EQ(view.locationSwitch->target.sessionId, switchId);
    EXPECT_EQ(await(client.fetchSwitchCredentials(switchId)), std::nullopt);

    advance(0.1);
    view = snapshot();
    EXPECT_EQ(view.locationSwitch->phase, "ready");
    EXPECT_EQ(view.locationSwitch->target.serverState, ServerState::ready);
    EXPECT_EQ(view.locationSwitch->target.publicIp, "203.0.113.25");
    EXPECT_EQ(view.publicIp, "203.0.113.24");  // the session itself is unchanged
    const auto credentials = await(client.fetchSwitchCredentials(switchId));
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->sessionId, switchId);
    EXPECT_EQ(credentials->address, "203.0.113.25");
    EXPECT_EQ(await(client.fetchSwitchCredentials("other")), std::nullopt);

    EXPECT_EQ(apitest::failureText(client.commitSwitch("unknown")), "Switch expired.");
    const auto committed = await(client.commitSwitch(switchId));
    EXPECT_EQ(committed.sessionId, switchId);
    EXPECT_EQ(committed.region, "eu-central-1");
    EXPECT_EQ(committed.publicIp, "203.0.113.25");
    EXPECT_EQ(committed.instanceId, "i-preview-target");
    EXPECT_EQ(committed.locationSwitch, std::nullopt);
    EXPECT_EQ(await(client.commitSwitch(switchId)), committed);
    EXPECT_EQ(snapshot(), committed);
}

TEST_F(DemoControlClientTest, CancelAndEndDropTheStagedSwitch) {
    const auto id = *await(client.startSession("s", "us-west-2")).session.sessionId;
    advance(2);
    (void)snapshot();
    (void)await(client.switchLocation(id, "r", "eu-west-1"));
    EXPECT_EQ(await(client.cancelSwitch("any id")).locationSwitch, std::nullopt);
    EXPECT_EQ(snapshot().locationSwitch, std::nullopt);

    (void)await(client.switchLocation(id, "r", "eu-west-1"));
    (void)await(client.deleteServer(id));
    EXPECT_TRUE(snapshot().locationSwitch);  // deletion leaves it
    (void)await(client.endSession(id));
    EXPECT_EQ(snapshot().locationSwitch, std::nullopt);
}

// The simulated server reports nothing but its simulated fields: no session carries a backend
// manifest, whatever operation produced it.
TEST_F(DemoControlClientTest, NoSessionCarriesABackendManifest) {
    const auto id = *await(client.startSession("s", "us-west-2")).session.sessionId;
    advance(2);
    const std::vector<ServerSession> sessions = {snapshot(),
                                                 await(client.refreshLiveStatus()),
                                                 await(client.switchLocation(id, "r", "eu-west-1")),
                                                 await(client.cancelSwitch("any")),
                                                 await(client.endSession(id)),
                                                 await(client.deleteServer(id))};
    for (const ServerSession& session : sessions) EXPECT_EQ(session.backend, std::nullopt);
}

}  // namespace
}  // namespace kelvo
