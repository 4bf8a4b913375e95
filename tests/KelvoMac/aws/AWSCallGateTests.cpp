// The AWS call gate's admissions and refusals with their sentences, and the script it builds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KelvoMac/aws/AWSCallGate.h"
#include "KelvoMac/recovery/RecoveryTarget.h"
#include "KelvoMac/updater/BackendUpdateScope.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kRequestID[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr char kWindow[] = "0b0e5e4e-2a3f-4f55-9c1a-3d1f0e6a7b21";
constexpr char kProposal[] = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kFingerprint(64, 'a');

// An owner-mode recovery target whose owner function is called "BrindleVPN-Owner".
RecoveryTarget ownerTarget(std::optional<std::string> function = "BrindleVPN-Owner") {
    return RecoveryTarget{"BrindleVPN",
                          "123456789012",
                          std::string(32, 'a'),
                          *URL::parse("https://abc.execute-api.us-west-2.amazonaws.com"),
                          "",
                          "",
                          "",
                          "",
                          "",
                          std::move(function),
                          std::nullopt,
                          "2"};
}

Json approval() {
    return {{"Action", "Approve"}, {"WindowId", kWindow}, {"ProposalId", kProposal}, {"Fingerprint", kFingerprint}};
}

std::string payload(const Json& ownerAction, const std::string& requestId = kRequestID) {
    return Json{{"requestId", requestId}, {"ownerAction", ownerAction}}.dump();
}

Json invoke(const std::string& payloadText) {
    return {{"FunctionName", "BrindleVPN-Owner"}, {"InvocationType", "RequestResponse"}, {"Payload", payloadText}};
}

Json installerStack(std::string name, std::size_t templateBytes, std::optional<std::string> token) {
    Json p{
        {"StackName", name}, {"TemplateBody", std::string(templateBytes, 'x')}, {"Capabilities", {"CAPABILITY_IAM"}}};
    if (token) p["ClientRequestToken"] = *token;
    return p;
}

struct GateCase {
    const char* name;
    std::string service;
    std::string action;
    Json parameters;
    bool withTarget;
    std::string expected;  // empty: admitted
};

std::string outcome(const GateCase& c) {
    auto target = ownerTarget();
    BackendUpdateScope scope;  // admits nothing until the updater fills it in
    try {
        AWSCallGate::check(c.service, c.action, c.parameters, &scope, c.withTarget ? &target : nullptr, kRequestID);
    } catch (const KelvoError& e) {
        return e.message();
    }
    return {};
}

