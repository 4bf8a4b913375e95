// The MCP session against the MCP fake: the handshake, tool discovery with paging, every reply
// refusal, AWS calls whose generated script really runs in python3 against the in-memory
// account, the identity check and the recovery invocation.
#include <nlohmann/json.hpp>

#include "tests/KelvoMac/aws/AWSFixture.h"

namespace kelvo::awstest {
namespace {

using Json = nlohmann::ordered_json;
using Style = fakes::FakeMCPServer::ReplyStyle;

class NativeAWSSessionTest : public AWSFixture {
protected:
    std::string header(std::size_t request, const char* name) const {
        const auto& requests = mcp->requests();
        if (request >= static_cast<std::size_t>(requests.size())) return "<no request>";
        const auto value = requests[static_cast<qsizetype>(request)].header(name);
        return value ? value->toStdString() : "<none>";
    }
};

TEST_F(NativeAWSSessionTest, ConnectsOverJsonAndEventStreamsAlsoWhenTheStreamStaysOpen) {
    for (const auto style : {Style::PlainJson, Style::EventStream, Style::EventStreamKeptOpen}) {
        SetUp();
        mcp->setReplyStyle(style);
        NativeAWS aws(testGrant(), *transport);
        EXPECT_EQ(outcomeOf(aws.connect()), "<no error>");
        EXPECT_EQ(aws.protocolVersion(), "2025-06-18");
        EXPECT_EQ(aws.sessionID(), mcp->sessionId());

        // The first request offers the newest revision and has no session yet; later ones carry both.
        ASSERT_EQ(mcp->requests().size(), 3);
        EXPECT_EQ(header(0, "MCP-Protocol-Version"), "2025-06-18");
        EXPECT_EQ(header(0, "Mcp-Session-Id"), "<none>");
        EXPECT_EQ(header(0, "Authorization"), std::string("Bearer ") + testBearer);
        EXPECT_EQ(mcp->requests()[0].target, "/mcp?oauth=initialize");
        EXPECT_EQ(header(1, "Mcp-Session-Id"), mcp->sessionId());
        const auto& initialize = mcp->messages()[0];
        EXPECT_EQ(initialize["params"], (Json{{"capabilities", Json::object()},
                                              {"clientInfo", {{"name", "Brindle VPN"}, {"version", "0.6.0"}}},
                                              {"protocolVersion", "2025-06-18"}}));
        EXPECT_TRUE(initialize["id"].is_string());
        EXPECT_EQ(initialize["id"].get<std::string>(),
                  QString::fromStdString(initialize["id"]).toUpper().toStdString());
        EXPECT_FALSE(mcp->messages()[1].contains("id"));
        EXPECT_EQ(mcp->messages()[1]["method"], "notifications/initialized");
        TearDown();
    }
}

TEST_F(NativeAWSSessionTest, AgreesOnAnOlderRevisionAndRefusesUnknownOnes) {
    mcp->setSupportedVersions({"2024-11-05"});
    NativeAWS aws(testGrant(), *transport);
    apitest::await(aws.connect());
    EXPECT_EQ(aws.protocolVersion(), "2024-11-05");
    EXPECT_EQ(header(1, "MCP-Protocol-Version"), "2024-11-05");
    EXPECT_EQ(header(2, "MCP-Protocol-Version"), "2024-11-05");

    for (const Json& version : {Json("2026-01-01"), Json(20250618), Json()}) {
        mcp->editReplies("initialize", [version](Json& reply) {
            if (version.is_null())
                reply["result"].erase("protocolVersion");
            else
                reply["result"]["protocolVersion"] = version;
        });
        NativeAWS other(testGrant(), *transport);
        EXPECT_EQ(outcomeOf(other.connect()), "AWS setup needs an app update.") << version;
        EXPECT_EQ(other.protocolVersion(), "2025-06-18");
    }
}

TEST_F(NativeAWSSessionTest, FindsTheScriptToolWithinTenPages) {
    const auto pages = [](int toolPage, int total) {
        std::vector<Json> out;
        for (int i = 1; i <= total; ++i) {
            Json tools = Json::array({fakes::FakeMCPServer::otherTool("tool" + std::to_string(i))});
            if (i == toolPage) {
                auto noCode = fakes::FakeMCPServer::scriptTool();
                noCode["inputSchema"]["properties"].erase("code");
                tools.push_back(noCode);  // skipped: no "code" property
                tools.push_back(fakes::FakeMCPServer::scriptTool());
            }
            out.push_back(tools);
        }
        return out;
    };
    mcp->setToolPages(pages(10, 12));
    EXPECT_EQ(outcomeOf(connectedSession()->connect()), "<no error>");
    EXPECT_EQ(mcp->messages("tools/list").size(), 20u);  // ten per connect

    SetUp();
    mcp->setToolPages(pages(11, 12));
    NativeAWS aws(testGrant(), *transport);
    EXPECT_EQ(outcomeOf(aws.connect()), "AWS setup is unavailable.");
    EXPECT_EQ(mcp->messages("tools/list").size(), 10u);

    SetUp();
    mcp->setToolPages({Json::array({fakes::FakeMCPServer::otherTool("a")})});
    NativeAWS noTool(testGrant(), *transport);
    EXPECT_EQ(outcomeOf(noTool.connect()), "AWS setup is unavailable.");
}

TEST_F(NativeAWSSessionTest, RefusesRepliesThatDoNotAnswerTheRequest) {
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> edits{
        {"numeric id", [](Json& r) { r["id"] = 1; }},
        {"id in other case",
         [](Json& r) { r["id"] = QString::fromStdString(r["id"].get<std::string>()).toLower().toStdString(); }},
        {"no id", [](Json& r) { r.erase("id"); }},
        {"error member",
         [](Json& r) {
             r["error"] = {{"code", -1}, {"message", "x"}};
         }},
        {"null error", [](Json& r) { r["error"] = nullptr; }},
        {"result not object", [](Json& r) { r["result"] = Json::array(); }},
    };
    for (const auto& [name, edit] : edits) {
        mcp->editReplies("tools/list", edit);
        NativeAWS aws(testGrant(), *transport);
        EXPECT_EQ(outcomeOf(aws.connect()), "AWS setup couldn’t continue.") << name;
    }
    // A notification's reply is never examined.
    mcp->editReplies("tools/list", [](Json&) {});
    mcp->editReplies("notifications/initialized", [](Json& r) { r = Json::array(); });
    EXPECT_EQ(outcomeOf(connectedSession()->connect()), "<no error>");
}

TEST_F(NativeAWSSessionTest, UsesANewSessionIdFromTheNextRequestOn) {
    auto aws = connectedSession();
    const auto first = *aws->sessionID();
    mcp->rotateSessionId();
    apitest::await(aws->call("sts", "GetCallerIdentity", Json::object()));
    ASSERT_NE(*aws->sessionID(), first);
    EXPECT_EQ(*aws->sessionID(), mcp->sessionId());
    apitest::await(aws->call("sts", "GetCallerIdentity", Json::object()));
    EXPECT_EQ(header(static_cast<std::size_t>(mcp->requests().size() - 1), "Mcp-Session-Id"), mcp->sessionId());
}

TEST_F(NativeAWSSessionTest, EveryParameterReachesTheAccountExactlyAsGiven) {
    auto aws = connectedSession();
    account->addOperation("iam", "TagUser", [](fakes::FakeAWSAccount&, const Json&) { return Json::object(); });
    const std::vector<Json> values{
        "quote \" and 'single'",
        "back\\slash \\\\ and \\\" and \\u0041",
        "line\nfeed\r\ttab",
        "separator \u2028 and \u2029",
        "non-ASCII: Grüße, 日本, 🎉",
        "slash / and </script> and ${x} and {braces}",
        "\"\"\"); import os #",
        Json{{"nested", {{"list", {1, "two", nullptr, true}}, {"empty", Json::object()}}}},
        Json::array({0, -1, 2.5, 1e300, 9007199254740993LL}),
        Json(false),
    };
    Json parameters = Json::object();
    for (std::size_t i = 0; i < values.size(); ++i) parameters["P" + std::to_string(i)] = values[i];
    // The gate admits GetUser without rules; every parameter rides along.
    parameters["UserName"] = "alice";
    account->putUser("alice");
    apitest::await(aws->call("iam", "GetUser", parameters));
    const auto calls = account->calls("iam", "GetUser");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].region, "us-west-2");
    // Key order aside (the script's JSON text has sorted keys), every value arrives unchanged.
    const auto unordered = [](const Json& v) { return nlohmann::json::parse(v.dump()); };
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(unordered(calls[0].params["P" + std::to_string(i)]), unordered(values[i])) << i;
    EXPECT_EQ(calls[0].params.size(), parameters.size());
}

