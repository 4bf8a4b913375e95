// The control client against the fake backend: every operation's request as the server sees it
// and the decoding of its reply, the retry table on virtual time and the failure mapping.
#include <gtest/gtest.h>

#include <QByteArray>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "KelvoMac/api/DeviceAccessError.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"
#include "tests/KelvoMac/api/ControlClientFixture.h"

namespace kelvo {
namespace {

using apitest::ControlClientFixture;
using fakes::CannedReply;
using fakes::RecordedRequest;

const std::string emptyDigest = crypto::sha256Hex(std::string_view());

class AWSControlClientTest : public ControlClientFixture {
protected:
    // A request that the fake verified as signed by this device, with no header beyond the ones
    // the call should carry.
    void expectSignedRequest(const RecordedRequest& r, const std::optional<std::string>& body,
                             const std::optional<std::string>& idempotencyKey) {
        EXPECT_EQ(r.authFailure, QString()) << r.method.toStdString() << " " << r.path.toStdString();
        EXPECT_EQ(r.authorizedAs.toStdString(), keyId);
        EXPECT_EQ(r.body.toStdString(), body.value_or(""));
        EXPECT_EQ(r.header("X-Kelvo-Body-SHA256").value_or("").toStdString(),
                  crypto::sha256Hex(std::string_view(body.value_or(""))));
        if (body)
            EXPECT_EQ(r.header("Content-Type"), QByteArray("application/json"));
        else
            EXPECT_FALSE(r.hasHeader("Content-Type"));
        if (idempotencyKey)
            EXPECT_EQ(r.header("Idempotency-Key").value_or("").toStdString(), *idempotencyKey);
        else
            EXPECT_FALSE(r.hasHeader("Idempotency-Key"));
        EXPECT_FALSE(r.query.has_value());
    }

    // Starts a session and brings its server up; returns the session id.
    std::string readySession(const std::string& region = "us-west-2") {
        const auto id = *run(client->startSession("start-" + region, region)).session.sessionId;
        installation().setSessionReady(QStringLiteral("203.0.113.7"));
        return id;
    }

    void useStrictPolicy() { policy = {AppBackendPolicy::decode(apitest::testPolicyText(false)), nullptr}; }
};

TEST_F(AWSControlClientTest, SessionReadIsASignedGetAndDecodesTheSession) {
    const auto session = run(client->currentSession());
    EXPECT_EQ(session.serverState, ServerState::stopped);
    EXPECT_EQ(session.revision, installation().revision());
    const auto requests = received("GET", "/session");
    ASSERT_EQ(requests.size(), 1);
    expectSignedRequest(requests[0], std::nullopt, std::nullopt);
    EXPECT_EQ(requests[0].header("X-Kelvo-Body-SHA256").value_or("").toStdString(), emptyDigest);
    EXPECT_FALSE(requests[0].hasHeader("X-Kelvo-Events"));
}

TEST_F(AWSControlClientTest, StartReadsTheSessionThenPostsTheRegionUnderTheStartId) {
    const auto start = run(client->startSession("start-1", "us-west-2"));
    EXPECT_EQ(start.session.serverState, ServerState::starting);
    EXPECT_FALSE(start.credentials);

    const auto& all = backend->requests();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].method, "GET");
    EXPECT_EQ(all[0].path, "/session");
    EXPECT_EQ(all[1].method, "POST");
    EXPECT_EQ(all[1].path, "/session");
    expectSignedRequest(all[1], R"({"region":"us-west-2"})", "start-1");

    // Starting while the server runs hands out its credentials with the session.
    installation().setSessionReady(QStringLiteral("203.0.113.7"));
    const auto joined = run(client->startSession("start-2", "us-west-2"));
    ASSERT_TRUE(joined.credentials);
    EXPECT_EQ(joined.credentials->address, "203.0.113.7");
    EXPECT_EQ(joined.credentials->sessionId, *start.session.sessionId);
    EXPECT_EQ(joined.session.serverState, ServerState::ready);
}

