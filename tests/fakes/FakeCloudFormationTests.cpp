// The fake CloudFormation's own checks, called as the MCP fake's scripts call the account.
#include <gtest/gtest.h>

#include <string>

#include "Platform/core/Clock.h"
#include "tests/fakes/FakeAWSAccount.h"
#include "tests/fakes/FakeCloudFormation.h"

using namespace kelvo;
using namespace kelvo::fakes;
using Json = FakeCloudFormation::Json;

namespace {

// RootTemplateURL has no default and must be given, while Size defaults to "s". The named IAM role
// requires CAPABILITY_NAMED_IAM. "Computed" is not plain text, so only "Fixed" ever appears as an
// output.
const char* kTemplate = R"({"Parameters":{"RootTemplateURL":{"Type":"String"},"Size":{"Type":"String","Default":"s"}},
  "Resources":{"Role":{"Type":"AWS::IAM::Role","Properties":{"RoleName":"r"}}},
  "Outputs":{"Fixed":{"Value":"literal"},"Computed":{"Value":{"Fn::GetAtt":["Role","Arn"]}}}})";

// A request that passes every check; each refusal case edits one field of it.
Json createParams(const std::string& name, const std::string& token = "tok") {
    return {{"StackName", name},
            {"TemplateBody", kTemplate},
            {"Parameters", Json::array({{{"ParameterKey", "RootTemplateURL"}, {"ParameterValue", "https://x/t"}}})},
            {"Capabilities", Json::array({"CAPABILITY_NAMED_IAM"})},
            {"ClientRequestToken", token},
            {"Tags", Json::array({{{"Key", "K"}, {"Value", "v"}}})}};
}

// Members are built in declaration order, so clock and account exist before cf installs its
// operations. The manual clock moves only when a test advances it.
struct Fixture {
    ManualClock clock;
    FakeAWSAccount account;
    FakeCloudFormation cf{account, clock};
    Json call(const std::string& op, const Json& params) {
        return account.call("cloudformation", op, "us-west-2", params);
    }
    // Throws AWSFault when no live stack has that name.
    std::string status(const std::string& name) {
        return call("DescribeStacks", {{"StackName", name}})["Stacks"][0]["StackStatus"];
    }
};

}  // namespace

TEST(FakeCloudFormation, StackCompletesAfterItsReadsWithParametersTagsAndOutputs) {
    Fixture f;
    // The first two reads see CREATE_IN_PROGRESS, and the third completes the stack.
    f.cf.setProgress({.readsInProgress = 2, .reason = {}});
    // Outputs can be given before the stack exists.
    f.cf.setOutputs("S", {{"SetupURL", "https://w.example/"}});
    const auto id = f.call("CreateStack", createParams("S"))["StackId"].get<std::string>();
    EXPECT_NE(id.find(":stack/S/"), std::string::npos);

    auto first = f.call("DescribeStacks", {{"StackName", "S"}})["Stacks"][0];
    EXPECT_EQ(first["StackStatus"], "CREATE_IN_PROGRESS");
    EXPECT_FALSE(first.contains("Outputs"));
    EXPECT_EQ(f.status("S"), "CREATE_IN_PROGRESS");
    // This is the third read, made by id. The omitted Size parameter is added after the given one,
    // with its default "s".
    const auto done = f.call("DescribeStacks", {{"StackName", id}})["Stacks"][0];
    EXPECT_EQ(done["StackStatus"], "CREATE_COMPLETE");
    EXPECT_EQ(done["Tags"], Json::array({{{"Key", "K"}, {"Value", "v"}}}));
    EXPECT_EQ(done["Parameters"], Json::parse(R"([{"ParameterKey":"RootTemplateURL","ParameterValue":"https://x/t"},
                                                  {"ParameterKey":"Size","ParameterValue":"s"}])"));
    // Template outputs come first, then setOutputs ones; "Computed" is left out.
    EXPECT_EQ(done["Outputs"], Json::parse(R"([{"OutputKey":"Fixed","OutputValue":"literal"},
                                               {"OutputKey":"SetupURL","OutputValue":"https://w.example/"}])"));
}

TEST(FakeCloudFormation, CreateRefusesWhatAWSRefuses) {
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"no capability", [](Json& p) { p.erase("Capabilities"); }, "InsufficientCapabilitiesException",
         "Requires capabilities : [CAPABILITY_NAMED_IAM]"},
        {"unnamed-IAM capability", [](Json& p) { p["Capabilities"] = Json::array({"CAPABILITY_IAM"}); },
         "InsufficientCapabilitiesException", "Requires capabilities : [CAPABILITY_NAMED_IAM]"},
        {"parameter missing", [](Json& p) { p.erase("Parameters"); }, "ValidationError",
         "Parameters: [RootTemplateURL] must have values"},
        {"unknown parameter",
         [](Json& p) {
             p["Parameters"].push_back({{"ParameterKey", "Other"}, {"ParameterValue", "1"}});
         },
         "ValidationError", "Parameters: [Other] do not exist in the template"},
        {"template not JSON", [](Json& p) { p["TemplateBody"] = "Resources: {}"; }, "ValidationError",
         "Template format error: JSON not well-formed."},
        {"template too large",
         [](Json& p) {
             // The padding alone exceeds 51,200 bytes, so the message is not compared.
             p["TemplateBody"] = R"({"Resources":{"A":{"Type":"X"}},"D":")" + std::string(51'200, 'a') + "\"}";
         },
         "ValidationError", nullptr},
        {"no name", [](Json& p) { p.erase("StackName"); }, "ValidationError", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto params = createParams("S");
        c.edit(params);
        try {
            f.call("CreateStack", params);
            ADD_FAILURE() << "accepted";
        } catch (const AWSFault& fault) {
            EXPECT_EQ(fault.code, c.code);
            if (c.message) {
                EXPECT_EQ(fault.message, c.message);
            }
        }
        // A refused create leaves no stack behind.
        EXPECT_EQ(f.cf.stack("S"), nullptr);
    }
}