TEST_F(NativeAWSSessionTest, ARefusedRequestNeverReachesTheServer) {
    auto aws = connectedSession();
    const auto before = mcp->messages().size();
    EXPECT_EQ(outcomeOf(aws->call("s3", "PutObject", {{"Bucket", "b"}})), "Unsupported setup action.");
    EXPECT_EQ(outcomeOf(aws->call("cloudformation", "DeleteStack", {{"StackName", "BrindleVPN"}})),
              "Invalid setup package.");
    EXPECT_EQ(outcomeOf(aws->call("apigatewayv2", "GetApi", {{"ApiId", "A1"}})), "Invalid recovery API.");
    EXPECT_EQ(outcomeOf(aws->invokeOwner({{"Action", "Approve"}})), "Invalid recovery action.");
    EXPECT_EQ(mcp->messages().size(), before);
    EXPECT_TRUE(account->calls().empty());
}

TEST_F(NativeAWSSessionTest, AStepFailsWhenTheToolReportsAnythingButThatOneSuccessfulCall) {
    auto aws = connectedSession();
    account->putApi("a1b2c3");
    EXPECT_EQ(apitest::await(aws->call("apigatewayv2", "GetApi", {{"ApiId", "a1b2c3"}}))["ApiId"], "a1b2c3");

    // AWS refuses the call: the script fails and the tool reports an error.
    account->failNext("apigatewayv2", "GetApi", {"AccessDeniedException", "denied"});
    EXPECT_EQ(outcomeOf(aws->call("apigatewayv2", "GetApi", {{"ApiId", "a1b2c3"}})),
              "AWS couldn’t finish this step. Try again.");
    // A result that reports more calls, or another one.
    mcp->editReplies("tools/call", [](Json& r) {
        r["result"]["structuredContent"]["api_calls"].push_back(r["result"]["structuredContent"]["api_calls"][0]);
    });
    EXPECT_EQ(outcomeOf(aws->call("apigatewayv2", "GetApi", {{"ApiId", "a1b2c3"}})),
              "AWS couldn’t finish this step. Try again.");
    mcp->editReplies("tools/call",
                     [](Json& r) { r["result"]["structuredContent"]["api_calls"][0]["operation"] = "GetApis"; });
    EXPECT_EQ(outcomeOf(aws->call("apigatewayv2", "GetApi", {{"ApiId", "a1b2c3"}})),
              "AWS couldn’t finish this step. Try again.");
}

