// The update of an installation too old to recover, from the recovery release through its phases
// to a verified stack and on into the restore; resumed from a saved phase; and its refusals.
#include <gtest/gtest.h>

#include "tests/KelvoMac/recovery/RecoveryFixture.h"
#include "tests/fakes/FakeCloudFormationChangeSets.h"
#include "tests/fakes/FakeDynamoDB.h"
#include "tests/fakes/FakeS3.h"

namespace kelvo::recoverytest {
namespace {

// Runs the recovery update of an outdated installation against fake CloudFormation, DynamoDB and
// S3 services in one shared account. The fixture stores a recovery release whose installer hash is
// the hash of kTemplate, delivers that same template, and scripts one change set and a stack
// update that reports the release's outputs. The first test walks from discovery through one
// change-set execution and the template upload into the restore. The second leaves a rolled-back
// update with its lock held and its phase saved, then resumes it after a relaunch without
// executing again. The third checks that each unsafe precondition is refused before any DynamoDB
// transaction or change set.
const std::string kTemplate =
    R"({"Metadata":{"BrindleVPNArchitecture":"single-stack-v1"},"Outputs":{"RecoveryProtocolVersion":{"Value":"2"}}})";

class RecoveryUpdateTest : public RecoveryFixture {
protected:
    void SetUp() override {
        RecoveryFixture::SetUp();
        release = BackendUpdateTarget{};
        release.version = "1.5.0";
        release.sha256 = std::string(64, 'b');
        // The release's installer hash is taken from kTemplate, the body the delivery below
        // returns, so the delivered template and the release record agree.
        release.installerSha256 = crypto::sha256Hex(std::string_view(kTemplate));
        // The refusal case that keeps only "1.3.0" shows that the installed version is accepted by
        // this list and rejected by that one.
        release.upgradeFrom = {"1.3.0", "1.4.0"};
        resources->add("RecoveryRelease.json", toBytes(release.encode()));
        // The expiry is read from the scheduler's clock each time the delivery is asked for, so it
        // always lies 3600 past the current time.
        delivery = [this] {
            return BackendUpdateDelivery{kTemplate, "https://brindle-releases.s3.us-west-2.amazonaws.com/1.5.0",
                                         scheduler.clock().now() + 3600};
        };
        putInstallation(Mode::owner, std::nullopt);
        addUpdateOperations();
    }

    Json& state(const char* service) { return account->state(service); }

    // The installation's stack, change set, state table and release bucket, in the account's
    // shared fakes (their DescribeStacks follows the stack update).
    void addUpdateOperations() {
        fakes::FakeCloudFormationChangeSets::install(*account);
        fakes::FakeDynamoDB::install(*account);
        fakes::FakeS3::install(*account);
        // The deployed template carries the same architecture metadata as the release template but
        // has no RecoveryProtocolVersion output.
        state("cloudformation")["templates"]["BrindleVPN"] =
            R"({"Metadata":{"BrindleVPNArchitecture":"single-stack-v1"},"Resources":{}})";
        // The ReleaseBucket resource points at kBucket, which is created below, so the template
        // upload lands where uploads() reads it.
        state("cloudformation")["resources"]["BrindleVPN"]["ReleaseBucket"] =
            Json{{"LogicalResourceId", "ReleaseBucket"},
                 {"ResourceType", "AWS::S3::Bucket"},
                 {"PhysicalResourceId", kBucket},
                 {"ResourceStatus", "UPDATE_COMPLETE"}};
        // The scripted change set modifies only the control function and replaces nothing.
        fakes::FakeCloudFormationChangeSets::scriptChangeSet(*account,
                                                             Json::array({{{"Type", "Resource"},
                                                                           {"ResourceChange",
                                                                            {{"Action", "Modify"},
                                                                             {"LogicalResourceId", "ControlFunction"},
                                                                             {"ResourceType", "AWS::Lambda::Function"},
                                                                             {"Replacement", "False"}}}}}));
        scriptUpdate("UPDATE_COMPLETE");
        fakes::FakeDynamoDB::createTable(*account, kTable);
        fakes::FakeS3::createBucket(*account, kBucket);
    }
    // How the stack update ends: after one more look, with the release's outputs.
    void scriptUpdate(const std::string& finalStatus) {
        // The outputs report version 1.5.0 and protocol 2, the values the release declares, and
        // the update reaches finalStatus after one further describe.
        fakes::FakeCloudFormationChangeSets::scriptStackUpdate(
            *account, finalStatus, Json{{"BackendVersion", "1.5.0"}, {"RecoveryProtocolVersion", "2"}}, 1);
    }
    // Counting across relaunches shows whether a resumed update ran the change set a second time.
    std::size_t executions() const { return account->calls("cloudformation", "ExecuteChangeSet").size(); }
    // The lock is an item keyed UPDATE_LOCK in the state table; a missing item reads as null.
    bool locked() const { return !fakes::FakeDynamoDB::item(*account, kTable, "UPDATE_LOCK").is_null(); }
    Json uploads() { return state("s3")["buckets"][kBucket]["objects"]; }