TEST(FakeCloudFormation, RetriedCreateWithTheSameTokenIsTheSameStackAndAnotherTokenIsRefused) {
    Fixture f;
    const auto id = f.call("CreateStack", createParams("S", "t1"))["StackId"];
    // A retry with the same token returns the first StackId and adds no stack.
    EXPECT_EQ(f.call("CreateStack", createParams("S", "t1"))["StackId"], id);
    try {
        f.call("CreateStack", createParams("S", "t2"));
        ADD_FAILURE() << "accepted";
    } catch (const AWSFault& fault) {
        EXPECT_EQ(fault.code, "AlreadyExistsException");
        EXPECT_EQ(fault.message, "Stack [S] already exists");
    }
    EXPECT_EQ(f.account.state("cloudformation")["stacks"].size(), 1u);
}

TEST(FakeCloudFormation, TimedProgressAndFailuresFollowOnFailure) {
    struct Case {
        const char* onFailure;
        const char* status;  // nullptr: the stack is gone by name
    };
    for (const auto& c :
         {Case{"DELETE", nullptr}, Case{"ROLLBACK", "ROLLBACK_COMPLETE"}, Case{"DO_NOTHING", "CREATE_FAILED"}}) {
        SCOPED_TRACE(c.onFailure);
        Fixture f;
        f.cf.setProgress("S", {.secondsInProgress = 30, .fails = true, .reason = "Role failed"});
        auto params = createParams("S");
        params["OnFailure"] = c.onFailure;
        const auto id = f.call("CreateStack", params)["StackId"].get<std::string>();
        // At 29 of the 30 seconds the stack is still in progress; the next second ends it.
        f.clock.advance(std::chrono::seconds(29));
        EXPECT_EQ(f.status("S"), "CREATE_IN_PROGRESS");
        f.clock.advance(std::chrono::seconds(1));
        if (c.status) {
            EXPECT_EQ(f.status("S"), c.status);
        } else {
            // With DELETE the name no longer finds a live stack, but the id still reaches the
            // deleted entry.
            EXPECT_THROW(f.call("DescribeStacks", {{"StackName", "S"}}), AWSFault);
            EXPECT_EQ(f.status(id), "DELETE_COMPLETE");
        }
        // The failure reason is recorded whatever OnFailure does.
        EXPECT_EQ(f.call("DescribeStacks", {{"StackName", id}})["Stacks"][0]["StackStatusReason"], "Role failed");
    }
}

TEST(FakeCloudFormation, ManualStacksWaitForTheTest) {
    Fixture f;
    f.cf.setProgress({.manual = true, .reason = {}});
    f.call("CreateStack", createParams("A"));
    f.call("CreateStack", createParams("B"));
    // Reads never advance a manual stack.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.status("A"), "CREATE_IN_PROGRESS");
    f.cf.complete("A");
    f.cf.fail("B");
    EXPECT_EQ(f.status("A"), "CREATE_COMPLETE");
    // createParams sets no OnFailure, so the default rollback applies.
    EXPECT_EQ(f.status("B"), "ROLLBACK_COMPLETE");
    f.cf.setStatus("A", "UPDATE_ROLLBACK_COMPLETE");
    EXPECT_EQ(f.status("A"), "UPDATE_ROLLBACK_COMPLETE");
}

TEST(FakeCloudFormation, DeleteAndListWithPagingAndFilter) {
    Fixture f;
    f.cf.setPageSize(2);
    // A distinct token per name keeps the three creates independent.
    for (const char* name : {"A", "B", "C"}) f.call("CreateStack", createParams(name, name));
    EXPECT_EQ(f.call("DeleteStack", {{"StackName", "B"}}), Json::object());
    // Deleting an unknown stack answers an empty object rather than a fault.
    EXPECT_EQ(f.call("DeleteStack", {{"StackName", "missing"}}), Json::object());
    EXPECT_EQ(f.cf.stack("B"), nullptr);

    std::vector<std::string> seen;
    Json params = Json::object();
    for (;;) {
        const auto page = f.call("ListStacks", params);
        EXPECT_LE(page["StackSummaries"].size(), 2u);
        for (const auto& s : page["StackSummaries"])
            seen.push_back(s["StackName"].get<std::string>() + ":" + s["StackStatus"].get<std::string>());
        if (!page.contains("NextToken")) break;
        params["NextToken"] = page["NextToken"];
    }
    // With two per page, the three stacks span two pages in creation order, and deleted B is still
    // listed.
    EXPECT_EQ(seen, (std::vector<std::string>{"A:CREATE_COMPLETE", "B:DELETE_COMPLETE", "C:CREATE_COMPLETE"}));

    const auto deleted = f.call("ListStacks", {{"StackStatusFilter", Json::array({"DELETE_COMPLETE"})}});
    ASSERT_EQ(deleted["StackSummaries"].size(), 1u);
    EXPECT_TRUE(deleted["StackSummaries"][0].contains("DeletionTime"));
    // DescribeStacks without a name leaves out the deleted stack.
    EXPECT_EQ(f.call("DescribeStacks", Json::object())["Stacks"].size(), 2u);
    // A token that is not one ListStacks issued is refused.
    EXPECT_THROW(f.call("ListStacks", {{"NextToken", "bogus"}}), AWSFault);
    // The name is free again after a deletion.
    EXPECT_NO_THROW(f.call("CreateStack", createParams("B", "again")));
}
