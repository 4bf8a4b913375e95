// A local update from the policy's release to the verified stack, resumed after the application
// quits at any point; the failures of each phase and what they leave for the next run.
#include <gtest/gtest.h>

#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"
#include "tests/KelvoMac/updater/UpdaterFixture.h"
#include "tests/fakes/FakeCloudFormationChangeSets.h"
#include "tests/fakes/FakeDynamoDB.h"
#include "tests/fakes/FakeS3.h"

namespace kelvo::updatertest {
namespace {

using fakes::FakeCloudFormationChangeSets;
using ::testing::ElementsAre;

// Fixture for these update tests: deploy starts a fresh update, and expectFinished checks the
// clean end state through the fakes' recorded AWS calls, waits, storage writes and revoked
// sign-ins.
class UpdateRunTest : public UpdaterFixture {
protected:
    // Starts a new update of the installed 1.2.0 backend.
    void deploy(BackendUpdater& updater) { runNow(updater.prepare(configuration(), manifest())); }

    // What a finished update leaves: the new release deployed once, no lock, nothing stored.
    void expectFinished(const BackendUpdater& updater) {
        // A finished update clears both the in-memory error and the in-memory record.
        EXPECT_EQ(updater.error(), std::nullopt);
        EXPECT_EQ(updater.record(), std::nullopt);
        // Stored state is gone too, so a later launch has nothing to resume.
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_EQ(updater.message(), "Update complete. Your devices remain paired.");
        EXPECT_EQ(stack()["StackStatus"], "UPDATE_COMPLETE");
        // Both lock items are deleted on success, but the SESSION item stays.
        EXPECT_TRUE(lockItem("UPDATE_LOCK").is_null());
        EXPECT_TRUE(lockItem("OPERATION_LOCK").is_null());
        EXPECT_FALSE(lockItem("SESSION").is_null());
        // Counts only ExecuteChangeSet calls that did not carry a fault. For example, if an
        // injected quit faulted the first execute and the resumed run executed again, that is 2
        // calls minus 1 faulted, which equals 1. The update must succeed in executing exactly
        // once.
        EXPECT_EQ(
            account.calls("cloudformation", "ExecuteChangeSet").size() -
                std::count_if(account.calls().begin(), account.calls().end(),
                              [](const fakes::AWSCall& c) { return c.operation == "ExecuteChangeSet" && c.fault; }),
            1u);
        // Every sign-in the update stored was revoked.
        for (const auto& w : writes) {
            // Writes that are not objects, or that store no grant, are skipped. Every stored
            // grant's refresh value must appear among the revoked ones.
            if (w.is_object() && w.contains("grant")) {
                EXPECT_THAT(revoked, ::testing::Contains(w["grant"]["refresh"].get<std::string>()));
            }
        }
    }
};

// One uninterrupted run, checked against the exact phase order, AWS call order, waits, uploaded
// object, stored record and change-set parameters.
TEST_F(UpdateRunTest, ANewUpdateRunsFromThePoliciesReleaseToTheVerifiedStackInOneRun) {
    auto updater = launch();
    deploy(*updater);
    expectFinished(*updater);

    // The record is written once per phase, in this order, before the final cleanup.
    EXPECT_THAT(storedPhases(), ElementsAre("prepare", "creating", "execute", "verify", "finish"));
    // The sequence is compared exactly, so adding, dropping or reordering any request in the run
    // breaks this test. The three DescribeStacks after ExecuteChangeSet pair with the two 5-second
    // waits below.
    EXPECT_THAT(awsCalls(), ElementsAre("cloudformation:DescribeStacks", "cloudformation:GetTemplate",
                                        "cloudformation:DescribeStackResource", "dynamodb:TransactWriteItems",
                                        "s3:PutObject", "cloudformation:CreateChangeSet",
                                        "cloudformation:DescribeChangeSet", "cloudformation:DescribeChangeSet",
                                        "dynamodb:TransactWriteItems", "cloudformation:ExecuteChangeSet",
                                        "cloudformation:DescribeStacks", "cloudformation:DescribeStacks",
                                        "cloudformation:DescribeStacks", "dynamodb:GetItem", "dynamodb:DeleteItem"));
    EXPECT_THAT(waits, ElementsAre(5, 5));  // the stack stayed in progress for two descriptions

    // The uploaded template is the verified one, under the update's own key.
    const auto& first = writes.front();
    // The first storage write already carries the update's id, and the id names the upload key.
    const std::string id = first["id"];
    // 36 characters is the length of a hyphenated UUID string.
    EXPECT_EQ(id.size(), 36u);
    // The key is built from the id, so each update gets its own prefix and separate updates never
    // share an object.
    const auto object = fakes::FakeS3::object(account, bucket, "updates/" + id + "/installer.json");
    EXPECT_EQ(object["Body"], templateText());
    // AES256 is S3's server-side encryption with S3-managed keys.
    EXPECT_EQ(object["ServerSideEncryption"], "AES256");

    // The record as it was stored before execution: scope, package expiry, review and IAM resources.
    const auto executing =
        std::find_if(writes.begin(), writes.end(), [](const Json& w) { return w["phase"] == "execute"; });
    // ASSERT rather than EXPECT, so that a missing execute write stops the test before it
    // dereferences the end iterator.
    ASSERT_NE(executing, writes.end());
    const auto record = BackendUpdateRecord::fromJson(*executing);
    ASSERT_TRUE(record.scope);
    EXPECT_EQ(record.scope->stackID, stackId);
    EXPECT_EQ(record.scope->bucket, bucket);
    EXPECT_EQ(record.scope->installationName, "Home");
    EXPECT_EQ(record.scope->bootstrap, false);
    // The lock time is this run's start on the fixture clock. Later tests show it follows the
    // clock when a run resumes.
    EXPECT_EQ(record.scope->lockTime, 1'800'000'000);
    EXPECT_EQ(record.scope->releaseURL, releaseURL);
    EXPECT_EQ(record.scope->templateURL,
              "https://" + std::string(bucket) + ".s3.us-west-2.amazonaws.com/updates/" + id + "/installer.json");
    // The delivery expires 900 seconds after now, and the clock has not moved during this run, so
    // the stored expiry equals it.
    EXPECT_EQ(record.expiresAt, clock.now() + 900);
    // Each change is rendered as "Action: LogicalResourceId (ResourceType)".
    EXPECT_THAT(record.changes, ElementsAre("Modify: ControlFunction (AWS::Lambda::Function)"));
    // The permissions hold only the template's IAM resources, here the single role.
    ASSERT_TRUE(record.permissions);
    EXPECT_EQ(
        json::parse(*record.permissions),
        json::parse(R"({"ControlRole":{"Properties":{"RoleName":"BrindleVPNControl"},"Type":"AWS::IAM::Role"}})"));
    // Compared as parsed JSON above, so layout is checked separately here.
    EXPECT_NE(record.permissions->find('\n'), std::string::npos);  // pretty-printed

    // The change set carries the release's parameters and the uploaded template.
    const auto created = account.calls("cloudformation", "CreateChangeSet").front().params;
    EXPECT_EQ(created["TemplateURL"], record.scope->templateURL);
    // Parameter index 1 carries the release URL, so reordering the parameters would break this
    // check.
    EXPECT_EQ(created["Parameters"][1]["ParameterValue"], releaseURL);
}

// The application quits at one effect or AWS call of the update; a new launch resumes the stored
// record and finishes the same update exactly once.
class QuitTest : public UpdateRunTest, public ::testing::WithParamInterface<int> {};

// Every step of an undisturbed update is one of the quit points below.
constexpr int quitPoints = 40;

// Guards QuitTest: if an undisturbed update ever needed 40 or more steps, the later steps would
// have no quit point covering them.
TEST_F(UpdateRunTest, AnUndisturbedUpdateTakesFewerStepsThanTheQuitPoints) {
    auto updater = launch();
    deploy(*updater);
    expectFinished(*updater);
    EXPECT_LT(steps, quitPoints);
}

// The fixture stops the application after this many steps.
TEST_P(QuitTest, AnUpdateResumedAfterQuittingFinishesOnce) {
    quitAfter = GetParam();
    {
        // The updater is destroyed when this block ends, just as quitting the application would.
        auto updater = launch();
        deploy(*updater);
        // A quitAfter still set after deploy means the quit never fired, because the run finished
        // first; the case is skipped.
        if (quitAfter) GTEST_SKIP() << "the update finished in fewer steps";
        // Quitting inside CreateChangeSet is one of its failures, which the run ignores; the run
        // then stops at the describe of a change set that was never made.
        EXPECT_NE(updater->error(), std::nullopt);
    }
    // A fresh launch loads whatever record the quit left in storage.
    auto relaunched = launch();
    // With no loaded record, the quit came before the first write, so storage must be empty and
    // there is nothing to resume.
    if (!relaunched->record()) {
        // Quit before the first record was stored.
        EXPECT_EQ(storage, std::nullopt);
        return;
    }
    // Resuming from the stored phase must end in the same finished state as an undisturbed run,
    // including a single successful execute.
    runNow(relaunched->resume());
    expectFinished(*relaunched);
}

// Range excludes its end, so this yields quit points 1 through 40.
INSTANTIATE_TEST_SUITE_P(EveryStep, QuitTest, ::testing::Range(1, quitPoints + 1));

// One failure case: name becomes the test name's suffix, and arrange alters the fixture before the
// updater is launched.
struct PhaseFailure {
    const char* name;
    std::function<void(UpdaterFixture&)> arrange;
    const char* error;  // none: the JSON reader's own error
    const char* phase;  // the stored phase afterwards
};

class PhaseFailureTest : public UpdateRunTest, public ::testing::WithParamInterface<PhaseFailure> {};

// Every failure must leave an error, a stored record equal to the in-memory one, the updater idle,
// and the expected phase.
TEST_P(PhaseFailureTest, StopsWithItsSentenceAndKeepsItsPhase) {
    GetParam().arrange(*this);
    auto updater = launch();
    deploy(*updater);
    // A null error only checks that some error exists, because the text comes from the JSON
    // parser.
    if (GetParam().error) {
        EXPECT_EQ(errorText(*updater), GetParam().error);
    } else {
        EXPECT_NE(updater->error(), std::nullopt);
    }
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->phase, GetParam().phase);
    EXPECT_EQ(updater->record(), stored());
    EXPECT_FALSE(updater->busy());
    // ExecuteChangeSet must have been called exactly when the stored phase is "verify" or
    // "failed". Failures in earlier phases never reach execution.
    EXPECT_EQ(callCount("ExecuteChangeSet") > 0,
              std::string(GetParam().phase) == "verify" || std::string(GetParam().phase) == "failed");
}

// Builds a status whose backend manifest reports the given features, data schema and version, for
// the verification checks below.
ServerSession deployedBackend(UpdaterFixture& t, std::vector<std::string> features, std::int64_t dataSchema,
                              const std::string& version = "1.3.0") {
    // Starts from the off session so that only the backend manifest differs.
    ServerSession s = ServerSession::off();
    s.backend = BackendManifest{};
    s.backend->schemaVersion = 1;
    s.backend->version = version;
    s.backend->dataSchemaVersion = dataSchema;
    s.backend->features = std::move(features);
    (void)t;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Phases, PhaseFailureTest,
    ::testing::Values(
        PhaseFailure{"LockHeldByAnotherUpdate",
                     [](UpdaterFixture& f) {
                         // An UPDATE_LOCK held under another request id makes prepare fail with
                         // the generic AWS sentence.
                         fakes::FakeDynamoDB::putItem(
                             f.account, UpdaterFixture::table,
                             Json{{"pk", {{"S", "UPDATE_LOCK"}}}, {"requestID", {{"S", "other"}}}});
                     },
                     "AWS couldn’t finish this step. Try again.", "prepare"},
        PhaseFailure{"VPNInUse",
                     [](UpdaterFixture& f) {
                         // A SESSION item with desired "on" also stops the update in "prepare".
                         fakes::FakeDynamoDB::putItem(f.account, UpdaterFixture::table,
                                                      Json{{"pk", {{"S", "SESSION"}}}, {"desired", {{"S", "on"}}}});
                     },
                     "AWS couldn’t finish this step. Try again.", "prepare"},
        PhaseFailure{"PackageRefused",
                     [](UpdaterFixture& f) {
                         // The delivery throws, and its message becomes the updater's error text
                         // unchanged.
                         f.delivery = []() -> BackendUpdateDelivery {
                             throw KelvoError("The update package failed verification or expired. Prepare it again.");
                         };
                     },
                     "The update package failed verification or expired. Prepare it again.", "prepare"},
        PhaseFailure{"TemplateNotJSON",
                     [](UpdaterFixture& f) {
                         // The template text is not JSON, so the error comes from the parser while
                         // the phase stays "prepare".
                         f.delivery = [&f] {
                             return BackendUpdateDelivery{"{not json", UpdaterFixture::releaseURL, f.clock.now() + 900};
                         };
                     },
                     nullptr, "prepare"},
        PhaseFailure{"ChangeSetFailed",
                     [](UpdaterFixture& f) {
                         // The change set ends in FAILED. The count argument is the number of
                         // describes that report it still being created; a later test shows each
                         // is followed by a 3-second wait.
                         FakeCloudFormationChangeSets::scriptChangeSet(f.account, Json::array(), 1, "FAILED");
                     },
                     "AWS could not prepare this update. Cancel to release the maintenance lock.", "creating"},
        PhaseFailure{
            "ChangeSetRemovesAResource",
            [](UpdaterFixture& f) {
                // A change set with a Remove action is refused before execution, and the phase
                // stays "creating".
                FakeCloudFormationChangeSets::scriptChangeSet(
                    f.account, Json::array({Json{{"Type", "Resource"},
                                                 {"ResourceChange", Json{{"Action", "Remove"},
                                                                         {"LogicalResourceId", "Jobs"},
                                                                         {"ResourceType", "AWS::SQS::Queue"}}}}}));
            },
            "This update would remove or replace resources. It needs a separately reviewed migration.", "creating"},
        PhaseFailure{"DownloadValidForExactly300Seconds",
                     [](UpdaterFixture& f) {
                         // Exactly 300 seconds of validity fails the check in "review", so more
                         // than 300 seconds must remain there.
                         f.delivery = [&f] {
                             return BackendUpdateDelivery{UpdaterFixture::templateText(), UpdaterFixture::releaseURL,
                                                          f.clock.now() + 300};
                         };
                     },
                     "Download access expired. Cancel and prepare a new update.", "review"},
        PhaseFailure{
            "StackRolledBack",
            [](UpdaterFixture& f) {
                // A completed rollback moves the record to "failed".
                FakeCloudFormationChangeSets::scriptStackUpdate(f.account, "UPDATE_ROLLBACK_COMPLETE", Json::object());
            },
            "AWS rolled back the update. Cancel to release maintenance mode after reviewing the failure.", "failed"},
        PhaseFailure{
            "RollbackFailed",
            [](UpdaterFixture& f) {
                // A failed rollback keeps the phase at "verify", so Resume can retry once the
                // stack has been repaired.
                FakeCloudFormationChangeSets::scriptStackUpdate(f.account, "UPDATE_ROLLBACK_FAILED", Json::object());
            },
            "AWS needs attention. Repair the stack in AWS, then Resume. Maintenance mode remains enabled.", "verify"},
        PhaseFailure{"StackReplaced",
                     [](UpdaterFixture& f) {
                         // The stack id changes during a wait, and verification then reports a
                         // changed identity.
                         f.onWait = [&f] { f.stack()["StackId"] = std::string(UpdaterFixture::stackId) + "-new"; };
                     },
                     "The installation identity changed.", "verify"},
        PhaseFailure{"BackendWithoutUpdates",
                     [](UpdaterFixture& f) { f.status = [&f] { return deployedBackend(f, {}, 1); }; },
                     "Deployment finished but backend verification has not passed. Resume to retry.", "verify"},
        PhaseFailure{"BackendDataSchema2",
                     [](UpdaterFixture& f) { f.status = [&f] { return deployedBackend(f, {"backend-updates"}, 2); }; },
                     "Deployment finished but backend verification has not passed. Resume to retry.", "verify"},
        PhaseFailure{
            "BackendOtherVersion",
            [](UpdaterFixture& f) { f.status = [&f] { return deployedBackend(f, {"backend-updates"}, 1, "1.2.0"); }; },
            "Deployment finished but backend verification has not passed. Resume to retry.", "verify"}),
    [](const ::testing::TestParamInfo<PhaseFailure>& param) { return param.param.name; });

// Shows that a resumed run issues CreateChangeSet again, and that the fake's
// AlreadyExistsException is ignored in favour of describing the change set that already exists.
TEST_F(UpdateRunTest, ARefusedChangeSetCreationIsIgnoredAndTheExistingOneReviewed) {
    // The first run stops while its change set is being created.
    FakeCloudFormationChangeSets::scriptChangeSet(account, account.state("cloudformation")["nextChangeSet"]["Changes"],
                                                  1);
    // The first wait is the change-set poll, so quitting there leaves the phase at "creating".
    onWait = [] { throw Quit{}; };
    auto updater = launch();
    deploy(*updater);
    ASSERT_EQ(stored()->phase, "creating");
    // Cleared so that the resumed run is not stopped again.
    onWait = nullptr;
    runNow(updater->resume());
    expectFinished(*updater);
    const auto creations = account.calls("cloudformation", "CreateChangeSet");
    ASSERT_EQ(creations.size(), 2u);
    ASSERT_TRUE(creations[1].fault);
    EXPECT_EQ(creations[1].fault->code, "AlreadyExistsException");
}

// Three describes report the change set still being created, giving three 3-second waits before
// the two 5-second stack waits.
TEST_F(UpdateRunTest, AChangeSetStillBeingCreatedIsPolledEveryThreeSeconds) {
    FakeCloudFormationChangeSets::scriptChangeSet(account, account.state("cloudformation")["nextChangeSet"]["Changes"],
                                                  3);
    auto updater = launch();
    deploy(*updater);
    expectFinished(*updater);
    EXPECT_THAT(waits, ElementsAre(3, 3, 3, 5, 5));
}

TEST_F(UpdateRunTest, AnExpiredDownloadKeepsFailingInReview) {
    const double expiry = clock.now() + 300.5;  // valid at the first check, expired half a second later
    delivery = [&] { return BackendUpdateDelivery{templateText(), releaseURL, expiry}; };
    FakeCloudFormationChangeSets::scriptChangeSet(account, account.state("cloudformation")["nextChangeSet"]["Changes"],
                                                  1);
    // With one pending describe the clock moves 1 second before the "review" check, so 300.5 - 1 =
    // 299.5 seconds remain, which is not more than 300.
    onWait = [&] { clock.advance(std::chrono::seconds(1)); };  // the change set takes a second
    auto updater = launch();
    deploy(*updater);
    ASSERT_EQ(errorText(*updater), "Download access expired. Cancel and prepare a new update.");
    EXPECT_EQ(stored()->phase, "review");
    // Resuming repeats the same expiry failure and never executes the change set.
    runNow(updater->resume());
    EXPECT_EQ(errorText(*updater), "Download access expired. Cancel and prepare a new update.");
    EXPECT_EQ(stored()->phase, "review");
    EXPECT_EQ(callCount("ExecuteChangeSet"), 0);
}

// After a rollback, a resumed run fails straight away but still stores its new start time.
TEST_F(UpdateRunTest, ARolledBackUpdateFailsAtOnceOnEveryLaterRunAfterStoringItsStart) {
    FakeCloudFormationChangeSets::scriptStackUpdate(account, "UPDATE_ROLLBACK_COMPLETE", Json::object());
    auto updater = launch();
    deploy(*updater);
    ASSERT_EQ(stored()->phase, "failed");
    const auto callsBefore = account.calls().size();
    // 42 seconds later the stored lock time becomes 1'800'000'042 without any AWS request. The
    // resumed sentence says "this update", unlike the first run's "the update".
    clock.advance(std::chrono::seconds(42));
    runNow(updater->resume());
    EXPECT_EQ(errorText(*updater),
              "AWS rolled back this update. Cancel to release maintenance mode after reviewing the failure.");
    EXPECT_EQ(account.calls().size(), callsBefore);  // no AWS request
    EXPECT_EQ(stored()->scope->lockTime, 1'800'000'042);
}

TEST_F(UpdateRunTest, AnUpdateCompleteWithoutTheNewVersionKeepsPolling) {
    // The stack reports UPDATE_COMPLETE while its BackendVersion output is still the old 1.2.0.
    FakeCloudFormationChangeSets::scriptStackUpdate(account, "UPDATE_COMPLETE", Json{{"BackendVersion", "1.2.0"}});
    int rounds = 0;
    onWait = [&] {
        // On the fourth wait the output switches to 1.3.0, so polling continues through four
        // 5-second waits.
        if (++rounds == 4) {
            for (auto& o : stack()["Outputs"])
                if (o["OutputKey"] == "BackendVersion") o["OutputValue"] = "1.3.0";
        }
    };
    auto updater = launch();
    deploy(*updater);
    expectFinished(*updater);
    EXPECT_THAT(waits, ElementsAre(5, 5, 5, 5));
}

TEST_F(UpdateRunTest, ABootstrapUpdateHoldsTheOperationLockUntilTheStackIsUpdated) {
    makeBootstrapStack();
    FakeCloudFormationChangeSets::scriptStackUpdate(account, "UPDATE_COMPLETE",
                                                    Json{{"BackendVersion", "1.3.0"}, {"UpdateProtocolVersion", "1"}});
    // The first backend check fails once: the run repeats verification without a second release.
    int statusReads = 0;
    // Copy of the fixture's status, so that later reads can fall back to it.
    const auto healthy = status;
    status = [&] {
        // Only the first read returns an off session, which fails the first verification.
        if (++statusReads == 1) return ServerSession::off();
        return healthy();
    };
    auto updater = launch();
    // A bootstrap update is prepared without a manifest.
    runNow(updater->prepare(configuration(), std::nullopt));
    ASSERT_EQ(errorText(*updater), "Deployment finished but backend verification has not passed. Resume to retry.");
    // After the failed verification the operation lock is already released but the update lock is
    // still held, and the stored scope is no longer bootstrap.
    EXPECT_TRUE(lockItem("OPERATION_LOCK").is_null());
    EXPECT_FALSE(lockItem("UPDATE_LOCK").is_null());
    EXPECT_EQ(stored()->scope->bootstrap, false);
    // The lock the run took carried this run's start as its expiry check.
    const Json transact = account.calls("dynamodb", "TransactWriteItems").front().params;
    // The third transact item is the lock Put whose :now value is this run's start, 1800000000.
    EXPECT_EQ(transact["TransactItems"].size(), 3u);
    EXPECT_EQ(transact["TransactItems"][2]["Put"]["ExpressionAttributeValues"][":now"]["N"], "1800000000");

    runNow(updater->resume());
    expectFinished(*updater);
    // Across both runs OPERATION_LOCK is deleted exactly once.
    int releases = 0;
    for (const auto& c : account.calls("dynamodb", "DeleteItem"))
        if (c.params["Key"]["pk"]["S"] == "OPERATION_LOCK") ++releases;
    EXPECT_EQ(releases, 1);
}

TEST_F(UpdateRunTest, AServerRebuildWaitsForTheServerToGo) {
    // The target release requires the server to be rebuilt.
    policy->target->requiresServerRebuild = true;
    const auto deployed = status;
    std::string desired = "on";
    int reads = 0;
    status = [&] {
        ServerSession s = deployed();
        s.desired = desired;
        s.sessionId = "session-7";
        // The server instance is reported until a server has been deleted, and for the first two
        // reads after that. For example, reads 1 and 2 still show i-0abc and read 3 does not.
        if (deletedServers.empty() || ++reads < 3) s.instanceId = "i-0abc";
        return s;
    };
    auto updater = launch();
    deploy(*updater);
    // While desired is "on", the run stops in "verify" and asks for devices to disconnect, without
    // deleting anything.
    EXPECT_EQ(errorText(*updater), "Disconnect every device, then continue the update.");
    EXPECT_EQ(stored()->phase, "verify");
    EXPECT_TRUE(deletedServers.empty());

    desired = "off";
    // Cleared so that only the resumed run's waits are compared.
    waits.clear();
    runNow(updater->resume());
    expectFinished(*updater);
    // The server is deleted by its session id.
    EXPECT_THAT(deletedServers, ElementsAre("session-7"));
    EXPECT_THAT(waits, ElementsAre(5, 5));  // three reads after the deletion
}

TEST_F(UpdateRunTest, ARebuildWithoutAServerFinishesWithoutDeletion) {
    // The fixture's default status has no instance, so the rebuild finishes without any deletion.
    policy->target->requiresServerRebuild = true;
    auto updater = launch();
    deploy(*updater);
    expectFinished(*updater);
    EXPECT_TRUE(deletedServers.empty());
}

TEST_F(UpdateRunTest, ATemplateWithoutResourcesLeavesPermissionsUnset) {
    const std::string bare = R"({"Metadata":{}})";
    // The policy's hash is made to match the bare template, so verification of the package passes.
    policy->target->installerSha256 = crypto::sha256Hex(bare);
    delivery = [&] { return BackendUpdateDelivery{bare, releaseURL, clock.now() + 900}; };
    auto updater = launch();
    deploy(*updater);
    expectFinished(*updater);
    // No stored write may include a permissions field when the template has no resources.
    for (const auto& w : writes) {
        if (w.is_object()) {
            EXPECT_FALSE(w.contains("permissions"));
        }
    }
}

TEST_F(UpdateRunTest, ACancelledRunStopsAtItsNextCheckWithThePhaseReached) {
    CancellationToken token;
    int rounds = 0;
    // The stack update is scripted to run longer, so the cancellation lands during verification
    // polling.
    FakeCloudFormationChangeSets::scriptStackUpdate(account, "UPDATE_COMPLETE", Json{{"BackendVersion", "1.3.0"}}, 10);
    onWait = [&] {
        // Cancelling on the second wait makes the run stop at its next check, and the phase it
        // reached stays stored.
        if (++rounds == 2) token.cancel();
    };
    auto updater = launch();
    runNow(updater->prepare(configuration(), manifest(), token));
    EXPECT_EQ(errorText(*updater), "The operation was cancelled.");
    EXPECT_EQ(stored()->phase, "verify");
    EXPECT_FALSE(updater->busy());
}

}  // namespace
}  // namespace kelvo::updatertest
