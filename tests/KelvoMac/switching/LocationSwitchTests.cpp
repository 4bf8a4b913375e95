// Moving a connected tunnel to another region against the fake backend: the forward path, every
// failure before the tunnel moved (each cancels the staged switch and leaves the tunnel on the
// source), the wait's two bounds, a lost switch reply, the user's cancellation and a disconnect
// that supersedes the switch.
#include <QUuid>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"
#include "tests/KelvoMac/switching/SwitchFixture.h"

namespace kelvo::switchtest {
namespace {

using namespace std::chrono_literals;
using fakes::CannedReply;

// Adds helpers over the switch fixture: forged target credentials and shared end-of-switch checks
// used by several tests.
class LocationSwitchFlow : public SwitchFixture {
public:
    // Credentials for the switch's target whose address is not the target's.
    QByteArray foreignCredentials(const std::string& switchId) {
        // Every field but the address is plausible: the session id is the switch's, the credential
        // id is new, the expiry is an hour past the fake clock's now and the blocks come from the
        // test PKI. That leaves the address mismatch as the only check that can fail.
        json::Json body = json::Json::object();
        body["sessionId"] = switchId;
        body["credentialId"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        body["expiresAt"] = scheduler.clock().now() + 3600;
        body["credentials"] = pki().credentials().inlineBlocks().toStdString();
        body["address"] = "203.0.113.250";
        return QByteArray::fromStdString(json::write(body));
    }
    // The tunnel runs on the source server as before the switch.
    void expectOnSource() {
        EXPECT_EQ(tunnelState(), TunnelState::connected);
        EXPECT_EQ(activeSessionID(), sourceSessionId);
        EXPECT_EQ(storedCredentialsSession(), sourceSessionId);
        EXPECT_EQ(model->session().sessionId, sourceSessionId);
    }
    // After any ending, success or failure, every piece of switch state must be cleared and
    // wantsConnection must be false.
    void expectEnded() {
        EXPECT_EQ(model->switchStage(), std::nullopt);
        EXPECT_EQ(model->switchOperation(), std::nullopt);
        EXPECT_FALSE(model->switchTask());
        EXPECT_EQ(model->switchConnectedRegion(), std::nullopt);
        EXPECT_FALSE(model->wantsConnection());
    }
    // A later switch of the same model goes through.
    void expectSwitchesAgain() {
        // Clearing scripts removes the failure a case injected, and auto-advance lets the fake
        // target become ready without a test step. A switch that then finishes with no message
        // shows the earlier failure left nothing behind that blocks a new one.
        backend->clearScripts();
        installation().setAutoAdvance(true);
        auto again = startSwitch();
        ASSERT_TRUE(drive([&] { return again->finished(); }));
        EXPECT_EQ(model->message(), std::nullopt);
        EXPECT_EQ(model->session().region, "eu-central-1");
        EXPECT_EQ(activeSessionID(), model->session().sessionId);
    }
};

TEST_F(LocationSwitchFlow, StagesFollowsTheBackendMovesTheTunnelAndCommits) {
    connectInOregon();
    std::vector<std::optional<std::string>> connectedRegions;
    QObject::connect(model.get(), &AppModel::switchConnectedRegionChanged,
                     [&] { connectedRegions.push_back(model->switchConnectedRegion()); });
    auto switching = startSwitch();
    // Right after the start, the stage is preparing and the backend session already holds a staged
    // switch with an id.
    EXPECT_EQ(model->switchStage(), AppModel::SwitchStage::preparing);
    EXPECT_EQ(model->switchTitle(), "Preparing Frankfurt…");
    EXPECT_TRUE(model->hasPendingLocationSelection());
    EXPECT_EQ(defaults->boolean("wantsConnection"), false);
    const auto id = stagedSwitchId();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(model->session().locationSwitch);

    installation().setSwitchReady(QStringLiteral("198.51.100.8"));
    ASSERT_TRUE(drive([&] { return switching->finished(); }));

    // The three stages come in order, and "-" records the stage being cleared at the end.
    EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "connecting", "confirming", "-"}));
    // The connected region is set to the target once and cleared once.
    EXPECT_EQ(connectedRegions, (std::vector<std::optional<std::string>>{std::string("eu-central-1"), std::nullopt}));
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_FALSE(model->hasPendingLocationSelection());
    // switchID keeps the finished switch's id even after the other switch state has been cleared.
    EXPECT_EQ(model->switchID(), id);
    expectEnded();
    EXPECT_FALSE(model->monitor());
    // The backend's new session carries the switch's id; the tunnel runs on it.
    EXPECT_EQ(model->session().sessionId, id);
    EXPECT_EQ(model->session().region, "eu-central-1");
    EXPECT_EQ(tunnelState(), TunnelState::connected);
    EXPECT_EQ(activeSessionID(), id);
    EXPECT_EQ(storedCredentialsSession(), id);
    EXPECT_EQ(tunnelDescription(), "Brindle VPN · Frankfurt");
    EXPECT_EQ(model->connectedLocationName(), "Frankfurt");

