// The update of an installation too old to recover, from the recovery release through its phases
// to a verified stack and on into the restore; resumed from a saved phase; and its refusals.
#include <gtest/gtest.h>

#include "tests/KelvoMac/recovery/RecoveryFixture.h"

namespace kelvo::recoverytest {
namespace {

const std::string kTemplate =
    R"({"Metadata":{"BrindleVPNArchitecture":"single-stack-v1"},"Outputs":{"RecoveryProtocolVersion":{"Value":"2"}}})";

class RecoveryUpdateTest : public RecoveryFixture {
protected:
    void SetUp() override {
        RecoveryFixture::SetUp();
        release = BackendUpdateTarget{};
        release.version = "1.5.0";
        release.sha256 = std::string(64, 'b');
        release.installerSha256 = crypto::sha256Hex(std::string_view(kTemplate));
        release.upgradeFrom = {"1.3.0", "1.4.0"};
        resources->add("RecoveryRelease.json", toBytes(release.encode()));
        delivery = [this] {
            return BackendUpdateDelivery{kTemplate, "https://brindle-releases.s3.us-west-2.amazonaws.com/1.5.0",
                                         scheduler.clock().now() + 3600};
        };
        putInstallation(Mode::owner, std::nullopt);
        addUpdateOperations();
    }

    Json& state(const char* service) { return account->state(service); }

    // The installation's stack, change set, state table and release bucket as far as an update uses them.
    void addUpdateOperations() {
        state("dynamodb")["lock"] = false;
        state("s3")["objects"] = Json::object();
        state("cloudformation")["changeSet"] = "";
        account->addOperation("cloudformation", "GetTemplate", [](fakes::FakeAWSAccount&, const Json&) {
            return Json{{"TemplateBody", R"({"Metadata":{"BrindleVPNArchitecture":"single-stack-v1"}})"}};
        });
        account->addOperation("cloudformation", "DescribeStackResource", [](fakes::FakeAWSAccount&, const Json&) {
            return Json{{"StackResourceDetail",
                         {{"ResourceType", "AWS::S3::Bucket"}, {"PhysicalResourceId", "brindle-release-bucket"}}}};
        });
        account->addOperation("dynamodb", "TransactWriteItems", [](fakes::FakeAWSAccount& a, const Json&) {
            a.state("dynamodb")["lock"] = true;
            return Json::object();
        });
        account->addOperation("dynamodb", "DeleteItem", [](fakes::FakeAWSAccount& a, const Json&) {
            a.state("dynamodb")["lock"] = false;
            return Json::object();
        });
        account->addOperation("s3", "PutObject", [](fakes::FakeAWSAccount& a, const Json& params) {
            a.state("s3")["objects"][params["Key"].get<std::string>()] = params["Body"];
            return Json::object();
        });
        account->addOperation("cloudformation", "CreateChangeSet", [](fakes::FakeAWSAccount& a, const Json&) {
            auto& changeSet = a.state("cloudformation")["changeSet"];
            if (changeSet != "") throw fakes::AWSFault{"AlreadyExistsException", "ChangeSet exists"};
            changeSet = "AVAILABLE";
            return Json::object();
        });
        account->addOperation("cloudformation", "DescribeChangeSet", [](fakes::FakeAWSAccount& a, const Json&) {
            const auto& changeSet = a.state("cloudformation")["changeSet"];
            if (changeSet == "") throw fakes::AWSFault{"ChangeSetNotFound", "ChangeSet does not exist"};
            return Json{{"Status", "CREATE_COMPLETE"},
                        {"ExecutionStatus", changeSet},
                        {"Changes", Json::array({{{"Type", "Resource"},
                                                  {"ResourceChange",
                                                   {{"Action", "Modify"},
                                                    {"LogicalResourceId", "ControlFunction"},
                                                    {"ResourceType", "AWS::Lambda::Function"},
                                                    {"Replacement", "False"}}}}})}};
        });
        account->addOperation("cloudformation", "ExecuteChangeSet", [this](fakes::FakeAWSAccount& a, const Json&) {
            a.state("cloudformation")["changeSet"] = "EXECUTE_COMPLETE";
            auto& stack = a.state("cloudformation")["stacks"][0];
            stack["StackStatus"] = "UPDATE_IN_PROGRESS";
            for (auto& output : stack["Outputs"])
                if (output["OutputKey"] == "BackendVersion") output["OutputValue"] = "1.5.0";
            stack["Outputs"].push_back({{"OutputKey", "RecoveryProtocolVersion"}, {"OutputValue", "2"}});
            ++executions;
            return Json::object();
        });
        // The stack settles after one more look.
        account->addOperation("cloudformation", "DescribeStacks",
                              [this, inner = describeStacks()](fakes::FakeAWSAccount& a, const Json& params) {
                                  auto reply = inner(a, params);
                                  auto& stack = a.state("cloudformation")["stacks"][0];
                                  if (stack["StackStatus"] == "UPDATE_IN_PROGRESS" && ++updatePolls > 1)
                                      stack["StackStatus"] = finalStatus;
                                  return reply;
                              });
    }
    fakes::FakeAWSAccount::Operation describeStacks() {
        // The fixture's own DescribeStacks, kept as the inner step.
        return [this](fakes::FakeAWSAccount& a, const Json& params) {
            if (params.contains("StackName")) {
                for (const auto& stack : a.state("cloudformation")["stacks"])
                    if (stack["StackName"] == params["StackName"] && stack["StackStatus"] != "DELETE_COMPLETE")
                        return Json{{"Stacks", Json::array({stack})}};
                throw fakes::AWSFault{"ValidationError", "Stack does not exist"};
            }
            Json live = Json::array();
            for (const auto& stack : a.state("cloudformation")["stacks"])
                if (stack["StackStatus"] != "DELETE_COMPLETE") live.push_back(stack);
            return Json{{"Stacks", live}};
        };
    }

