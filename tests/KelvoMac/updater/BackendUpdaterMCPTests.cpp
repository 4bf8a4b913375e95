// A whole local update through the application's own AWS session: the AWS sign-in against the
// sign-in fake, every request through the call gate and the MCP server's script tool (python3)
// into the in-memory account that holds the installation.
#include <gtest/gtest.h>

#include "KelvoMac/updater/BackendUpdater.h"
#include "KelvoMac/updater/NativeBackendUpdateAWS.h"
#include "Platform/core/Json.h"
#include "tests/KelvoMac/aws/AWSFixture.h"
#include "tests/KelvoMac/updater/UpdaterFixture.h"
#include "tests/fakes/FakeDynamoDB.h"
#include "tests/fakes/FakeS3.h"

namespace kelvo::updatertest {
namespace {

// Runs BackendUpdater against the AWS fixture's account and transport, so requests travel the same
// route as in the application. SetUp puts UpdaterFixture's installation stack, table and bucket
// into that account.
class UpdateThroughMCPTest : public awstest::AWSFixture {
protected:
    void SetUp() override {
        AWSFixture::SetUp();
        UpdaterFixture::arrangeInstallation(*account);
    }

    // Reads the live BackendVersion output of the installation stack from the account state. It
    // returns an empty string when the stack or output is missing, so the status reported after
    // the update follows what the update changed.
    std::string backendVersion() {
        for (const auto& s : account->state("cloudformation")["stacks"])
            if (s["StackName"] == UpdaterFixture::stackName)
                for (const auto& o : s["Outputs"])
                    if (o["OutputKey"] == "BackendVersion") return o["OutputValue"];
        return {};
    }

    // The sign-in and AWS session are the real native ones. Delivery, policy, status, revocation,
    // storage and waiting are replaced with in-memory versions tied to this fixture.
    BackendUpdateEnvironment environment() {
        BackendUpdateEnvironment e;
        e.signIn = [this](CancellationToken token) {
            return NativeAWS::signIn(false, std::nullopt, std::move(token), signInEnvironment());
        };
        // Every session built from a grant shares the fixture's transport, so every request lands
        // in the same fake account and call log.
        e.aws = [this](NativeGrant grant) -> std::shared_ptr<BackendUpdateAWS> {
            return std::make_shared<NativeBackendUpdateAWS>(std::move(grant), *transport);
        };
        // The delivery's expiry is 900 seconds after the scheduler's clock, read when the effect
        // runs.
        e.delivery = [this](BackendUpdateTarget, CancellationToken) {
            return effect<BackendUpdateDelivery>([this] {
                return BackendUpdateDelivery{UpdaterFixture::templateText(), UpdaterFixture::releaseURL,
                                             scheduler.clock().now() + 900};
            });
        };
        e.policy = [] {
            AppBackendPolicy policy;
            policy.target = UpdaterFixture::target();
            return std::optional(policy);
        };
        // The status is an off session whose manifest carries backend-updates but not
        // paired-device-updates. That makes the update go through the local AWS path rather than
        // asking the backend.
        e.status = [this](DeploymentConfiguration, CancellationToken) {
            return effect<ServerSession>([this] {
                ServerSession session = ServerSession::off();
                BackendManifest backend;
                backend.schemaVersion = 1;
                backend.version = backendVersion();
                backend.dataSchemaVersion = 1;
                backend.features = {"backend-updates"};
                session.backend = backend;
                return session;
            });
        };
        e.revoke = [this](NativeGrant grant, DeploymentConfiguration, CancellationToken) {
            return voidEffect([this, grant] { revoked.push_back(grant.clientID); });
        };
        e.read = [this] { return storage; };
        e.write = [this](Bytes bytes) { storage = std::move(bytes); };
        e.remove = [this] { storage.reset(); };
        // Waits are recorded and return at once, so status polling takes no real time.
        e.wait = [this](double seconds, CancellationToken) {
            return voidEffect([this, seconds] { waits.push_back(seconds); });
        };
        return e;
    }