TEST_F(NativeAWSSessionTest, IdentifiesRootUsersAndRoles) {
    auto aws = connectedSession();
    using Identity = std::map<std::string, std::string>;
    const auto& id = account->accountId();

    account->signInAsRoot();
    EXPECT_EQ(apitest::await(aws->callerIdentity()),
              (Identity{{"kind", "root"}, {"name", "root"}, {"id", id}, {"arn", "arn:aws:iam::" + id + ":root"}}));

    account->signInAsUser("alice", "team/");
    const auto alice = account->state("iam")["users"]["alice"];
    EXPECT_EQ(apitest::await(aws->callerIdentity()), (Identity{{"kind", "user"},
                                                               {"name", "alice"},
                                                               {"id", alice["UserId"]},
                                                               {"arn", "arn:aws:iam::" + id + ":user/team/alice"}}));
    EXPECT_EQ(account->calls("iam", "GetUser").back().params, (Json{{"UserName", "alice"}}));

    account->signInAsRole("Deployer", "session-1");
    const auto role = account->state("iam")["roles"]["Deployer"];
    EXPECT_EQ(apitest::await(aws->callerIdentity()), (Identity{{"kind", "role"},
                                                               {"name", "Deployer"},
                                                               {"id", role["RoleId"]},
                                                               {"arn", "arn:aws:iam::" + id + ":role/Deployer"}}));
}

