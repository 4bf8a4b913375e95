#include "KelvoCore/ServerSession.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "KelvoCore/TunnelState.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

const std::string manifestJSON =
    R"({"schemaVersion":1,"version":"1.4.0","protocolVersion":2,"dataSchemaVersion":1,"runtimeVersion":"22",)"
    R"("installedRuntimeVersion":"22.1","features":["staged-switching","backend-updates"],)"
    R"("architecture":"arm64","stackName":"BrindleVPN"})";

const std::string switchJSON =
    R"({"id":"sw-1","sourceSessionId":"s-1","phase":"preparing","currentDevice":true,"errorMessage":"slow",)"
    R"("target":{"sessionId":"sw-1","region":"eu-west-2","serverState":"starting","desired":"on",)"
    R"("expiresAt":1700003600.5,"publicIp":"203.0.113.9","instanceId":"i-2"}})";

// Every one of the 22 fields, in declaration order, as the encoder writes them.
const std::string fullSessionJSON =
    R"({"instanceRunningAt":1700000010.25,"serverReadyAt":1700000020,"backend":)" + manifestJSON +
    R"(,"keepRunning":true,"shutdownHours":8,"revision":42,"sessionId":"s-1","serverState":"ready",)"
    R"("desired":"on","region":"us-west-2","requestedAt":1700000000,"expiresAt":1700003600,)"
    R"("publicIp":"198.51.100.7","stopReason":"health_timeout","errorMessage":"Something failed.",)"
    R"("instanceId":"i-1","deleteRequested":false,"joined":true,"activeDevices":2,"locationSwitch":)" +
    switchJSON + R"(,"switchCleanupPending":false,"lastSwitchId":"sw-0"})";

TEST(ServerSession, offIsTheThreeKeyIdleSnapshot) {
    const auto& off = ServerSession::off();
    EXPECT_EQ(off.encode(), R"({"serverState":"stopped","desired":"off","region":"us-west-2"})");
    EXPECT_EQ(ServerSession::decode(R"({"serverState":"stopped","desired":"off","region":"us-west-2"})"), off);
    EXPECT_FALSE(off.sessionId);
    EXPECT_FALSE(off.backend);
    EXPECT_FALSE(off.revision);
}

TEST(ServerSession, everyFieldRoundTripsInDeclarationOrder) {
    const auto session = ServerSession::decode(fullSessionJSON);
    EXPECT_EQ(session.encode(), fullSessionJSON);
    EXPECT_EQ(session.revision, 42);
    EXPECT_EQ(session.serverState, ServerState::ready);
    ASSERT_TRUE(session.backend);
    EXPECT_EQ(session.backend->features.size(), 2u);
    ASSERT_TRUE(session.locationSwitch);
    EXPECT_EQ(session.locationSwitch->target.serverState, ServerState::starting);
    EXPECT_EQ(session.locationSwitch->target.expiresAt, 1700003600.5);
    EXPECT_EQ(ServerSession::decode(session.encode()), session);
}

TEST(ServerSession, nullAndMissingOptionalsReadAsAbsent) {
    const auto session = ServerSession::decode(
        R"({"serverState":"starting","desired":"on","region":"eu-west-2","locationSwitch":null,"sessionId":null,)"
        R"("backend":null,"revision":null,"unknownKey":{"x":1}})");
    EXPECT_FALSE(session.locationSwitch);
    EXPECT_FALSE(session.sessionId);
    EXPECT_FALSE(session.backend);
    EXPECT_EQ(session.encode(), R"({"serverState":"starting","desired":"on","region":"eu-west-2"})");
}

TEST(ServerSession, malformedSnapshotsFailWithTheReadersError) {
    const std::string base = R"("serverState":"ready","desired":"on","region":"us-west-2")";
    const std::string target = R"("sessionId":"t","region":"eu-west-2","serverState":"ready","desired":"on")";
    const std::vector<std::string> cases = {
        R"({"serverState":"ready","region":"us-west-2"})",
        R"({"serverState":"ready","desired":"on"})",
        R"({"desired":"on","region":"us-west-2"})",
        R"({"serverState":"paused","desired":"on","region":"us-west-2"})",
        R"({"serverState":"Ready","desired":"on","region":"us-west-2"})",
        R"({"serverState":"","desired":"on","region":"us-west-2"})",
        R"({"serverState":null,"desired":"on","region":"us-west-2"})",
        R"({"serverState":"ready","desired":null,"region":"us-west-2"})",
        "{" + base + R"(,"revision":"3"})",
        "{" + base + R"(,"revision":1.5})",
        "{" + base + R"(,"joined":1})",
        "{" + base + R"(,"publicIp":7})",
        "{" + base + R"(,"expiresAt":"soon"})",
        "{" + base + R"(,"locationSwitch":{"id":"a","sourceSessionId":"b","phase":"ready","target":{)" + target +
            R"(,"expiresAt":1}}})",
        "{" + base + R"(,"locationSwitch":{"id":"a","sourceSessionId":"b","phase":"ready","currentDevice":true,)" +
            R"("target":{)" + target + "}}}",
        "{" + base + R"(,"locationSwitch":{"id":"a","sourceSessionId":"b","phase":"ready","currentDevice":true,)" +
            R"("target":{"sessionId":"t","region":"eu-west-2","serverState":"paused","desired":"on","expiresAt":1}}})",
        "{" + base + R"(,"backend":{"schemaVersion":1,"version":"1.0.0","protocolVersion":1,"dataSchemaVersion":1,)" +
            R"("runtimeVersion":"1","architecture":"x"}})",
        "[]",
        "not json",
    };
    for (const auto& text : cases) EXPECT_THROW(ServerSession::decode(text), json::JsonError) << text;
}