    static constexpr const char* kTable = "BrindleVPN-State";
    static constexpr const char* kBucket = "brindle-release-bucket";

    BackendUpdateTarget release;
};

TEST_F(RecoveryUpdateTest, UpdatesTheInstallationToAVerifiedStackAndRestoresAccess) {
    run(recovery->discover(signIn()));
    ASSERT_EQ(recovery->targets().size(), 1u);
    EXPECT_TRUE(recovery->needsUpdate());
    // Choosing an outdated installation starts the update, which goes on into the restore.
    run(recovery->choose(recovery->targets().front()));
    EXPECT_TRUE(recovery->complete()) << recovery->error().value_or("");
    EXPECT_EQ(executions(), 1u);
    EXPECT_FALSE(locked());
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads().begin().value()["Body"], kTemplate);
    // The update and the restore together make exactly two transactional writes.
    EXPECT_EQ(account->calls("dynamodb", "TransactWriteItems").size(), 2u);
    EXPECT_TRUE(backend->installation().isPaired(phoneKeyId));
    EXPECT_EQ(backend->installation().revokedRecoverySignIns().size(), 1u);
}

TEST_F(RecoveryUpdateTest, AFailedUpdateIsResumedFromItsSavedPhaseWithoutASecondExecution) {
    // The stack now ends rolled back instead of complete, so the update stops short of
    // verification.
    scriptUpdate("UPDATE_ROLLBACK_COMPLETE");
    run(recovery->discover(signIn()));
    run(recovery->update(recovery->targets().front()));
    EXPECT_EQ(recovery->error(), "AWS could not complete the update. Recovery has not changed your paired devices.");
    EXPECT_EQ(recovery->title(), "Update your VPN");
    EXPECT_TRUE(locked());  // held until a verified end
    auto restarted = relaunch();
    ASSERT_TRUE(restarted->record()->update);
    EXPECT_EQ(restarted->record()->update->phase, "verify");

    // The stack settles after all: the stored update is verified, the lock released, access restored.
    state("cloudformation")["stacks"][0]["StackStatus"] = "UPDATE_COMPLETE";
    resources = std::make_shared<MemoryResourceLoader>();  // a stored update needs no release resource
    recovery = relaunch();
    // The target comes from the saved record, not from a new discovery.
    run(recovery->update(*recovery->record()->target));
    EXPECT_TRUE(recovery->complete()) << recovery->error().value_or("");
    EXPECT_EQ(executions(), 1u);
    EXPECT_FALSE(locked());
}

TEST_F(RecoveryUpdateTest, RefusesAnUpdateItCannotMakeSafelyBeforeChangingAnything) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases{
        {"release rebuilds the server",
         [&] {
             release.requiresServerRebuild = true;
             resources->add("RecoveryRelease.json", toBytes(release.encode()));
         },
         "This recovery update must preserve the existing server."},
        {"no release in this build", [&] { resources = std::make_shared<MemoryResourceLoader>(); },
         "The verified recovery update is missing from this build."},
        {"installed version not upgradable",
         [&] {
             release.upgradeFrom = {"1.3.0"};
             resources->add("RecoveryRelease.json", toBytes(release.encode()));
         },
         "This release does not support updating your VPN version. Your installation has not changed."},
        {"stack with a service role", [&] { stacks()[0]["RoleARN"] = kRole; },
         "The VPN must finish its current AWS operation before updating."},
        {"stack being updated", [&] { stacks()[0]["StackStatus"] = "UPDATE_IN_PROGRESS"; },
         "The VPN must finish its current AWS operation before updating."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is rebuilt for each case so that no lock, upload or call log carries over.
        // The keychain and loader are replaced before SetUp runs.
        TearDown();
        keychain = std::make_shared<SaveFailingKeychain>();
        resources = std::make_shared<MemoryResourceLoader>();
        SetUp();
        run(recovery->discover(signIn()));
        ASSERT_EQ(recovery->targets().size(), 1u);
        // Each case breaks one precondition only after discovery has succeeded. The relaunch that
        // follows makes a new recovery read the altered release or stack.
        c.arrange();
        recovery = relaunch();
        run(recovery->update(recovery->targets().front()));
        EXPECT_EQ(recovery->error(), c.error);
        EXPECT_EQ(recovery->title(), "Update your VPN");
        EXPECT_FALSE(recovery->busy());
        // No transaction and no change set shows that the refusal came before anything in the
        // account changed.
        EXPECT_TRUE(account->calls("dynamodb", "TransactWriteItems").empty());
        EXPECT_TRUE(account->calls("cloudformation", "CreateChangeSet").empty());
    }
}

}  // namespace
}  // namespace kelvo::recoverytest