TEST_F(AWSControlClientTest, ABlockedBackendNeverReceivesAStart) {
    useStrictPolicy();
    installation().setBackendManifest(json::parse(apitest::testManifest("1.1.0").encode()));
    EXPECT_EQ(failure(client->startSession("start-1", "us-west-2")), "A backend update is required. Open Settings.");
    installation().setBackendManifest(std::nullopt);
    EXPECT_EQ(failure(client->startSession("start-1", "us-west-2")),
              "Update your backend before connecting. Open Settings.");
    policy = {std::nullopt, std::make_exception_ptr(KelvoError("This app is missing its backend policy."))};
    EXPECT_EQ(failure(client->startSession("start-1", "us-west-2")), "This app is missing its backend policy.");
    EXPECT_EQ(received("GET", "/session").size(), 3);
    EXPECT_TRUE(received("POST", "/session").isEmpty());
}

TEST_F(AWSControlClientTest, CredentialsEndAndDelete) {
    const auto id = *run(client->startSession("start-1", "us-west-2")).session.sessionId;
    EXPECT_EQ(run(client->fetchSessionCredentials(id)), std::nullopt);  // 409 while starting

    installation().setSessionReady(QStringLiteral("203.0.113.7"));
    const auto credentials = run(client->fetchSessionCredentials(id));
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->sessionId, id);
    EXPECT_EQ(credentials->address, "203.0.113.7");
    const QByteArray path = QByteArray::fromStdString("/session/" + id + "/credentials");
    ASSERT_EQ(received("GET", path).size(), 2);
    expectSignedRequest(received("GET", path)[1], std::nullopt, std::nullopt);

    const auto ended = run(client->endSession(id));
    EXPECT_EQ(ended.desired, "off");
    expectSignedRequest(received("DELETE", ("/session/" + id).c_str()).value(0), std::nullopt, std::nullopt);

    const auto deleting = run(client->deleteServer(id));
    EXPECT_EQ(deleting.sessionId, id);
    expectSignedRequest(received("POST", ("/session/" + id + "/delete").c_str()).value(0), std::nullopt, std::nullopt);

    const auto stopping = run(client->stopServer(id));
    EXPECT_EQ(stopping.sessionId, id);
    EXPECT_EQ(received("POST", ("/session/" + id + "/stop").c_str()).size(), 1);
}

TEST_F(AWSControlClientTest, StagedSwitchNeedsTheFeatureAndGoesThroughItsSteps) {
    const auto id = readySession();
    const QByteArray switchPath = QByteArray::fromStdString("/session/" + id + "/switch");

    installation().setBackendManifest(json::parse(apitest::testManifest("1.3.0").encode()));
    EXPECT_EQ(failure(client->switchLocation(id, "switch-1", "eu-central-1")),
              "Update your backend to switch locations.");
    policy = {AppBackendPolicy::decode(apitest::testPolicyText(true)), nullptr};
    installation().setBackendManifest(json::parse(apitest::testManifest("1.2.9", {"staged-switching"}).encode()));
    EXPECT_EQ(failure(client->switchLocation(id, "switch-1", "eu-central-1")),
              "Update your backend to switch locations.");
    EXPECT_TRUE(received("POST", switchPath).isEmpty());

    installation().setBackendManifest(json::parse(apitest::testManifest("1.3.0", {"staged-switching"}).encode()));
    const auto staged = run(client->switchLocation(id, "switch-1", "eu-central-1"));
    ASSERT_TRUE(staged.locationSwitch);
    EXPECT_EQ(staged.locationSwitch->target.region, "eu-central-1");
    ASSERT_EQ(received("POST", switchPath).size(), 1);
    expectSignedRequest(received("POST", switchPath)[0], R"({"region":"eu-central-1"})", "switch-1");

    const auto switchId = staged.locationSwitch->id;
    EXPECT_EQ(run(client->fetchSwitchCredentials(switchId)), std::nullopt);
    installation().setSwitchReady(QStringLiteral("203.0.113.8"));
    const auto target = run(client->fetchSwitchCredentials(switchId));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->address, "203.0.113.8");
    EXPECT_EQ(received("GET", ("/switch/" + switchId + "/credentials").c_str()).size(), 2);

    const auto committed = run(client->commitSwitch(switchId));
    EXPECT_EQ(committed.region, "eu-central-1");
    expectSignedRequest(received("POST", ("/switch/" + switchId + "/commit").c_str()).value(0), std::nullopt,
                        std::nullopt);
    (void)failure(client->cancelSwitch(switchId));
    EXPECT_EQ(received("DELETE", ("/switch/" + switchId).c_str()).size(), 1);

    backend->script("POST", "/session/*/switch", CannedReply::message(404, QStringLiteral("Not Found")));
    EXPECT_EQ(failure(client->switchLocation(*committed.sessionId, "switch-2", "us-west-2")),
              "Update your VPN setup to switch locations.");
}