TEST(ServerSession, equalityComparesEveryFieldAndNaNEqualsNothing) {
    const auto a = ServerSession::decode(fullSessionJSON);
    auto b = ServerSession::decode(fullSessionJSON);
    EXPECT_EQ(a, b);

    auto differentRevision = b;
    differentRevision.revision = 43;
    EXPECT_NE(a, differentRevision);

    auto amendedBackend = b;
    amendedBackend.backend->features.pop_back();
    EXPECT_NE(a, amendedBackend);

    auto noRevision = b;
    noRevision.revision.reset();
    EXPECT_NE(a, noRevision);

    auto nan = b;
    nan.expiresAt = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(nan, nan);

    auto nanTarget = b;
    nanTarget.locationSwitch->target.expiresAt = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(nanTarget, nanTarget);

    // Keys the record does not know play no part.
    auto withExtra = json::parse(fullSessionJSON);
    withExtra["somethingNew"] = "value";
    EXPECT_EQ(ServerSession::fromJson(withExtra), a);
}

TEST(ServerSession, constructorTakesTheSeventeenFixedFieldsAndLeavesTheMutableOnesAbsent) {
    const ServerSession s("s-9", ServerState::starting, "on", "eu-central-1", 1.0, 2.0, "192.0.2.1", "manual", 7, "err",
                          "i-9", true, false, 3, std::nullopt, true, "sw-9");
    EXPECT_EQ(s.revision, 7);
    EXPECT_EQ(s.stopReason, "manual");
    EXPECT_EQ(s.lastSwitchId, "sw-9");
    EXPECT_FALSE(s.instanceRunningAt || s.serverReadyAt || s.backend || s.keepRunning || s.shutdownHours);
    EXPECT_EQ(s.encode(),
              R"({"revision":7,"sessionId":"s-9","serverState":"starting","desired":"on","region":"eu-central-1",)"
              R"("requestedAt":1,"expiresAt":2,"publicIp":"192.0.2.1","stopReason":"manual","errorMessage":"err",)"
              R"("instanceId":"i-9","deleteRequested":true,"joined":false,"activeDevices":3,)"
              R"("switchCleanupPending":true,"lastSwitchId":"sw-9"})");
}

TEST(SwitchTarget, sessionIsJoinedWithOneDeviceAndNothingElse) {
    const SwitchTarget target("sw-1", "eu-west-2", ServerState::ready, "on", 1700003600);
    const auto session = target.session();
    EXPECT_EQ(session.encode(), R"({"sessionId":"sw-1","serverState":"ready","desired":"on","region":"eu-west-2",)"
                                R"("expiresAt":1700003600,"joined":true,"activeDevices":1})");

    const SwitchTarget withAddress("sw-2", "eu-west-2", ServerState::starting, "on", 5, "203.0.113.1", "i-7");
    EXPECT_EQ(withAddress.session().publicIp, "203.0.113.1");
    EXPECT_EQ(withAddress.session().instanceId, "i-7");
}

TEST(States, titlesAndRawValues) {
    const std::vector<std::tuple<ServerState, std::string, std::string>> servers = {
        {ServerState::stopped, "stopped", "Off"},         {ServerState::starting, "starting", "Starting"},
        {ServerState::ready, "ready", "Running"},         {ServerState::stopping, "stopping", "Stopping"},
        {ServerState::deleting, "deleting", "Deleting"},  {ServerState::deleted, "deleted", "Deleted"},
        {ServerState::error, "error", "Needs attention"},
    };
    for (const auto& [state, raw, text] : servers) {
        EXPECT_EQ(rawValue(state), raw);
        EXPECT_EQ(title(state), text);
        EXPECT_EQ(serverStateFromRawValue(raw), state);
    }
    EXPECT_EQ(serverStateFromRawValue("Ready"), std::nullopt);
    EXPECT_EQ(serverStateFromRawValue("paused"), std::nullopt);

    const std::vector<std::tuple<TunnelState, std::string, std::string>> tunnels = {
        {TunnelState::disconnected, "disconnected", "Disconnected"},
        {TunnelState::connecting, "connecting", "Connecting"},
        {TunnelState::connected, "connected", "Connected"},
        {TunnelState::reconnecting, "reconnecting", "Reconnecting"},
        {TunnelState::disconnecting, "disconnecting", "Disconnecting"},
    };
    for (const auto& [state, raw, text] : tunnels) {
        EXPECT_EQ(rawValue(state), raw);
        EXPECT_EQ(title(state), text);
        EXPECT_EQ(tunnelStateFromRawValue(raw), state);
    }
    EXPECT_EQ(tunnelStateFromRawValue("Connected"), std::nullopt);
}

TEST(KelvoError, describesItselfWithTheMessage) {
    try {
        throw KelvoError("Invalid AWS account.");
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Invalid AWS account.");
    }
}

}  // namespace
}  // namespace kelvo
