// The user operations (prepare, repair, resume, cancel, check, sign in again) and updates that
// the backend applies itself.
#include <gtest/gtest.h>

#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"
#include "tests/KelvoMac/updater/UpdaterFixture.h"
#include "tests/fakes/FakeCloudFormationChangeSets.h"
#include "tests/fakes/FakeDynamoDB.h"

namespace kelvo::updatertest {
namespace {

using ::testing::ElementsAre;

// Builds a backend status report for update "upd-1". The version defaults to the fixture's target
// 1.3.0 and the error to none.
ServerUpdateStatus report(const char* phase, std::optional<std::string> version = "1.3.0",
                          std::optional<std::string> error = std::nullopt) {
    return ServerUpdateStatus{"upd-1", std::move(version), phase, std::move(error)};
}

class OperationsTest : public UpdaterFixture {
protected:
    // Queued replies answer remote calls in order, one per call.
    void reply(ServerUpdateStatus answer) {
        remoteReplies.push_back([answer] { return answer; });
    }
    // A queued failure throws KelvoError when its turn comes, as a failed request would.
    void replyFailure(std::string message) {
        remoteReplies.push_back([message]() -> ServerUpdateStatus { throw KelvoError(message); });
    }
    // Having both features makes prepare ask the backend to apply the update instead of signing in
    // to AWS.
    BackendManifest selfUpdating(const std::string& version = "1.2.0") {
        return manifest(version, {"backend-updates", "paired-device-updates"});
    }
    // Sets the session's backend to the given version.
    void backendVersion(const std::string& version) {
        status = [this, version] {
            ServerSession s = ServerSession::off();
            s.backend = manifest(version);
            return s;
        };
    }
    // Writes a record directly into storage as its JSON text, bypassing the updater.
    void storeRecord(BackendUpdateRecord record) {
        const auto text = json::write(record.toJson());
        storage = Bytes(text.begin(), text.end());
    }
    // A local, not remote, record for the fixture's installation and target, placed in the given
    // phase.
    BackendUpdateRecord localRecordIn(const char* phase) {
        auto record = BackendUpdateRecord::make(configuration(), target());
        record.phase = phase;
        return record;
    }
};

// The POST is answered and then followed by four GETs until "complete". There is one 3-second wait
// between consecutive GETs, so three in all. The stored phases show "remote-start" before the POST
// and "remote" after it, then each reported phase prefixed with "remote-". A completed update with
// the new version in the session removes the record without any sign-in or AWS call.
TEST_F(OperationsTest, ABackendThatUpdatesItselfIsAskedAndFollowedToCompletion) {
    reply(report("accepted"));  // the POST's answer is not examined
    reply(report("create"));
    reply(report("execute"));
    reply(report("verify"));
    reply(report("complete"));
    backendVersion("1.3.0");
    auto updater = launch();
    std::vector<std::string> messages;
    QObject::connect(updater.get(), &BackendUpdater::messageChanged, [&] { messages.push_back(updater->message()); });
    runNow(updater->prepare(configuration(), selfUpdating()));
    EXPECT_EQ(updater->error(), std::nullopt);
    EXPECT_EQ(updater->record(), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(updater->message(), "You’re up to date.");
    EXPECT_THAT(messages, ElementsAre("Preparing your update…", "Updating your VPN…", "You’re up to date."));
    EXPECT_THAT(remoteCalls, ElementsAre("POST 1.3.0", "GET", "GET", "GET", "GET"));
    EXPECT_THAT(storedPhases(), ElementsAre("remote-start", "remote", "remote-create", "remote-execute",
                                            "remote-verify", "remote-complete"));
    EXPECT_THAT(waits, ElementsAre(3, 3, 3));
    EXPECT_EQ(signIns, 0);
    EXPECT_TRUE(account.calls().empty());
    EXPECT_EQ(writes.front()["remote"], true);
}

// Each case feeds one report after the accepted POST and sets the version the session reports. A
// "complete" report counts only once the session shows the new version or has no manifest. An
// error or idle report keeps the record in the reported phase.
TEST_F(OperationsTest, ABackendAppliedUpdateStopsWithTheReportsOutcome) {
    struct Case {
        const char* name;
        std::vector<ServerUpdateStatus> reports;
        std::string sessionVersion;
        const char* error;  // none: ends without error
        const char* phase;  // the stored phase afterwards; none: record removed
        const char* message;
    };
    const std::vector<Case> cases = {
        {"complete, session still old",
         {report("complete")},
         "1.2.0",
         "The update is finishing. Try again shortly.",
         "remote-complete",
         "Updating your VPN…"},
        {"complete without version, no manifest",
         {report("complete", std::nullopt)},
         "",
         nullptr,
         nullptr,
         "You’re up to date."},
        {"cancelled", {report("cancelled")}, "1.2.0", nullptr, nullptr, "Update cancelled."},
        {"error while executing",
         {report("execute", "1.3.0", "The backend could not stop the server.")},
         "1.2.0",
         "The backend could not stop the server.",
         "remote-execute",
         "Updating your VPN…"},
        {"idle",
         {report("idle")},
         "1.2.0",
         "Couldn’t find the update. Try again.",
         "remote-idle",
         "Updating your VPN…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Queues, call log and storage are shared across iterations, so they are cleared so each
        // case starts with no record.
        remoteReplies.clear();
        remoteCalls.clear();
        storage.reset();
        reply(report("accepted"));
        for (const auto& r : c.reports) reply(r);
        // An empty sessionVersion stands for a session with no backend manifest at all.
        if (c.sessionVersion.empty())
            status = [] { return ServerSession::off(); };
        else
            backendVersion(c.sessionVersion);
        auto updater = launch();
        runNow(updater->prepare(configuration(), selfUpdating()));
        EXPECT_EQ(updater->error(), c.error ? std::optional<std::string>(c.error) : std::nullopt);
        EXPECT_EQ(stored() ? std::optional(stored()->phase) : std::nullopt,
                  c.phase ? std::optional<std::string>(c.phase) : std::nullopt);
        EXPECT_EQ(updater->message(), c.message);
    }
}

// When the POST itself fails, the record stays in "remote-start" and repair is offered. Resume
// repeats the POST before polling, which is why there are two POSTs.
TEST_F(OperationsTest, AFailedStartIsAskedAgainOnResume) {
    replyFailure("Couldn’t reach your VPN.");
    auto updater = launch();
    runNow(updater->prepare(configuration(), selfUpdating()));
    EXPECT_EQ(errorText(*updater), "Couldn’t reach your VPN.");
    EXPECT_EQ(stored()->phase, "remote-start");
    EXPECT_TRUE(updater->canRepair());

    reply(report("accepted"));
    reply(report("cancelled"));
    runNow(updater->resume());
    EXPECT_THAT(remoteCalls, ElementsAre("POST 1.3.0", "POST 1.3.0", "GET"));
    EXPECT_EQ(updater->record(), std::nullopt);
}

// Each refusal happens before anything is stored and leaves the updater idle.
TEST_F(OperationsTest, PrepareOffersOnlyAReleaseThatFitsTheInstalledBackend) {
    struct Case {
        const char* name;
        std::optional<BackendManifest> manifest;
        const char* error;
    };
    auto schema2 = manifest();
    schema2.schemaVersion = 2;
    const std::vector<Case> cases = {
        {"already on the release", manifest("1.3.0"), "No supported update is included in this app."},
        {"no manifest, no bootstrap release", std::nullopt, "No supported update is included in this app."},
        {"schema version 2", schema2, "This installation needs a different update."},
        {"without backend-updates", manifest("1.2.0", {}), "This installation needs a different update."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto updater = launch();
        runNow(updater->prepare(configuration(), c.manifest));
        EXPECT_EQ(errorText(*updater), c.error);
        EXPECT_EQ(updater->record(), std::nullopt);
        EXPECT_EQ(storage, std::nullopt);
        EXPECT_FALSE(updater->busy());
    }
    // Without a policy there is no target at all, giving the same refusal as having nothing newer.
    policy.reset();
    auto updater = launch();
    runNow(updater->prepare(configuration(), manifest()));
    EXPECT_EQ(errorText(*updater), "No supported update is included in this app.");
}

// A recorded update takes precedence over the current policy. Prepare continues the "failed"
// record and shows its rollback message even with no target offered.
TEST_F(OperationsTest, PrepareContinuesTheRecordedUpdateOfTheSameInstallationOnly) {
    storeRecord(localRecordIn("failed"));
    policy.reset();  // no longer offered: the recorded update continues anyway
    auto updater = launch();
    runNow(updater->prepare(configuration(), manifest()));
    EXPECT_EQ(errorText(*updater),
              "AWS rolled back this update. Cancel to release maintenance mode after reviewing the failure.");

    // Another installation id must not take over the stored record. The configuration and phase
    // stay as they were.
    auto other = configuration();
    other.installationId = std::string(32, 'f');
    const auto before = updater->record();
    runNow(updater->prepare(other, manifest()));
    EXPECT_EQ(errorText(*updater), "Resume the update for the original installation first.");
    EXPECT_EQ(updater->record()->configuration, configuration());
    EXPECT_EQ(updater->record()->phase, "failed");
}

// For phases from execute onward, local or remote, cancel changes nothing. The record, the earlier
// error and the empty message stay, and nothing is called or signed in.
TEST_F(OperationsTest, CancelDoesNothingOnceTheUpdateIsCommitted) {
    for (const char* phase : {"execute", "verify", "finish", "remote-execute", "remote-verify"}) {
        SCOPED_TRACE(phase);
        auto record = localRecordIn(phase);
        if (std::string(phase).starts_with("remote")) record.remote = true;
        storeRecord(record);
        auto updater = launch();
        updater->setError("Earlier failure.");
        runNow(updater->cancel());
        EXPECT_EQ(updater->record(), record);
        EXPECT_EQ(errorText(*updater), "Earlier failure.");
        EXPECT_EQ(updater->message(), "");
        EXPECT_TRUE(remoteCalls.empty());
        EXPECT_EQ(signIns, 0);
    }
}

// Each case lets prepare run until it stops in one phase, then cancels. Cleanup depends on the
// phase. A change set that was created but not executed is deleted before the lock is read and
// removed. The other phases only release the lock.
TEST_F(OperationsTest, CancelCleansUpWhatEachPhaseLeft) {
    // Runs an update until it stops in the given phase, then cancels it.
    struct Case {
        const char* phase;
        std::function<void(UpdaterFixture&)> stopThere;
        std::vector<std::string> cleanup;  // AWS calls of the cancellation
    };
    const std::vector<Case> cases = {
        {"creating",
         [](UpdaterFixture& t) {
             fakes::FakeCloudFormationChangeSets::scriptChangeSet(t.account, Json::array(), 0, "FAILED");
         },
         {"cloudformation:DeleteChangeSet", "dynamodb:GetItem", "dynamodb:DeleteItem"}},
        {"review",
         [](UpdaterFixture& t) {
             // A delivery that expires ten seconds after the clock makes the run stop in review.
             t.delivery = [&t] {
                 return BackendUpdateDelivery{UpdaterFixture::templateText(), UpdaterFixture::releaseURL,
                                              t.clock.now() + 10};
             };
         },
         {"cloudformation:DeleteChangeSet", "dynamodb:GetItem", "dynamodb:DeleteItem"}},
        {"failed",
         [](UpdaterFixture& t) {
             // A stack update that rolls back completely leaves the record in "failed".
             fakes::FakeCloudFormationChangeSets::scriptStackUpdate(t.account, "UPDATE_ROLLBACK_COMPLETE",
                                                                    Json::object());
         },
         {"dynamodb:GetItem", "dynamodb:DeleteItem"}},
        {"prepare",
         [](UpdaterFixture& t) {
             // A delivery that throws stops the update before it leaves "prepare".
             t.delivery = []() -> BackendUpdateDelivery { throw KelvoError("The update package failed."); };
         },
         {"dynamodb:GetItem", "dynamodb:DeleteItem"}},
    };
    // Snapshots of the CloudFormation state and the working delivery, restored at the start of
    // each case.
    const Json cloudFormation = account.state("cloudformation");
    const auto verifiedDelivery = delivery;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        account.state("cloudformation") = cloudFormation;
        delivery = verifiedDelivery;
        // Any change set and lock left by the previous case are cleared, so the lock assertion
        // below sees only this run's lock.
        account.state("cloudformation")["changeSets"] = Json::object();
        account.state("dynamodb")["tables"][table].erase("UPDATE_LOCK");
        c.stopThere(*this);
        auto updater = launch();
        runNow(updater->prepare(configuration(), manifest()));
        ASSERT_EQ(stored()->phase, c.phase);
        ASSERT_FALSE(lockItem("UPDATE_LOCK").is_null());
        // Clearing calls and revocations here leaves only the cancellation's own requests for the
        // comparison with cleanup.
        account.clearCalls();
        revoked.clear();

        runNow(updater->cancel());
        EXPECT_EQ(updater->error(), std::nullopt);
        EXPECT_EQ(updater->record(), std::nullopt);
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_EQ(updater->message(), "Update cancelled.");
        EXPECT_EQ(awsCalls(), c.cleanup);
        EXPECT_TRUE(lockItem("UPDATE_LOCK").is_null());
        // An executed change set stays in CloudFormation's history; an unexecuted one is deleted.
        if (c.cleanup.front() == "cloudformation:DeleteChangeSet") {
            EXPECT_TRUE(account.state("cloudformation")["changeSets"].empty());
        }
        EXPECT_EQ(revoked.size(), 1u);
    }
}

// A record still in "prepare" has no scope yet, so cancel sends no AWS request. It only revokes
// the grant from its sign-in, refresh-1.
TEST_F(OperationsTest, CancelOfARecordWithoutScopeOnlySignsOut) {
    storeRecord(localRecordIn("prepare"));
    auto updater = launch();
    runNow(updater->cancel());
    EXPECT_EQ(updater->record(), std::nullopt);
    EXPECT_TRUE(awsCalls().empty());
    EXPECT_THAT(revoked, ElementsAre("refresh-1"));
}

// When revocation fails, the error is shown and the record is kept together with its grant. The
// updater is no longer busy, so cancel can be repeated.
TEST_F(OperationsTest, AFailedCancellationKeepsTheRecordAndARepeatFinishesIt) {
    storeRecord(localRecordIn("prepare"));
    revokeFailure = "Couldn’t finish AWS sign-out. Resume to retry.";
    auto updater = launch();
    runNow(updater->cancel());
    EXPECT_EQ(errorText(*updater), "Couldn’t finish AWS sign-out. Resume to retry.");
    ASSERT_TRUE(stored());
    EXPECT_TRUE(stored()->grant);
    EXPECT_FALSE(updater->busy());

    // The repeat reuses the grant kept from the first attempt, so the sign-in count stays at one.
    revokeFailure.reset();
    runNow(updater->cancel());
    EXPECT_EQ(updater->record(), std::nullopt);
    EXPECT_EQ(signIns, 1);  // the stored sign-in was reused and then revoked
}

// A remote record is cancelled by a DELETE to the backend. If that request fails, the record
// remains. On a repeat, any answer to the DELETE ends the update and removes the record.
TEST_F(OperationsTest, CancelOfABackendAppliedUpdateAsksTheBackend) {
    auto record = BackendUpdateRecord::make(configuration(), target());
    record.remote = true;
    record.phase = "remote-create";
    storeRecord(record);
    replyFailure("Couldn’t reach your VPN.");
    auto updater = launch();
    runNow(updater->cancel());
    EXPECT_EQ(errorText(*updater), "Couldn’t reach your VPN.");
    EXPECT_TRUE(stored());

    reply(report("idle"));  // whatever the backend answers
    runNow(updater->cancel());
    EXPECT_THAT(remoteCalls, ElementsAre("DELETE", "DELETE"));
    EXPECT_EQ(updater->record(), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(updater->message(), "Update cancelled.");
}

// After the backend reports an error in "remote-execute", cancel no longer applies. Repair then
// runs a local update through AWS to completion, ending with an updated stack and no record. The
// first stored phase still comes from the original remote run.
TEST_F(OperationsTest, RepairReplacesAFailedBackendAppliedUpdateWithALocalOne) {
    reply(report("accepted"));
    reply(report("execute", "1.3.0", "The backend could not apply the release."));
    auto updater = launch();
    runNow(updater->prepare(configuration(), selfUpdating()));
    ASSERT_EQ(stored()->phase, "remote-execute");
    EXPECT_TRUE(updater->canRepair());
    runNow(updater->cancel());  // not cancellable any more
    EXPECT_EQ(stored()->phase, "remote-execute");

    runNow(updater->repair(configuration(), selfUpdating()));
    EXPECT_EQ(updater->error(), std::nullopt);
    EXPECT_EQ(updater->record(), std::nullopt);
    EXPECT_EQ(updater->message(), "Update complete. Your devices remain paired.");
    EXPECT_EQ(storedPhases().front(), "remote-start");
    EXPECT_EQ(stack()["StackStatus"], "UPDATE_COMPLETE");
}

// Repair is offered only while there is an error and no local record. With a local record it is
// refused silently: the phase stays and no sign-in happens.
TEST_F(OperationsTest, RepairIsOfferedOnlyAfterAFailureWithoutALocalUpdate) {
    auto updater = launch();
    EXPECT_FALSE(updater->canRepair());  // no error
    updater->setError("Couldn’t check update status.");
    EXPECT_TRUE(updater->canRepair());
    storeRecord(localRecordIn("creating"));
    auto withLocal = launch();
    withLocal->setError("Failed.");
    EXPECT_FALSE(withLocal->canRepair());
    runNow(withLocal->repair(configuration(), manifest()));
    EXPECT_EQ(withLocal->record()->phase, "creating");
    EXPECT_EQ(signIns, 0);
}

// A target that requires rebuilding the server makes repair refuse, whether or not a manifest is
// given. The stored record stays unchanged.
TEST_F(OperationsTest, RepairRefusesAReleaseThatRebuildsTheServer) {
    const std::string refusal =
        "This app does not include a repair that preserves your server. Install the latest app or contact support.";
    auto record = BackendUpdateRecord::make(configuration(), target());
    record.remote = true;
    record.phase = "remote-execute";
    storeRecord(record);
    policy->target->requiresServerRebuild = true;
    auto updater = launch();
    updater->setError("Failed.");
    runNow(updater->repair(configuration(), selfUpdating()));
    EXPECT_EQ(errorText(*updater), refusal);
    EXPECT_EQ(updater->record(), record);

    runNow(updater->repair(configuration(), std::nullopt));
    EXPECT_EQ(errorText(*updater), refusal);
}

// The backend reports an update to 1.2.5, a release the app knows only as a repair target. Check
// writes a remote record for that target, follows it to completion, clears the earlier error and
// removes the record.
TEST_F(OperationsTest, CheckAdoptsAnUpdateTheBackendIsApplying) {
    auto repairTarget = target();
    repairTarget.version = "1.2.5";
    policy->repairTargets = std::vector<BackendUpdateTarget>{repairTarget};
    reply(report("execute", "1.2.5"));
    reply(report("complete", "1.2.5"));
    backendVersion("1.2.5");
    auto updater = launch();
    updater->setError("Earlier failure.");
    runNow(updater->check(configuration(), selfUpdating()));
    EXPECT_EQ(updater->error(), std::nullopt);
    EXPECT_THAT(remoteCalls, ElementsAre("GET", "GET"));
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front()["phase"], "remote");
    EXPECT_EQ(writes.front()["target"]["version"], "1.2.5");
    EXPECT_EQ(updater->record(), std::nullopt);
}

// A backend that reports no active update needs a single GET. It leaves no record, and the earlier
// error is cleared.
TEST_F(OperationsTest, CheckWithoutAnUpdateInProgressCreatesNothing) {
    for (const char* phase : {"idle", "complete", "cancelled"}) {
        SCOPED_TRACE(phase);
        remoteCalls.clear();
        reply(report(phase));
        auto updater = launch();
        updater->setError("Earlier failure.");
        runNow(updater->check(configuration(), selfUpdating()));
        EXPECT_EQ(updater->error(), std::nullopt);
        EXPECT_FALSE(updater->busy());
        EXPECT_EQ(updater->record(), std::nullopt);
        EXPECT_EQ(remoteCalls.size(), 1u);
    }
    // A release this application does not carry.
    reply(report("execute", "9.0.0"));
    auto updater = launch();
    runNow(updater->check(configuration(), selfUpdating()));
    EXPECT_EQ(errorText(*updater), "Install the app version that includes this update to follow its progress.");
    EXPECT_EQ(updater->record(), std::nullopt);

    // Nothing at all while a record exists or the backend does not update itself.
    remoteCalls.clear();
    runNow(updater->check(configuration(), manifest()));
    storeRecord(localRecordIn("prepare"));
    runNow(launch()->check(configuration(), selfUpdating()));
    EXPECT_TRUE(remoteCalls.empty());
}

// The hook runs during the first pause between polls, while prepare is still running. Every other
// operation returns without effect, and repair and sign-in again stay unavailable even after
// setError.
TEST_F(OperationsTest, OperationsDoNothingWhileAnotherRuns) {
    reply(report("accepted"));
    reply(report("execute"));
    auto updater = launch();
    // The first poll's pause holds the operation; every other operation returns at once.
    onWait = [&] {
        onWait = nullptr;
        EXPECT_TRUE(updater->busy());
        runNow(updater->resume());
        runNow(updater->cancel());
        runNow(updater->prepare(configuration(), selfUpdating()));
        runNow(updater->check(configuration(), selfUpdating()));
        updater->setError("x");
        EXPECT_FALSE(updater->canRepair());
        EXPECT_FALSE(updater->canSignInAgain());
        // Throwing Quit from the wait ends the held prepare, so only the POST and one GET were
        // sent.
        throw Quit{};
    };
    runNow(updater->prepare(configuration(), selfUpdating()));
    EXPECT_THAT(remoteCalls, ElementsAre("POST 1.3.0", "GET"));
    EXPECT_FALSE(updater->busy());
}

// The token cancels the update during the second pause. The cancellation is stored as the error,
// and the record stays in the last reported phase.
TEST_F(OperationsTest, ACancelledFollowStoresTheCancellationAsTheError) {
    reply(report("accepted"));
    for (int i = 0; i < 5; ++i) reply(report("execute"));
    CancellationToken token;
    onWait = [&] {
        // The wait is recorded before the hook runs. The second pause follows the second report,
        // so no third GET is sent.
        if (waits.size() == 2) token.cancel();
    };
    auto updater = launch();
    runNow(updater->prepare(configuration(), selfUpdating(), token));
    EXPECT_EQ(errorText(*updater), "The operation was cancelled.");
    EXPECT_EQ(stored()->phase, "remote-execute");
    EXPECT_EQ(remoteCalls.size(), 3u);  // POST and two reports
}

}  // namespace
}  // namespace kelvo::updatertest