TEST_F(AWSControlClientTest, Locations) {
    const auto locations = run(client->fetchLocations());
    ASSERT_EQ(locations.size(), 3u);
    EXPECT_EQ(locations[1].region, "eu-central-1");
    expectSignedRequest(received("GET", "/locations").value(0), std::nullopt, std::nullopt);

    backend->script("GET", "/locations", CannedReply::json(200, R"({"controlRegion":"eu-west-1","locations":[]})"));
    EXPECT_EQ(failure(client->fetchLocations()), "Couldn’t load locations. Try again.");

    installation().setLocations(std::nullopt);
    EXPECT_EQ(run(client->fetchLocations()), std::vector<VPNLocation>{VPNLocation::oregon()});
}

// One call under a scripted reply sequence: how many times it is sent, the pauses between the
// attempts on virtual time, and what the caller gets.
TEST_F(AWSControlClientTest, RetryTable) {
    const auto down = CannedReply::message(503, QStringLiteral("Down for maintenance."));
    const auto unconfirmed = CannedReply::unconfirmed();
    const std::string busy = "Your VPN is busy. Try connecting again shortly.";
    struct Case {
        const char* label;
        QByteArray method, path;
        std::vector<CannedReply> replies;
        std::function<std::string()> call;
        int attempts;
        std::string outcome;
    };
    const std::string sid = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    std::vector<Case> cases = {
        {"devices, every 503",
         "GET",
         "/devices",
         {down, down, down},
         [&] { return failure(client->listDevices()); },
         3,
         "Down for maintenance."},
        {"settings, 503 twice",
         "GET",
         "/server-settings",
         {down, down},
         [&] { return failure(client->fetchServerPreferences()); },
         3,
         "<no error>"},
        {"session, unconfirmed once",
         "GET",
         "/session",
         {unconfirmed},
         [&] { return failure(client->currentSession()); },
         2,
         "<no error>"},
        {"session, other 503",
         "GET",
         "/session",
         {down},
         [&] { return failure(client->currentSession()); },
         1,
         "Down for maintenance."},
        {"window read, unconfirmed thrice",
         "GET",
         "/pairing/window",
         {unconfirmed, unconfirmed, unconfirmed},
         [&] { return failure(client->pairingWindowStatus(false)); },
         3,
         busy},
        {"start with key, unconfirmed",
         "POST",
         "/session",
         {unconfirmed},
         [&] { return failure(client->startSession("start-1", "us-west-2")); },
         2,
         "<no error>"},
        {"end, unconfirmed",
         "DELETE",
         ("/session/" + sid).c_str(),
         {unconfirmed},
         [&] { return failure(client->endSession(sid)); },
         1,
         busy},
        {"delete server, unconfirmed",
         "POST",
         ("/session/" + sid + "/delete").c_str(),
         {unconfirmed},
         [&] { return failure(client->deleteServer(sid)); },
         1,
         busy},
        {"remove device, 503",
         "DELETE",
         "/devices/abc",
         {down},
         [&] { return failure(client->removeDevice("abc")); },
         1,
         "Down for maintenance."},
        {"window open, unconfirmed",
         "POST",
         "/pairing/window",
         {unconfirmed},
         [&] { return failure(client->pairingWindowStatus(true)); },
         1,
         busy},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        backend->clearRequests();
        backend->clearScripts();
        for (const auto& reply : c.replies) backend->script(c.method, c.path, reply);
        EXPECT_EQ(c.call(), c.outcome);
        const auto sent = received(c.method, c.path);
        ASSERT_EQ(sent.size(), c.attempts);
        for (int i = 1; i < sent.size(); ++i) EXPECT_DOUBLE_EQ(sent[i].receivedAt - sent[i - 1].receivedAt, i);
    }
}