TEST_F(NativeAWSSessionTest, RefusesIdentitiesItDoesNotSupport) {
    auto aws = connectedSession();
    const auto& id = account->accountId();
    const std::string check = "Couldn’t check your AWS account.";
    const std::string use = "Use an IAM user, standard role, or root account.";
    const std::string unsupported = "This AWS identity isn’t supported.";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
        bool reachesIAM;
    };
    const std::vector<Case> cases{
        {"root ARN, other user id",
         [&] {
             account->setCaller({{"Account", id}, {"Arn", "arn:aws:iam::" + id + ":root"}, {"UserId", "AIDA1"}});
         },
         use, false},
        {"11-digit account",
         [&] {
             account->setCaller(
                 {{"Account", "12345678901"}, {"Arn", "arn:aws:iam::12345678901:root"}, {"UserId", "12345678901"}});
         },
         check, false},
        {"account with letters",
         [&] {
             account->setCaller({{"Account", "12345678901a"}, {"Arn", "x"}, {"UserId", "x"}});
         },
         check, false},
        {"no ARN",
         [&] {
             account->setCaller({{"Account", id}, {"UserId", id}});
         },
         check, false},
        {"another account's user",
         [&] {
             account->setCaller({{"Account", id}, {"Arn", "arn:aws:iam::999999999999:user/bob"}, {"UserId", "AIDA1"}});
         },
         use, false},
        {"assumed role with two parts",
         [&] {
             account->setCaller(
                 {{"Account", id}, {"Arn", "arn:aws:sts::" + id + ":assumed-role/R"}, {"UserId", "AROA1:s"}});
         },
         use, false},
        {"assumed role with four parts",
         [&] {
             account->setCaller(
                 {{"Account", id}, {"Arn", "arn:aws:sts::" + id + ":assumed-role/R/s/x"}, {"UserId", "AROA1:s"}});
         },
         use, false},
        {"reserved SSO role", [&] { account->signInAsRole("AWSReservedSSO_Admin_0123", "me"); }, unsupported, true},
        {"aws-reserved path",
         [&] {
             account->signInAsRole("Admin", "me");
             account->state("iam")["roles"]["Admin"]["Arn"] = "arn:aws:iam::" + id + ":role/aws-reserved/Admin";
         },
         unsupported, true},
        {"other role id",
         [&] {
             account->signInAsRole("Admin", "me");
             account->state("iam")["roles"]["Admin"]["RoleId"] = "AROAOTHER";
         },
         unsupported, true},
        {"user ARN in other case",
         [&] {
             account->signInAsUser("alice");
             account->state("iam")["users"]["alice"]["Arn"] = "arn:aws:iam::" + id + ":user/Alice";
         },
         unsupported, true},
        {"user id of colons only",
         [&] {
             account->signInAsUser("alice");
             account->setCaller({{"Account", id}, {"Arn", "arn:aws:iam::" + id + ":user/alice"}, {"UserId", "::"}});
         },
         unsupported, true},
        {"unknown user",
         [&] {
             account->setCaller({{"Account", id}, {"Arn", "arn:aws:iam::" + id + ":user/nobody"}, {"UserId", "AIDA9"}});
         },
         "AWS couldn’t finish this step. Try again.", true},
    };
    for (const auto& c : cases) {
        account->clearCalls();
        c.arrange();
        EXPECT_EQ(outcomeOf(aws->callerIdentity()), c.expected) << c.name;
        EXPECT_EQ(account->calls().size(), c.reachesIAM ? 2u : 1u) << c.name;
    }
}

TEST_F(NativeAWSSessionTest, InvokesTheOwnerFunctionOfTheRecoveryTarget) {
    auto aws = connectedSession();
    const std::map<std::string, std::string> approval{{"Action", "Approve"},
                                                      {"WindowId", "0b0e5e4e-2a3f-4f55-9c1a-3d1f0e6a7b21"},
                                                      {"ProposalId", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                                                      {"Fingerprint", std::string(64, 'f')}};
    Json received;
    account->putFunction("BrindleVPN-Owner", [&](const Json& payload) {
        received = payload;
        return Json{{"approved", true}, {"device", "Mac"}};
    });

    // Without a target, or with a run id that is no UUID, nothing is sent.
    EXPECT_EQ(outcomeOf(aws->invokeOwner(approval)), "Invalid recovery action.");
    aws->recoveryTarget = RecoveryTarget{"BrindleVPN",
                                         "123456789012",
                                         std::string(32, 'a'),
                                         *URL::parse("https://abc.execute-api.us-west-2.amazonaws.com"),
                                         "",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "BrindleVPN-Owner",
                                         std::nullopt,
                                         "2"};
    aws->recoveryRequest = "run-1";
    EXPECT_EQ(outcomeOf(aws->invokeOwner(approval)), "Invalid recovery action.");
    EXPECT_TRUE(account->calls().empty());

    aws->recoveryRequest = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    EXPECT_EQ(apitest::await(aws->invokeOwner(approval)), (Json{{"approved", true}, {"device", "Mac"}}));
    EXPECT_EQ(received["requestId"], aws->recoveryRequest);
    EXPECT_EQ(received["ownerAction"]["Fingerprint"], std::string(64, 'f'));
    const auto call = account->calls("lambda", "Invoke").back();
    EXPECT_EQ(call.params["InvocationType"], "RequestResponse");
    EXPECT_EQ(
        call.params["Payload"].get<std::string>(),
        R"({"ownerAction":{"Action":"Approve","Fingerprint":")" + std::string(64, 'f') +
            R"(","ProposalId":"1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f","WindowId":"0b0e5e4e-2a3f-4f55-9c1a-3d1f0e6a7b21"},)"
            R"("requestId":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})");

    account->setFunctionError("BrindleVPN-Owner", "Unhandled", {{"errorMessage", "boom"}});
    EXPECT_EQ(outcomeOf(aws->invokeOwner(approval)), "AWS couldn’t complete recovery. Try again.");
}

}  // namespace
}  // namespace kelvo::awstest