    const auto request = received("POST", "/session/" + sourceSessionId + "/switch");
    ASSERT_EQ(request.size(), 1);
    EXPECT_EQ(request[0].body, R"({"region":"eu-central-1"})");
    // 36 characters is the length of a hyphenated UUID string, so the switch request carries a
    // UUID-shaped idempotency key.
    EXPECT_EQ(request[0].header("Idempotency-Key").value_or("").size(), 36);
    // Each credentials read and the commit happen exactly once, and the forward path sends no
    // cancel.
    EXPECT_EQ(count("GET", "/session/" + sourceSessionId + "/credentials"), 1);
    EXPECT_EQ(count("GET", "/switch/" + id + "/credentials"), 1);
    EXPECT_EQ(count("POST", "/switch/" + id + "/commit"), 1);
    EXPECT_EQ(count("DELETE", "/switch/" + id), 0);
    EXPECT_EQ(backendSession().sessionId, id);
}

// A 500 on the switch request makes any switch that does start fail at once with a message. So a
// started case shows one POST, recorded stages and a message, and a refused case shows none of
// these. A region missing from the list is not treated as unavailable and still starts.
TEST_F(LocationSwitchFlow, StartsOnlyForAConnectedTunnelAnotherRegionAndASingleDevice) {
    struct Case {
        const char* name;
        std::function<void(AppModel&)> arrange;
        bool starts;
    };
    std::vector<Case> cases = {
        {"same region", [](AppModel& m) { m.setSelectedRegion("us-west-2"); }, false},
        {"unavailable region", [](AppModel& m) { m.setSelectedRegion("ap-southeast-2"); }, false},
        {"region missing from the list", [](AppModel& m) { m.setSelectedRegion("sa-east-1"); }, true},
        {"two devices on the server",
         [](AppModel& m) {
             m.setSelectedRegion("eu-central-1");
             auto s = m.session();
             s.activeDevices = 2;
             m.setSession(s);
         },
         false},
        {"tunnel down",
         [this](AppModel& m) {
             m.setSelectedRegion("eu-central-1");
             m.tunnel()->stopTunnel();
             ASSERT_TRUE(drive([&] { return tunnelState() == TunnelState::disconnected; }));
         },
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown then SetUp gives each case a fresh fixture and model, as if it were a separate
        // test.
        TearDown();
        SetUp();
        connectInOregon();
        c.arrange(*model);
        backend->script("POST", "/session/*/switch", CannedReply::message(500, QStringLiteral("Internal error.")));
        run(model->selectLocation());
        EXPECT_EQ(count("POST", "/session/" + sourceSessionId + "/switch"), c.starts ? 1 : 0);
        EXPECT_EQ(stages.empty(), !c.starts);
        EXPECT_EQ(model->message().has_value(), c.starts);
    }
}

// An empty message accepts any text, and cancelled means exactly one DELETE of the staged switch
// was sent. Only two cases skip the follow-up switch: the manifest without the feature and the
// session turned off.
TEST_F(LocationSwitchFlow, AFailureBeforeTheMoveCancelsTheStagedSwitchAndLeavesTheTunnelOnTheSource) {
    struct Case {
        const char* name;
        std::function<void(LocationSwitchFlow&)> arrange;                        // before the switch
        std::function<void(LocationSwitchFlow&, const std::string& id)> staged;  // once it is staged
        std::string message;
        bool cancelled;  // a DELETE "switch/{id}" was sent
        bool switchesAgain;
    };
    // Used for cases that fail before a switch is staged, so there is nothing to do once staged.
    auto none = [](LocationSwitchFlow&, const std::string&) {};
    std::vector<Case> cases = {
        {"source credentials not ready",
         [](LocationSwitchFlow& t) {
             t.backend->script("GET", "/session/*/credentials",
                               CannedReply::message(409, QStringLiteral("The server is not ready yet.")));
         },
         none, "Try switching again shortly.", false, true},
        {"setup without switching",
         [](LocationSwitchFlow& t) {
             t.backend->script("POST", "/session/*/switch", CannedReply::message(404, QStringLiteral("Not Found")));
         },
         none, "Update your VPN setup to switch locations.", false, true},
        {"backend without the feature",
         [](LocationSwitchFlow& t) {
             t.installation().setBackendManifest(json::parse(R"({"schemaVersion":1,"version":"1.4.0",
                 "protocolVersion":1,"dataSchemaVersion":1,"runtimeVersion":"python3.12","features":[],
                 "architecture":"arm64"})"));
         },
         none, "Update your backend to switch locations.", false, false},
        {"switch refused",
         [](LocationSwitchFlow& t) {
             t.backend->script("POST", "/session/*/switch",
                               CannedReply::message(409, QStringLiteral("A location switch is already running.")));
         },
         none, "A location switch is already running.", false, true},
        {"reply without a switch",
         [](LocationSwitchFlow& t) {
             t.backend->script(
                 "POST", "/session/*/switch",
                 CannedReply::json(200, QByteArray::fromStdString(t.installation().sessionFor(t.keyId).dump())));
         },
         none, "Couldn’t prepare this location.", false, true},
        {"malformed reply",
         [](LocationSwitchFlow& t) {
             t.backend->script("POST", "/session/*/switch", CannedReply::json(200, R"({"sessionId":7})"));
         },
         none, "", false, true},
        {"backend gives the switch up", [](LocationSwitchFlow&) {},
         [](LocationSwitchFlow& t, const std::string&) {
             t.installation().setSwitchFailed(QStringLiteral("No capacity."));
         },
         "Couldn’t switch. Your connection is unchanged.", true, true},
        {"session ended under the switch", [](LocationSwitchFlow&) {},
         [](LocationSwitchFlow& t, const std::string&) {
             t.installation().editSession([](fakes::FakeInstallation::Session& s) { s.desired = "off"; });
         },
         "The location switch ended. Try again.", true, false},
        {"switch taken over by another device", [](LocationSwitchFlow&) {},
         [](LocationSwitchFlow& t, const std::string&) {
             t.installation().editSession(
                 [](fakes::FakeInstallation::Session& s) { s.locationSwitch->initiator = "another device"; });
         },
         "The location switch ended. Try again.", true, true},
        {"target credentials fail their checks", [](LocationSwitchFlow&) {},
         [](LocationSwitchFlow& t, const std::string& id) {
             t.backend->script("GET", "/switch/*/credentials", CannedReply::json(200, t.foreignCredentials(id)));
             t.installation().setSwitchReady(QStringLiteral("198.51.100.8"));
         },
         "Session expired. Reconnect.", true, true},
        {"target credentials fail", [](LocationSwitchFlow&) {},
         [](LocationSwitchFlow& t, const std::string&) {
             t.backend->script("GET", "/switch/*/credentials",
                               CannedReply::message(500, QStringLiteral("Credentials are unavailable.")));
             t.installation().setSwitchReady(QStringLiteral("198.51.100.8"));
         },
         "", true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        connectInOregon();
        c.arrange(*this);
        auto switching = startSwitch();
        const auto id = stagedSwitchId();
        // A failure before staging leaves the id empty, so the staged step is skipped and the
        // DELETE count below is checked against a path no request uses.
        if (!id.empty()) c.staged(*this, id);
        ASSERT_TRUE(drive([&] { return switching->finished(); }));
        if (c.message.empty()) {
            EXPECT_TRUE(model->message().has_value());
        } else {
            EXPECT_EQ(model->message(), c.message);
        }
        EXPECT_EQ(model->messageIsSuccess(), false);
        EXPECT_EQ(count("DELETE", "/switch/" + id), c.cancelled ? 1 : 0);
        if (c.cancelled) {
            // A sent cancel must also leave the backend session with no switch.
            EXPECT_FALSE(backendSession().locationSwitch);
        }
        expectEnded();
        EXPECT_EQ(stages.back(), "-");
        // The stages never reached connecting, so the tunnel was never moved off the source.
        EXPECT_TRUE(std::find(stages.begin(), stages.end(), "connecting") == stages.end());
        // The choice stays for another try.
        EXPECT_TRUE(model->hasPendingLocationSelection());
        EXPECT_EQ(model->selectedRegion(), "eu-central-1");
        EXPECT_EQ(tunnelState(), TunnelState::connected);
        EXPECT_EQ(activeSessionID(), sourceSessionId);
        EXPECT_EQ(storedCredentialsSession(), sourceSessionId);
        if (c.switchesAgain) expectSwitchesAgain();
    }
}

TEST_F(LocationSwitchFlow, ATunnelThatDropsWhileTheTargetPreparesEndsTheSwitch) {
    connectInOregon();
    installation().setLiveStatusAvailable(false);  // polls every 2 s
    auto switching = startSwitch();
    const auto id = stagedSwitchId();
    // The tunnel is stopped while the target is still preparing. The engine must notice this and
    // answer with one cancel of the staged switch.
    model->tunnel()->stopTunnel();
    ASSERT_TRUE(drive([&] { return switching->finished(); }));
    EXPECT_EQ(model->message(), "Your connection changed. Try again.");
    EXPECT_EQ(count("DELETE", "/switch/" + id), 1);
    expectEnded();
}

TEST_F(LocationSwitchFlow, TheWaitForTheTargetEndsAfter960SecondsWithoutLiveStatus) {
    connectInOregon();
    installation().setLiveStatusAvailable(false);
    // Elapsed time is read from the fake clock's continuous time, which the drive loop advances.
    auto began = scheduler.clock().continuous();
    auto switching = startSwitch();
    const auto id = stagedSwitchId();
    // Reads are counted from after staging, so the session reads made while connecting in Oregon
    // are not part of the 480.
    const auto reads = count("GET", "/session");
    ASSERT_TRUE(drive([&] { return switching->finished(); }, 120));
    EXPECT_EQ(model->message(), "This location took too long. Try again.");
    // 480 reads 2 s apart: the first cycle at 960 s gives up.
    EXPECT_EQ(count("GET", "/session") - reads, 480);
    EXPECT_EQ(scheduler.clock().continuous() - began, 960s);
    EXPECT_EQ(count("DELETE", "/switch/" + id), 1);
    expectEnded();
    EXPECT_EQ(activeSessionID(), sourceSessionId);
}

// Live status stays available here, so updates arrive pushed instead of polled. The count of
// updates, not the clock, ends the wait before 960 s.
TEST_F(LocationSwitchFlow, TheWaitForTheTargetEndsAfter480PushedUpdates) {
    connectInOregon();
    auto began = scheduler.clock().continuous();
    auto switching = startSwitch();
    const auto id = stagedSwitchId();
    int snapshots = 0;
    QObject::connect(model.get(), &AppModel::sessionChanged, [&] { ++snapshots; });
    // Every loop turn pushes one more snapshot of the still-preparing switch.
    ASSERT_TRUE(drive(
        [&] {
            if (switching->finished()) return true;
            // Updates are pushed only once the model has a live subscription open.
            if (backend->liveSubscriberCount() > 0)
                installation().editSession([](fakes::FakeInstallation::Session&) {});
            return false;
        },
        120));
    EXPECT_EQ(model->message(), "This location took too long. Try again.");
    EXPECT_LT(scheduler.clock().continuous() - began, 960s);
    EXPECT_GE(snapshots, 479);  // the polls that returned before the 480th
    EXPECT_EQ(count("DELETE", "/switch/" + id), 1);
    expectEnded();
}

// A body holding only serverState and a snapshot set back to revision 1 are scripted for the
// session reads. The wait must pass over them and still finish once the target is ready.
TEST_F(LocationSwitchFlow, MalformedAndStaleSnapshotsDoNotDerailTheWait) {
    connectInOregon();
    installation().setLiveStatusAvailable(false);
    std::vector<std::int64_t> revisions;
    QObject::connect(model.get(), &AppModel::sessionChanged,
                     [&] { revisions.push_back(model->session().revision.value_or(0)); });
    auto switching = startSwitch();
    stagedSwitchId();
    auto stale = installation().sessionFor(keyId);
    stale["revision"] = 1;
    backend->script("GET", "/session", CannedReply::json(200, R"({"serverState":"ready"})"), 2);
    backend->script("GET", "/session", CannedReply::json(200, QByteArray::fromStdString(stale.dump())), 2);
    // Five reads are awaited before the target is made ready, so the scripted replies are read
    // while the switch is still waiting.
    ASSERT_TRUE(drive([&] { return count("GET", "/session") >= 5; }));
    installation().setSwitchReady(QStringLiteral("198.51.100.8"));
    ASSERT_TRUE(drive([&] { return switching->finished(); }));
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(activeSessionID(), model->switchID());
    // Non-decreasing revisions show that no stale snapshot was applied after a newer one.
    EXPECT_TRUE(std::is_sorted(revisions.begin(), revisions.end()));
}

TEST_F(LocationSwitchFlow, ALostSwitchReplyIsFoundInTheSessionAndTheSwitchGoesOn) {
    connectInOregon();
    // Auto-advance makes the target ready without a test step, so only the lost reply stands in
    // the way.
    installation().setAutoAdvance(true);
    auto lost = CannedReply::drop();
    // ProcessThenDrop lets the backend carry out the switch request but drops its reply, so the
    // client never sees the id in an answer.
    lost.action = CannedReply::Action::ProcessThenDrop;
    backend->script("POST", "/session/*/switch", lost, -1);
    auto switching = startSwitch();
    ASSERT_TRUE(drive([&] { return switching->finished(); }));
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(model->session().region, "eu-central-1");
    EXPECT_EQ(activeSessionID(), model->switchID());
    // Because the switch was found in the session, no cancel was needed.
    EXPECT_EQ(count("DELETE", "/switch/" + model->switchID().value_or("")), 0);
}

// The cases cancel a staged switch, cancel one whose cancel request fails, and cancel while the
// switch request is held so the id is not yet known.
TEST_F(LocationSwitchFlow, CancellingWhilePreparingEndsTheSwitchAtOnce) {
    struct Case {
        const char* name;
        bool holdSwitchRequest;
        bool backendFails;
        std::string message;
    };
    std::vector<Case> cases = {
        {"switch staged", false, false, "Switch cancelled."},
        {"backend unreachable", false, true, "Cancellation pending."},
        {"switch request still out", true, false, "Switch cancelled."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        connectInOregon();
        if (c.holdSwitchRequest) backend->script("POST", "/session/*/switch", CannedReply::hold());
        if (c.backendFails)
            backend->script("DELETE", "/switch/*", CannedReply::message(500, QStringLiteral("Internal error.")));
        auto switching = startSwitch();
        if (c.holdSwitchRequest)
            ASSERT_TRUE(drive([&] { return backend->heldCount() == 1; }));
        else
            stagedSwitchId();
        const auto known = model->switchID();

        // Watched holds the cancellation so it can keep running while the checks below look at the
        // state it left right away.
        Watched<void> cancelling(model->cancelLocationSwitch());
        // The local switch ends before the backend answers.
        expectEnded();
        EXPECT_EQ(model->switchID(), std::nullopt);
        EXPECT_EQ(model->message(), "Switch cancelled.");
        ASSERT_TRUE(drive([&] { return cancelling.finished(); }));
        // With the request held, no id is known, so no cancel can go out. Once the reply is
        // released, the engine learns the id and sends the DELETE itself.
        if (c.holdSwitchRequest) {
            EXPECT_EQ(cancelRequests(), 0);
            backend->releaseHeld();
        }
        ASSERT_TRUE(drive([&] { return switching->finished(); }));
        // The final message differs only when the cancel request failed.
        EXPECT_EQ(model->message(), c.message);
        EXPECT_FALSE(model->messageIsSuccess());
        // One cancel request, by the cancellation or by the engine once it learnt the id.
        const auto id = known.value_or(backendSession().lastSwitchId.value_or(""));
        EXPECT_EQ(count("DELETE", "/switch/" + id), 1);
        // The backend keeps its switch only when the cancel request failed.
        EXPECT_EQ(backendSession().locationSwitch.has_value(), c.backendFails);
        expectEnded();
        EXPECT_EQ(activeSessionID(), sourceSessionId);
        EXPECT_EQ(tunnelState(), TunnelState::connected);
    }
}

TEST_F(LocationSwitchFlow, CancellingAfterTheTunnelMovedDoesNothing) {
    connectInOregon();
    // Holding the commit keeps the switch in confirming, after the tunnel has already moved to the
    // target.
    backend->script("POST", "/switch/*/commit", CannedReply::hold());
    auto switching = startSwitch();
    stagedSwitchId();
    installation().setSwitchReady(QStringLiteral("198.51.100.8"));
    ASSERT_TRUE(drive([&] { return backend->heldCount() == 1; }));
    EXPECT_EQ(model->switchStage(), AppModel::SwitchStage::confirming);
    // Cancelling at this point changes nothing and sends no request; the held commit then
    // completes the switch.
    run(model->cancelLocationSwitch());
    EXPECT_EQ(model->switchStage(), AppModel::SwitchStage::confirming);
    EXPECT_EQ(cancelRequests(), 0);
    backend->releaseHeld();
    ASSERT_TRUE(drive([&] { return switching->finished(); }));
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(activeSessionID(), model->switchID());
}

// A disconnect while preparing ends the switch with no message, no cancel request and no read of
// the target's credentials. It also clears the stored credentials.
TEST_F(LocationSwitchFlow, ADisconnectSupersedesTheSwitchWithoutAnotherRequest) {
    connectInOregon();
    auto switching = startSwitch();
    const auto id = stagedSwitchId();
    run(model->disconnect());
    ASSERT_TRUE(drive([&] { return switching->finished(); }));
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(count("DELETE", "/switch/" + id), 0);
    EXPECT_EQ(count("GET", "/switch/" + id + "/credentials"), 0);
    expectEnded();
    EXPECT_EQ(tunnelState(), TunnelState::disconnected);
    EXPECT_EQ(storedCredentialsSession(), std::nullopt);
}

}  // namespace
}  // namespace kelvo::switchtest