TEST_F(AWSControlClientTest, FailedStatusesAreLoggedWithoutIdsOrSecrets) {
    const std::string sid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    auto noRequestId = CannedReply::message(500, QStringLiteral("Broken."));
    noRequestId.includeRequestId = false;
    backend->script("GET", "/session/*/credentials", noRequestId);
    EXPECT_EQ(failure(client->fetchSessionCredentials(sid)), "Broken.");
    backend->script("GET", "/devices", CannedReply::message(503, QStringLiteral("Down.")), 3);
    (void)failure(client->listDevices());
    (void)run(client->currentSession());  // a success writes nothing

    const auto lines = logs->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Control response: GET session/{id}/credentials, HTTP 500, request unavailable");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Control response: GET devices, HTTP 503, request .+")));
    EXPECT_EQ(lines[1].find("unavailable"), std::string::npos);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("Kelvo "), std::string::npos);
        EXPECT_EQ(line.find(keyId), std::string::npos);
    }
}

TEST_F(AWSControlClientTest, FailureMapping) {
    auto outcome = [&](auto task) -> std::string {
        try {
            run(std::move(task));
            return "ok";
        } catch (const DeviceAccessError& e) {
            return "access:" + std::to_string(static_cast<int>(e.value()));
        } catch (const json::JsonError&) {
            return "json";
        } catch (const PlatformError& e) {
            return "transport:" + std::to_string(e.code());
        } catch (const KelvoError& e) {
            return e.message();
        }
    };
    const auto gone = "access:" + std::to_string(DeviceAccessError::installationUnavailable);
    const auto denied = "access:" + std::to_string(DeviceAccessError::authenticationDenied);
    const auto revoked = "access:" + std::to_string(DeviceAccessError::pairingRequired);
    const auto revocation = QStringLiteral("Device access was revoked. Pair this phone again.");

    backend->script("GET", "/session", CannedReply::message(404, QStringLiteral("Not Found")));
    EXPECT_EQ(outcome(client->currentSession()), gone);
    backend->script("DELETE", "/session/x", CannedReply::message(404, QStringLiteral("Session not found.")));
    EXPECT_EQ(outcome(client->endSession("x")), "Session not found.");
    backend->script("GET", "/devices", CannedReply::json(410, "{}"));
    EXPECT_EQ(outcome(client->listDevices()), gone);
    backend->script("GET", "/session", CannedReply::message(403, revocation));
    EXPECT_EQ(outcome(client->currentSession()), denied);
    backend->script("GET", "/devices", CannedReply::message(403, revocation));
    EXPECT_EQ(outcome(client->listDevices()), "Couldn’t authenticate this request. Your pairing is saved. Try again.");
    backend->script("GET", "/server-settings", CannedReply::json(500, "<html>Internal</html>"));
    EXPECT_EQ(outcome(client->fetchServerPreferences()), "The request failed (500).");
    backend->script("GET", "/server-settings", CannedReply::json(200, R"({"fastConnection":true})"));
    EXPECT_EQ(outcome(client->fetchServerPreferences()), "json");
    backend->script("GET", "/session", CannedReply::json(200, "{\"serverState\":"));
    EXPECT_EQ(outcome(client->currentSession()), "json");
    backend->script("GET", "/session",
                    CannedReply::json(200, R"({"serverState":"melting","desired":"on","region":"r"})"));
    EXPECT_EQ(outcome(client->currentSession()), "json");
    const int depth = 400'000;  // deeply nested, within the size limit
    backend->script("GET", "/session", CannedReply::json(200, QByteArray(depth, '[') + QByteArray(depth, ']')));
    EXPECT_EQ(outcome(client->currentSession()), "json");
    backend->script("DELETE", "/devices/abc", CannedReply::empty(204));
    EXPECT_EQ(outcome(client->removeDevice("abc")), "ok");

    // Unusable transfers reach the caller as transport errors. A connection dropped before the
    // reply fails the call once: the signed request reached the backend exactly once (sent again,
    // its nonce would be refused, and a POST could act twice), and the next call goes through.
    const auto lost = "transport:" + std::to_string(transport::networkConnectionLost);
    const auto other =
        installation().pairDevice(crypto::P256PrivateKey::generate().publicKey().x963(), QStringLiteral("Other"), 100);
    struct Dropped {
        QByteArray method, path;
        std::function<std::string()> call;
    };
    const Dropped dropped[] = {
        {"GET", "/locations", [&] { return outcome(client->fetchLocations()); }},
        {"POST", "/session", [&] { return outcome(client->startSession("start-dropped", "us-west-2")); }},
        {"PUT", "/server-settings",
         [&] {
             return outcome(client->updateServerPreferences(ServerPreferences{true, 2}));
         }},
        {"DELETE", QByteArray::fromStdString("/devices/" + other),
         [&] { return outcome(client->removeDevice(other)); }},
    };
    for (const auto& d : dropped) {
        SCOPED_TRACE(d.method.toStdString() + " " + d.path.toStdString());
        const auto before = received(d.method, d.path).size();
        backend->script(d.method, d.path, CannedReply::drop());
        EXPECT_EQ(d.call(), lost);
        const auto requests = received(d.method, d.path);
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().authFailure, QString());
        EXPECT_EQ(d.call(), "ok");
    }
    backend->script("GET", "/locations",
                    CannedReply::json(200, QByteArray(static_cast<int>(AWSControlClient::maxReplyBytes) + 10, ' ')));
    EXPECT_EQ(outcome(client->fetchLocations()), "transport:" + std::to_string(transport::cannotParseResponse));

    // A revoked device is told to pair again on every call, device-scoped or not.
    installation().revokeDevice(keyId);
    EXPECT_EQ(outcome(client->listDevices()), revoked);
    EXPECT_EQ(outcome(client->currentSession()), revoked);
}