TEST(AWSCallGate, AdmitsAndRefusesEachRequestWithItsSentence) {
    const std::string unsupported = "Unsupported setup action.";
    const std::string recoveryAction = "Invalid recovery action.";
    const std::string recoveryAPI = "Invalid recovery API.";
    const std::string lookup = "Invalid recovery lookup.";
    const std::string package = "Invalid setup package.";
    const std::vector<GateCase> cases{
        {"identity", "sts", "GetCallerIdentity", Json::object(), false, ""},
        {"iam user", "iam", "GetUser", {{"UserName", "alice"}}, false, ""},
        {"iam role", "iam", "GetRole", {{"RoleName", "Admin"}}, false, ""},
        {"not listed", "iam", "ListUsers", Json::object(), false, unsupported},
        {"s3 without scope", "s3", "PutObject", {{"Bucket", "b"}}, false, unsupported},
        {"change set without scope", "cloudformation", "CreateChangeSet", Json::object(), false, unsupported},
        {"service case", "STS", "GetCallerIdentity", Json::object(), false, unsupported},
        {"installer stack", "cloudformation", "CreateStack",
         installerStack("BrindleVPNInstaller-0123456789ab", 51200, "0123456789ab"), false, ""},
        {"mcp installer stack", "cloudformation", "CreateStack",
         installerStack("KelvoMCPInstall-0123456789ab", 10, "0123456789ab"), false, ""},
        {"template too large", "cloudformation", "CreateStack",
         installerStack("BrindleVPNInstaller-0123456789ab", 51201, "0123456789ab"), false, package},
        {"token upper case", "cloudformation", "CreateStack",
         installerStack("BrindleVPNInstaller-0123456789ab", 10, "0123456789AB"), false, package},
        {"token missing", "cloudformation", "CreateStack",
         installerStack("BrindleVPNInstaller-0123456789ab", 10, std::nullopt), false, package},
        {"name upper-case hex", "cloudformation", "CreateStack",
         installerStack("BrindleVPNInstaller-0123456789AB", 10, "0123456789AB"), false, package},
        {"name too short", "cloudformation", "CreateStack",
         installerStack("BrindleVPNInstaller-0123456789a", 10, "123456789a"), false, package},
        {"delete without target", "cloudformation", "DeleteStack", {{"StackName", "BrindleVPN"}}, false, package},
        {"delete with target", "cloudformation", "DeleteStack", {{"StackName", "BrindleVPN"}}, true, recoveryAction},
        {"create with target", "cloudformation", "CreateStack",
         installerStack("BrindleVPNInstaller-0123456789ab", 10, "0123456789ab"), true, recoveryAction},
        {"lookup all", "cloudformation", "DescribeStacks", Json::object(), false, ""},
        {"lookup next page", "cloudformation", "ListStacks", {{"NextToken", "abc"}}, false, ""},
        {"lookup BrindleVPN", "cloudformation", "DescribeStacks", {{"StackName", "BrindleVPN"}}, false, ""},
        {"lookup BrindleVPN-prod", "cloudformation", "DescribeStacks", {{"StackName", "BrindleVPN-prod"}}, true, ""},
        {"lookup Kelvo", "cloudformation", "DescribeStacks", {{"StackName", "KelvoAnything"}}, false, ""},
        {"lookup installer",
         "cloudformation",
         "DescribeStacks",
         {{"StackName", "BrindleVPNInstaller-0123456789ab"}},
         false,
         ""},
        {"lookup other", "cloudformation", "DescribeStacks", {{"StackName", "Other"}}, false, lookup},
        {"lookup BrindleVPNX", "cloudformation", "DescribeStacks", {{"StackName", "BrindleVPNX"}}, false, lookup},
        {"lookup name not text", "cloudformation", "DescribeStacks", {{"StackName", 7}}, false, lookup},
        {"lookup extra key",
         "cloudformation",
         "DescribeStacks",
         {{"StackName", "BrindleVPN"}, {"StackStatusFilter", "x"}},
         false,
         lookup},
        {"api id", "apigatewayv2", "GetApi", {{"ApiId", "a1b2c3"}}, false, ""},
        {"api id upper", "apigatewayv2", "GetApi", {{"ApiId", "A1B2C3"}}, false, recoveryAPI},
        {"api id empty", "apigatewayv2", "GetApi", {{"ApiId", ""}}, false, recoveryAPI},
        {"api id extra key", "apigatewayv2", "GetApi", {{"ApiId", "a1b2c3"}, {"Stage", "x"}}, false, recoveryAPI},
        {"api other action", "apigatewayv2", "GetApis", Json::object(), false, unsupported},
        {"invoke without target", "lambda", "Invoke", invoke(payload(approval())), false, recoveryAction},
        {"invoke approval", "lambda", "Invoke", invoke(payload(approval())), true, ""},
        {"invoke other run", "lambda", "Invoke", invoke(payload(approval(), "0b0e5e4e-2a3f-4f55-9c1a-3d1f0e6a7b22")),
         true, recoveryAction},
        {"invoke other action", "lambda", "Invoke",
         invoke(payload(
             {{"Action", "Revoke"}, {"WindowId", kWindow}, {"ProposalId", kProposal}, {"Fingerprint", kFingerprint}})),
         true, recoveryAction},
        {"invoke fingerprint upper", "lambda", "Invoke",
         invoke(payload({{"Action", "Approve"},
                         {"WindowId", kWindow},
                         {"ProposalId", kProposal},
                         {"Fingerprint", std::string(64, 'A')}})),
         true, recoveryAction},
        {"invoke async",
         "lambda",
         "Invoke",
         {{"FunctionName", "BrindleVPN-Owner"}, {"InvocationType", "Event"}, {"Payload", payload(approval())}},
         true,
         recoveryAction},
        {"invoke other function",
         "lambda",
         "Invoke",
         {{"FunctionName", "Other"}, {"InvocationType", "RequestResponse"}, {"Payload", payload(approval())}},
         true,
         recoveryAction},
        {"invoke payload not json", "lambda", "Invoke", invoke("{"), true, recoveryAction},
        {"invoke extra payload key", "lambda", "Invoke",
         invoke(Json{{"requestId", kRequestID}, {"ownerAction", approval()}, {"x", 1}}.dump()), true, recoveryAction},
        {"invoke async api", "lambda", "InvokeAsync", invoke(payload(approval())), true, unsupported},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c), c.expected) << c.name;
}

TEST(AWSCallGate, ARecoveryRunIdThatIsNoUUIDAdmitsNoInvocation) {
    auto target = ownerTarget();
    EXPECT_TRUE(target.allowsInvoke(invoke(payload(approval())), kRequestID));
    EXPECT_FALSE(target.allowsInvoke(invoke(payload(approval(), "run-1")), "run-1"));
    EXPECT_FALSE(ownerTarget(std::nullopt).allowsInvoke(invoke(payload(approval())), kRequestID));
}

}  // namespace
}  // namespace kelvo