    BackendUpdateTarget release;
    int executions = 0;
    int updatePolls = 0;
    std::string finalStatus = "UPDATE_COMPLETE";
};

TEST_F(RecoveryUpdateTest, UpdatesTheInstallationToAVerifiedStackAndRestoresAccess) {
    run(recovery->discover(signIn()));
    ASSERT_EQ(recovery->targets().size(), 1u);
    EXPECT_TRUE(recovery->needsUpdate());
    // Choosing an outdated installation starts the update, which goes on into the restore.
    run(recovery->choose(recovery->targets().front()));
    EXPECT_TRUE(recovery->complete()) << recovery->error().value_or("");
    EXPECT_EQ(executions, 1);
    EXPECT_EQ(state("dynamodb")["lock"], false);
    ASSERT_EQ(state("s3")["objects"].size(), 1u);
    EXPECT_EQ(state("s3")["objects"].begin().value(), kTemplate);
    EXPECT_EQ(account->calls("dynamodb", "TransactWriteItems").size(), 2u);
    EXPECT_TRUE(backend->installation().isPaired(phoneKeyId));
    EXPECT_EQ(backend->installation().revokedRecoverySignIns().size(), 1u);
}

TEST_F(RecoveryUpdateTest, AFailedUpdateIsResumedFromItsSavedPhaseWithoutASecondExecution) {
    finalStatus = "UPDATE_ROLLBACK_COMPLETE";
    run(recovery->discover(signIn()));
    run(recovery->update(recovery->targets().front()));
    EXPECT_EQ(recovery->error(), "AWS could not complete the update. Recovery has not changed your paired devices.");
    EXPECT_EQ(recovery->title(), "Update your VPN");
    EXPECT_EQ(state("dynamodb")["lock"], true);  // held until a verified end
    auto restarted = relaunch();
    ASSERT_TRUE(restarted->record()->update);
    EXPECT_EQ(restarted->record()->update->phase, "verify");

    // The stack settles after all: the stored update is verified, the lock released, access restored.
    state("cloudformation")["stacks"][0]["StackStatus"] = "UPDATE_COMPLETE";
    resources = std::make_shared<MemoryResourceLoader>();  // a stored update needs no release resource
    recovery = relaunch();
    run(recovery->update(*recovery->record()->target));
    EXPECT_TRUE(recovery->complete()) << recovery->error().value_or("");
    EXPECT_EQ(executions, 1);
    EXPECT_EQ(state("dynamodb")["lock"], false);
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
        TearDown();
        keychain = std::make_shared<SaveFailingKeychain>();
        resources = std::make_shared<MemoryResourceLoader>();
        SetUp();
        run(recovery->discover(signIn()));
        ASSERT_EQ(recovery->targets().size(), 1u);
        c.arrange();
        recovery = relaunch();
        run(recovery->update(recovery->targets().front()));
        EXPECT_EQ(recovery->error(), c.error);
        EXPECT_EQ(recovery->title(), "Update your VPN");
        EXPECT_FALSE(recovery->busy());
        EXPECT_TRUE(account->calls("dynamodb", "TransactWriteItems").empty());
        EXPECT_TRUE(account->calls("cloudformation", "CreateChangeSet").empty());
    }
}

}  // namespace
}  // namespace kelvo::recoverytest