// Statuses that Qt reports as errors of its own (400 and 418 as protocol errors, 407 as a proxy's)
// are replies like any other: the body's message, or the status when there is none.
TEST_F(AWSControlClientTest, RefusalStatusesReachTheResponseRules) {
    for (int status : {400, 404, 405, 407, 409, 418, 422, 500, 501, 505}) {
        for (bool withMessage : {true, false}) {
            SCOPED_TRACE(std::to_string(status) + (withMessage ? " with a message" : " without a body"));
            backend->script(
                "DELETE", "/devices/abc",
                withMessage ? CannedReply::message(status, QStringLiteral("Refused.")) : CannedReply::empty(status));
            EXPECT_EQ(failure(client->removeDevice("abc")),
                      withMessage ? "Refused." : "The request failed (" + std::to_string(status) + ").");
        }
    }
    const auto lines = logs->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("Control response: DELETE devices/abc, HTTP 400, request ")) << lines.front();
}

TEST_F(AWSControlClientTest, ACancelledCallerSendsNothing) {
    CancellationToken token;
    token.cancel();
    EXPECT_TRUE(errorOf<CancellationError>(client->currentSession(token)));
    EXPECT_TRUE(errorOf<CancellationError>(client->listDevices(token)));
    EXPECT_TRUE(backend->requests().isEmpty());

    // A cancellation during a retry pause ends the call without another attempt.
    backend->script("GET", "/devices", CannedReply::message(503, QStringLiteral("Down.")), 3);
    CancellationToken later;
    apitest::Watched<std::vector<PairedDevice>> call(client->listDevices(later));
    ASSERT_TRUE(
        apitest::spinUntil([&] { return scheduler.pendingTimers() > 0 && received("GET", "/devices").size() == 1; }));
    later.cancel();
    ASSERT_TRUE(apitest::spinUntil([&] { return call.finished(); }));
    EXPECT_THROW(call.get(), CancellationError);
    EXPECT_EQ(received("GET", "/devices").size(), 1);
}