    std::optional<Bytes> storage;
    std::vector<std::string> revoked;
    std::vector<double> waits;
};

// A full prepare from 1.2.0 must leave no error, no record and no stored bytes. It must also raise
// the stack to 1.3.0, revoke the grant once and leave no UPDATE_LOCK.
TEST_F(UpdateThroughMCPTest, AnUpdateSignsInAndRunsEveryRequestThroughTheScriptTool) {
    BackendManifest installed;
    installed.schemaVersion = 1;
    installed.version = "1.2.0";
    installed.features = {"backend-updates"};
    BackendUpdater updater(environment(), &scheduler.clock());
    // About twenty script runs, each a python3 process: allow them real time.
    apitest::Watched<void> run(updater.prepare(UpdaterFixture::configuration(), installed));
    ASSERT_TRUE(apitest::spinUntil([&] { return run.finished(); }, 120));

    EXPECT_EQ(updater.error(), std::nullopt);
    EXPECT_EQ(updater.record(), std::nullopt);
    EXPECT_EQ(storage, std::nullopt);
    EXPECT_EQ(updater.message(), "Update complete. Your devices remain paired.");
    EXPECT_EQ(backendVersion(), "1.3.0");
    EXPECT_EQ(revoked.size(), 1u);
    EXPECT_TRUE(fakes::FakeDynamoDB::item(*account, UpdaterFixture::table, "UPDATE_LOCK").is_null());

    // Every request must go to us-west-2 without a fault. The order is asserted exactly, so
    // adding, dropping or reordering any AWS request in the update fails this test.
    std::vector<std::string> calls;
    for (const auto& c : account->calls()) {
        EXPECT_EQ(c.region, "us-west-2");
        EXPECT_FALSE(c.fault) << c.operation;
        calls.push_back(c.service + ":" + c.operation);
    }
    EXPECT_THAT(calls,
                ::testing::ElementsAre("sts:GetCallerIdentity", "cloudformation:DescribeStacks",
                                       "cloudformation:GetTemplate", "cloudformation:DescribeStackResource",
                                       "dynamodb:TransactWriteItems", "s3:PutObject", "cloudformation:CreateChangeSet",
                                       "cloudformation:DescribeChangeSet", "cloudformation:DescribeChangeSet",
                                       "dynamodb:TransactWriteItems", "cloudformation:ExecuteChangeSet",
                                       "cloudformation:DescribeStacks", "cloudformation:DescribeStacks",
                                       "cloudformation:DescribeStacks", "dynamodb:GetItem", "dynamodb:DeleteItem"));
    // The template reached the bucket byte for byte through the script.
    const Json put = account->calls("s3", "PutObject").front().params;
    EXPECT_EQ(put["Body"], UpdaterFixture::templateText());
}

// The gate checks a request against the update scope before sending it. A DeleteItem that targets
// the SESSION key is refused with no call logged, while the body the scope builds for itself is
// accepted.
TEST_F(UpdateThroughMCPTest, TheGateRefusesARequestOutsideTheUpdatesScopeBeforeItIsSent) {
    NativeBackendUpdateAWS session(testGrant(), *transport);
    apitest::await(session.connect());
    BackendUpdateScope scope;
    scope.stack = UpdaterFixture::stackName;
    scope.stackID = UpdaterFixture::stackId;
    scope.table = UpdaterFixture::table;
    scope.id = "6f1c2d3e-0000-4000-8000-000000000001";
    session.setUpdateScope(scope);
    // Starts from the body the scope allows and changes only the key, so only the key puts the
    // request outside the scope.
    auto body = scope.body("DeleteItem");
    body["Key"]["pk"]["S"] = "SESSION";
    EXPECT_EQ(awstest::outcomeOf(session.call("dynamodb", "DeleteItem", body)), "Unsupported setup action.");
    EXPECT_TRUE(account->calls().empty());
    // The scope's own request goes through.
    EXPECT_EQ(awstest::outcomeOf(session.call("dynamodb", "DeleteItem", scope.body("DeleteItem"))), "<no error>");
}

}  // namespace
}  // namespace kelvo::updatertest