TEST_F(AWSControlClientTest, DevicesSettingsWindowAndUpdates) {
    const auto older = crypto::P256PrivateKey::generate();
    const auto newer = crypto::P256PrivateKey::generate();
    // The reply lists this device (paired now), then the newer, then the older one.
    const auto newerId = installation().pairDevice(newer.publicKey().x963(), QStringLiteral("New"), 300);
    const auto olderId = installation().pairDevice(older.publicKey().x963(), QStringLiteral("Old"), 100);
    const auto devices = run(client->listDevices());
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].id, olderId);
    EXPECT_EQ(devices[1].id, newerId);
    EXPECT_EQ(devices[2].id, keyId);
    EXPECT_TRUE(devices[2].current);
    EXPECT_FALSE(devices[0].current);

    run(client->removeDevice(olderId));
    expectSignedRequest(received("DELETE", ("/devices/" + olderId).c_str()).value(0), std::nullopt, std::nullopt);
    EXPECT_FALSE(installation().isPaired(olderId));

    EXPECT_EQ(run(client->fetchServerPreferences()), (ServerPreferences{false, 1}));
    EXPECT_EQ(run(client->updateServerPreferences({true, 4})), (ServerPreferences{true, 4}));
    expectSignedRequest(received("PUT", "/server-settings").value(0), R"({"fastConnection":true,"shutdownHours":4})",
                        std::nullopt);
    backend->script("PUT", "/server-settings", CannedReply::json(200, R"({"fastConnection":false,"shutdownHours":8})"));
    EXPECT_EQ(run(client->updateServerPreferences({true, 2})), (ServerPreferences{false, 8}));

    const auto opened = run(client->pairingWindowStatus(true));
    EXPECT_EQ(opened.state, "open");
    EXPECT_EQ(opened.windowId, installation().pairingWindowId());
    expectSignedRequest(received("POST", "/pairing/window").value(0), std::nullopt, std::nullopt);
    EXPECT_EQ(run(client->pairingWindowStatus(false)).windowId, opened.windowId);
    expectSignedRequest(received("GET", "/pairing/window").value(0), std::nullopt, std::nullopt);

    installation().setRemoteUpdates(true);
    EXPECT_EQ(run(client->remoteUpdate("GET", std::nullopt)).phase, "idle");
    expectSignedRequest(received("GET", "/update").value(0), std::nullopt, std::nullopt);
    BackendUpdateTarget target;
    target.version = "1.3.0";
    target.sha256 = std::string(64, 'a');
    target.installerSha256 = std::string(64, 'b');
    const auto started = run(client->remoteUpdate("POST", target));
    EXPECT_EQ(started.phase, "started");
    EXPECT_EQ(started.version, "1.3.0");
    expectSignedRequest(received("POST", "/update").value(0),
                        R"({"version":"1.3.0","sha256":")" + target.sha256 + R"("})", std::nullopt);
    EXPECT_EQ(run(client->remoteUpdate("DELETE", std::nullopt)).phase, "cancelled");
    expectSignedRequest(received("DELETE", "/update").value(0), std::nullopt, std::nullopt);
    backend->script("GET", "/update", CannedReply::json(200, R"({"id":"u"})"));
    EXPECT_THROW(run(client->remoteUpdate("GET", std::nullopt)), json::JsonError);
}

TEST_F(AWSControlClientTest, ApprovalIsItsOwnSingleRequest) {
    const auto windowId = installation().openPairingWindow();
    const PhoneProposal proposal{"proposal-1", "key-1", "AAAA BBBB CCCC", "Phone"};
    const std::string body = R"({"windowId":")" + windowId + R"(","proposalId":"proposal-1","keyId":"key-1"})";

    backend->script("POST", "/pairing/approve", CannedReply::empty(204));
    run(client->approvePairing(windowId, proposal));
    expectSignedRequest(received("POST", "/pairing/approve").value(0), body, std::nullopt);

    backend->script("POST", "/pairing/approve", CannedReply::message(409, QStringLiteral("This window closed.")));
    EXPECT_EQ(failure(client->approvePairing(windowId, proposal)), "This window closed.");
    backend->script("POST", "/pairing/approve", CannedReply::unconfirmed(), 3);
    EXPECT_EQ(failure(client->approvePairing(windowId, proposal)), "Your VPN is busy. Try connecting again shortly.");
    EXPECT_EQ(received("POST", "/pairing/approve").size(), 3);
    EXPECT_TRUE(logs->lines().empty());  // the approval writes no log line

    // Nor does it say that live status works, even while it does.
    backend->clearScripts();
    run(client->startLiveUpdates());
    backend->script("POST", "/pairing/approve", CannedReply::empty(204));
    run(client->approvePairing(windowId, proposal));
    EXPECT_FALSE(received("POST", "/pairing/approve").last().hasHeader("X-Kelvo-Events"));
    (void)run(client->currentSession());
    EXPECT_TRUE(received("GET", "/session").last().hasHeader("X-Kelvo-Events"));
}

}  // namespace
}  // namespace kelvo
