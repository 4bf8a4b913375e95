// Recovery targets built from stack descriptions, their allow-lists and their stored form.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "KelvoMac/aws/SetupText.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "KelvoMac/recovery/RecoveryTarget.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

using Json = nlohmann::ordered_json;
using TextMap = std::map<std::string, std::string>;

constexpr char kAccount[] = "123456789012";
// Run id of the recovery. The checks below pass it as the expected requestId, as the
// approval-stack suffix and as the token prefix, and another UUID in its place is refused.
constexpr char kRun[] = "0b0e5e4e-2a3f-4f55-9c1a-3d1f0e6a7b21";
constexpr char kWindow[] = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr char kProposal[] = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
// 64 lowercase characters, the fingerprint shape that is admitted; 64 uppercase or 63 lowercase
// characters are refused below.
const std::string kFingerprint(64, 'c');
const std::string kOwnerARN = "arn:aws:lambda:us-west-2:123456789012:function:BrindleVPN-Owner";
const std::string kRole = "arn:aws:iam::123456789012:role/KelvoPairRole";
const std::string kPairingTemplate = "https://kelvo-templates.s3.us-west-2.amazonaws.com/pair.json";
const std::string kApprovalTemplate = "https://kelvo-templates.s3.us-west-2.amazonaws.com/approve.json";

// Outputs follow the TextMap's sorted key order. The StackId is in us-west-2 with the given
// account and name, so by default it passes the account, region and name checks in fromStack.
Json stackWith(const std::string& name, const TextMap& outputs, std::string account = kAccount) {
    Json list = Json::array();
    for (const auto& [key, value] : outputs) list.push_back({{"OutputKey", key}, {"OutputValue", value}});
    return {{"StackName", name},
            {"StackId", "arn:aws:cloudformation:us-west-2:" + account + ":stack/" + name + "/1f2e3d"},
            {"Outputs", list}};
}

// Outputs of an owner-mode installation, which reaches the installation through the owner function
// and its pairing page.
TextMap ownerOutputs() {
    return {{"CoreStackName", "BrindleVPN"},
            {"DeviceProtocolVersion", "2"},
            {"RecoveryProtocolVersion", "2"},
            {"ApiUrl", "https://abc123.execute-api.us-west-2.amazonaws.com"},
            {"OwnerFunction", kOwnerARN},
            {"DeploymentTag", "prod-7"},
            {"PairingPage", "https://pair99.execute-api.us-west-2.amazonaws.com/"}};
}

// Outputs of a stack-mode installation, which recovers through pairing and approval stacks created
// under the pairing role.
TextMap stackOutputs() {
    return {{"CoreStackName", "BrindleVPN"},
            {"DeviceProtocolVersion", "2"},
            {"RecoveryProtocolVersion", "2"},
            {"ApiUrl", "https://abc123.execute-api.us-west-2.amazonaws.com"},
            {"ExportDeploymentId", "dep-42"},
            {"PairingStackName", "KelvoPair-BrindleVPN"},
            {"PairingTemplateURL", kPairingTemplate},
            {"PairingExecutionRoleArn", kRole},
            {"ExportApprovalStackPrefix", "KelvoApprove-BrindleVPN"},
            {"ExportApprovalTemplateUrl", kApprovalTemplate}};
}

// Returns the message of the KelvoError that fromStack throws, or an empty string when the stack
// is accepted; any other exception propagates.
std::string outcome(const Json& stack) {
    try {
        RecoveryTarget::fromStack(stack, kAccount);
    } catch (const KelvoError& e) {
        return e.message();
    }
    return "";
}

// The installation id is the first 32 characters of hashText over "account:tag". Owner mode uses
// DeploymentTag, giving "123456789012:prod-7"; stack mode uses ExportDeploymentId, giving
// "123456789012:dep-42".
TEST(RecoveryTarget, BuildsOwnerAndStackModeTargets) {
    const auto owner = RecoveryTarget::fromStack(stackWith("BrindleVPN", ownerOutputs()), kAccount);
    EXPECT_EQ(owner.ownerFunction, kOwnerARN);
    EXPECT_EQ(owner.pairingPage->string(), "https://pair99.execute-api.us-west-2.amazonaws.com/");
    EXPECT_EQ(owner.installation, hashText("123456789012:prod-7").substr(0, 32));
    EXPECT_EQ(owner.pairingName, "");
    EXPECT_EQ(owner.recoveryProtocolVersion, "2");

    const auto stacked = RecoveryTarget::fromStack(stackWith("BrindleVPN", stackOutputs()), kAccount);
    EXPECT_FALSE(stacked.ownerFunction);
    EXPECT_FALSE(stacked.pairingPage);
    EXPECT_EQ(stacked.installation, hashText("123456789012:dep-42").substr(0, 32));
    EXPECT_EQ(stacked.pairingName, "KelvoPair-BrindleVPN");
    EXPECT_EQ(stacked.pairingRole, kRole);
    EXPECT_EQ(stacked.approvalTemplate, kApprovalTemplate);

    // An owner function wins over complete stack-mode outputs.
    auto both = stackOutputs();
    for (const auto& [key, value] : ownerOutputs()) both[key] = value;
    const auto mixed = RecoveryTarget::fromStack(stackWith("BrindleVPN", both), kAccount);
    EXPECT_TRUE(mixed.ownerFunction);
    EXPECT_EQ(mixed.pairingName, "");
    EXPECT_EQ(mixed.installation, owner.installation);
}

TEST(RecoveryTarget, RefusesStacksThatFailTheChecksWithTheirSentence) {
    const std::string e1 = "This VPN installation does not support recovery in this app.";
    const std::string e2 = "Update this VPN installation before recovering it.";
    const std::string e3 = "This VPN installation has incomplete recovery details.";
    const std::string e4 = "Invalid recovery package.";
    const std::string scan = "Scan your VPN setup code.";
    struct Case {
        const char* name;
        std::function<Json()> stack;
        std::string expected;
    };
    // Sets CoreStackName to the stack name, so the name and the core agree unless the edit changes
    // them.
    const auto owner = [](std::function<void(TextMap&)> edit, std::string name = "BrindleVPN") {
        return [edit, name] {
            auto outputs = ownerOutputs();
            outputs["CoreStackName"] = name;
            edit(outputs);
            return stackWith(name, outputs);
        };
    };
    const auto stacked = [](std::function<void(TextMap&)> edit) {
        return [edit] {
            auto outputs = stackOutputs();
            edit(outputs);
            return stackWith("BrindleVPN", outputs);
        };
    };
    const auto none = [](TextMap&) {};
    // From the cases: "BrindleVPN-prod" and "KelvoHome" are accepted, but "BrindleVPNX" and
    // "kelvoHome" are not. Versions must be exactly "2", so "02" and " 2" fail. An unparseable
    // ApiUrl gets e1, while a real URL on another host or with a query gets the scan sentence.
    // Stack-mode output faults get e2, and template URLs that are not plain https in the stack's
    // region get e4.
    const std::vector<Case> cases{
        {"owner", owner(none), ""},
        {"name BrindleVPN-prod", owner(none, "BrindleVPN-prod"), ""},
        {"name Kelvo", owner(none, "KelvoHome"), ""},
        {"name BrindleVPNX", owner(none, "BrindleVPNX"), e1},
        {"name kelvo lower", owner(none, "kelvoHome"), e1},
        {"core names another stack", owner([](TextMap& o) { o["CoreStackName"] = "BrindleVPN-core"; }), e1},
        {"no core output", owner([](TextMap& o) { o.erase("CoreStackName"); }), e1},
        {"stack id of another account", [] { return stackWith("BrindleVPN", ownerOutputs(), "210987654321"); }, e1},
        {"stack id of another region",
         [] {
             // Only the region in the StackId differs, and that alone refuses the stack.
             auto s = stackWith("BrindleVPN", ownerOutputs());
             s["StackId"] = "arn:aws:cloudformation:us-east-1:123456789012:stack/BrindleVPN/1f2e3d";
             return s;
         },
         e1},
        {"stack id of a longer name",
         [] {
             // The StackId names "BrindleVPN-2" while StackName is "BrindleVPN"; the two must
             // match exactly, not by prefix.
             auto s = stackWith("BrindleVPN", ownerOutputs());
             s["StackId"] = "arn:aws:cloudformation:us-west-2:123456789012:stack/BrindleVPN-2/1f2e3d";
             return s;
         },
         e1},
        {"device protocol 02", owner([](TextMap& o) { o["DeviceProtocolVersion"] = "02"; }), e1},
        {"device protocol space", owner([](TextMap& o) { o["DeviceProtocolVersion"] = " 2"; }), e1},
        {"api url not a URL", owner([](TextMap& o) { o["ApiUrl"] = "not a url"; }), e1},
        {"api url elsewhere", owner([](TextMap& o) { o["ApiUrl"] = "https://example.com"; }), scan},
        {"api url with query",
         owner([](TextMap& o) { o["ApiUrl"] = "https://abc123.execute-api.us-west-2.amazonaws.com/?x=1"; }), scan},
        {"owner with version",
         owner([](TextMap& o) { o["OwnerFunction"] = "arn:aws:lambda:us-west-2:123456789012:function:Owner:3"; }), e3},
        {"owner empty name",
         owner([](TextMap& o) { o["OwnerFunction"] = "arn:aws:lambda:us-west-2:123456789012:function:"; }), e3},
        {"owner of another account",
         owner([](TextMap& o) { o["OwnerFunction"] = "arn:aws:lambda:us-west-2:210987654321:function:Owner"; }), e3},
        {"empty deployment tag", owner([](TextMap& o) { o["DeploymentTag"] = ""; }), e3},
        {"no pairing page", owner([](TextMap& o) { o.erase("PairingPage"); }), e3},
        {"pairing page elsewhere", owner([](TextMap& o) { o["PairingPage"] = "https://pair.example.com"; }), scan},
        {"stack mode", stacked(none), ""},
        {"no deployment id", stacked([](TextMap& o) { o.erase("ExportDeploymentId"); }), e2},
        {"pairing stack name", stacked([](TextMap& o) { o["PairingStackName"] = "Pair-BrindleVPN"; }), e2},
        {"role of another account",
         stacked([](TextMap& o) { o["PairingExecutionRoleArn"] = "arn:aws:iam::210987654321:role/R"; }), e2},
        {"approval prefix", stacked([](TextMap& o) { o["ExportApprovalStackPrefix"] = "Approve-"; }), e2},
        {"template http",
         stacked([](TextMap& o) { o["PairingTemplateURL"] = "http://kelvo-templates.s3.us-west-2.amazonaws.com/p"; }),
         e4},
        {"template other region",
         stacked([](TextMap& o) { o["ExportApprovalTemplateUrl"] = "https://b.s3.us-east-1.amazonaws.com/a"; }), e4},
        {"template port",
         stacked([](TextMap& o) { o["PairingTemplateURL"] = "https://b.s3.us-west-2.amazonaws.com:443/p"; }), e4},
        {"template query",
         stacked([](TextMap& o) { o["PairingTemplateURL"] = "https://b.s3.us-west-2.amazonaws.com/p?v=1"; }), e4},
        {"template credentials",
         stacked([](TextMap& o) { o["PairingTemplateURL"] = "https://u:p@b.s3.us-west-2.amazonaws.com/p"; }), e4},
        {"outputs not text",
         [] {
             // A numeric OutputValue refuses the whole stack, even under a key recovery does not
             // use.
             auto s = stackWith("BrindleVPN", ownerOutputs());
             s["Outputs"].push_back({{"OutputKey", "Extra"}, {"OutputValue", 7}});
             return s;
         },
         e1},
    };
    // An empty expected string means fromStack accepted the stack.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.stack()), c.expected) << c.name;
}

TEST(RecoveryTarget, TheFirstOfARepeatedOutputWins) {
    // The later DeviceProtocolVersion "1" is ignored because the first occurrence wins. An output
    // with no OutputValue is skipped, unlike a non-text value, which refuses the stack.
    auto stack = stackWith("BrindleVPN", ownerOutputs());
    stack["Outputs"].push_back({{"OutputKey", "DeviceProtocolVersion"}, {"OutputValue", "1"}});
    stack["Outputs"].push_back({{"OutputKey", "Ignored"}});
    EXPECT_EQ(outcome(stack), "");
}

// With nullopt, RecoveryProtocolVersion is removed and fromStack still builds the target; the
// missing version only matters in the allows checks below.
RecoveryTarget ownerTarget(std::optional<std::string> version = "2") {
    auto outputs = ownerOutputs();
    if (version) {
        outputs["RecoveryProtocolVersion"] = *version;
    } else {
        outputs.erase("RecoveryProtocolVersion");
    }
    return RecoveryTarget::fromStack(stackWith("BrindleVPN", outputs), kAccount);
}

RecoveryTarget stackTarget(std::optional<std::string> version = "2") {
    auto outputs = stackOutputs();
    if (version) {
        outputs["RecoveryProtocolVersion"] = *version;
    } else {
        outputs.erase("RecoveryProtocolVersion");
    }
    return RecoveryTarget::fromStack(stackWith("BrindleVPN", outputs), kAccount);
}

TextMap approval() {
    return {{"Action", "Approve"}, {"WindowId", kWindow}, {"ProposalId", kProposal}, {"Fingerprint", kFingerprint}};
}

// OpenWindow is admitted only with Mode "restore" and no other key. Approve needs a fingerprint of
// exactly 64 lowercase characters. A target with no recovery version or version "1" is denied
// both, and so is a stack-mode target.
TEST(RecoveryTarget, AdmitsOnlyTheTwoOwnerActions) {
    const TextMap open{{"Action", "OpenWindow"}, {"Mode", "restore"}};
    const auto target = ownerTarget();
    EXPECT_TRUE(target.allowsOwnerAction(open));
    EXPECT_TRUE(target.allowsOwnerAction(approval()));
    auto extra = open;
    extra["WindowId"] = kWindow;
    EXPECT_FALSE(target.allowsOwnerAction(extra));
    auto upper = approval();
    upper["Fingerprint"] = std::string(64, 'C');
    EXPECT_FALSE(target.allowsOwnerAction(upper));
    auto shortPrint = approval();
    shortPrint["Fingerprint"] = std::string(63, 'c');
    EXPECT_FALSE(target.allowsOwnerAction(shortPrint));
    // An installation without recovery support gets no owner action at all.
    EXPECT_FALSE(ownerTarget(std::nullopt).allowsOwnerAction(open));
    EXPECT_FALSE(ownerTarget("1").allowsOwnerAction(approval()));
    EXPECT_FALSE(stackTarget().allowsOwnerAction(open));
}

TEST(RecoveryTarget, AdmitsOnlyItsOwnSynchronousInvocation) {
    const auto target = ownerTarget();
    // Builds Lambda Invoke parameters, with the payload serialised to a JSON string as it is sent.
    const auto invoke = [&](Json payload, std::string type = "RequestResponse", std::string function = kOwnerARN) {
        return Json{{"FunctionName", function}, {"InvocationType", type}, {"Payload", payload.dump()}};
    };
    const Json open{{"Action", "OpenWindow"}, {"Mode", "restore"}};
    // The requestId must equal the run id passed in. Another run id, an Event invocation, another
    // function name, any Qualifier, an unparseable payload or a non-text Action is each refused.
    EXPECT_TRUE(target.allowsInvoke(invoke({{"requestId", kRun}, {"ownerAction", open}}), kRun));
    EXPECT_FALSE(target.allowsInvoke(invoke({{"requestId", kRun}, {"ownerAction", open}}), "run-1"));
    EXPECT_FALSE(target.allowsInvoke(invoke({{"requestId", kProposal}, {"ownerAction", open}}), kRun));
    EXPECT_FALSE(target.allowsInvoke(invoke({{"requestId", kRun}, {"ownerAction", open}}, "Event"), kRun));
    EXPECT_FALSE(
        target.allowsInvoke(invoke({{"requestId", kRun}, {"ownerAction", open}}, "RequestResponse", "x"), kRun));
    auto fourth = invoke({{"requestId", kRun}, {"ownerAction", open}});
    fourth["Qualifier"] = "1";
    EXPECT_FALSE(target.allowsInvoke(fourth, kRun));
    auto notJson = invoke({});
    notJson["Payload"] = "{";
    EXPECT_FALSE(target.allowsInvoke(notJson, kRun));
    EXPECT_FALSE(target.allowsInvoke(invoke({{"requestId", kRun}, {"ownerAction", {{"Action", 1}}}}), kRun));
}

Json parameters(const TextMap& map) {
    Json list = Json::array();
    for (const auto& entry : AWSRecovery::stackParameters(map)) list.push_back(Json(entry));
    return list;
}

// The pairing-stack CreateStack request the checks admit: the PairingStackName, the pairing
// template, exactly two parameters, the token run+"-pair", a RecoveryRequest tag naming the run,
// OnFailure DELETE and the pairing role.
Json restoreStack() {
    return {{"StackName", "KelvoPair-BrindleVPN"},
            {"TemplateURL", kPairingTemplate},
            {"Parameters", parameters({{"CoreStackName", "BrindleVPN"}, {"Mode", "restore"}})},
            {"ClientRequestToken", std::string(kRun) + "-pair"},
            {"Tags", Json::array({{{"Key", "RecoveryRequest"}, {"Value", kRun}}})},
            {"OnFailure", "DELETE"},
            {"RoleARN", kRole}};
}

// The approval-stack request: the approval prefix plus "-" plus the run id, the approval template,
// four parameters, the token run+"-approve" and no tags.
Json approvalStack() {
    return {{"StackName", "KelvoApprove-BrindleVPN-" + std::string(kRun)},
            {"TemplateURL", kApprovalTemplate},
            {"Parameters", parameters({{"CoreStackName", "BrindleVPN"},
                                       {"WindowId", kWindow},
                                       {"ProposalId", kProposal},
                                       {"Fingerprint", kFingerprint}})},
            {"ClientRequestToken", std::string(kRun) + "-approve"},
            {"Tags", Json::array()},
            {"OnFailure", "DELETE"},
            {"RoleARN", kRole}};
}

TEST(RecoveryTarget, AdmitsOnlyTheStackRequestsRecoveryBuilds) {
    struct Case {
        const char* name;
        std::string action;
        std::function<Json()> parameters;
        bool admitted;
    };
    const auto edited = [](std::function<Json()> base, std::function<void(Json&)> edit) {
        return [base, edit] {
            auto p = base();
            edit(p);
            return p;
        };
    };
    // The only deletion admitted: the pairing stack under the pairing role. The approval stack or
    // the installation itself is refused even with the right role.
    const auto deletion = [] { return Json{{"StackName", "KelvoPair-BrindleVPN"}, {"RoleARN", kRole}}; };
    // Changing any single field of an admitted request refuses it: an extra parameter, another
    // Mode, OnFailure DO_NOTHING, another template or token, dropped tags or added capabilities.
    // UpdateStack is refused even with a valid body.
    const std::vector<Case> cases{
        {"delete stale pairing stack", "DeleteStack", deletion, true},
        {"delete with other role", "DeleteStack", edited(deletion, [](Json& p) { p["RoleARN"] = "r"; }), false},
        {"delete the approval stack", "DeleteStack",
         [] {
             return Json{{"StackName", "KelvoApprove-BrindleVPN-" + std::string(kRun)}, {"RoleARN", kRole}};
         },
         false},
        {"delete the installation", "DeleteStack",
         [] {
             return Json{{"StackName", "BrindleVPN"}, {"RoleARN", kRole}};
         },
         false},
        {"restore stack", "CreateStack", restoreStack, true},
        {"restore third parameter", "CreateStack",
         edited(restoreStack,
                [](Json& p) {
                    p["Parameters"] = parameters({{"CoreStackName", "BrindleVPN"}, {"Mode", "restore"}, {"X", "1"}});
                }),
         false},
        {"restore other mode", "CreateStack",
         edited(restoreStack,
                [](Json& p) {
                    p["Parameters"] = parameters({{"CoreStackName", "BrindleVPN"}, {"Mode", "open"}});
                }),
         false},
        {"restore keeps stack", "CreateStack", edited(restoreStack, [](Json& p) { p["OnFailure"] = "DO_NOTHING"; }),
         false},
        {"restore other template", "CreateStack",
         edited(restoreStack, [](Json& p) { p["TemplateURL"] = kApprovalTemplate; }), false},
        {"restore other token", "CreateStack",
         edited(restoreStack, [](Json& p) { p["ClientRequestToken"] = std::string(kRun) + "-approve"; }), false},
        {"restore without tags", "CreateStack", edited(restoreStack, [](Json& p) { p.erase("Tags"); }), false},
        {"restore with capabilities", "CreateStack",
         edited(restoreStack, [](Json& p) { p["Capabilities"] = Json::array({"CAPABILITY_IAM"}); }), false},
        {"approval stack", "CreateStack", approvalStack, true},
        {"approval of another run", "CreateStack",
         edited(approvalStack, [](Json& p) { p["StackName"] = "KelvoApprove-BrindleVPN-" + std::string(kProposal); }),
         false},
        {"approval fingerprint upper", "CreateStack",
         edited(approvalStack,
                [](Json& p) {
                    p["Parameters"] = parameters({{"CoreStackName", "BrindleVPN"},
                                                  {"WindowId", kWindow},
                                                  {"ProposalId", kProposal},
                                                  {"Fingerprint", std::string(64, 'C')}});
                }),
         false},
        {"approval of another installation", "CreateStack",
         edited(approvalStack,
                [](Json& p) {
                    p["Parameters"] = parameters({{"CoreStackName", "Other"},
                                                  {"WindowId", kWindow},
                                                  {"ProposalId", kProposal},
                                                  {"Fingerprint", kFingerprint}});
                }),
         false},
        {"update stack", "UpdateStack", restoreStack, false},
    };
    const auto target = stackTarget();
    for (const auto& c : cases)
        EXPECT_EQ(target.allowsStackRequest(c.action, c.parameters(), kRun), c.admitted) << c.name;

    // Owner mode makes no stacks; the approval stack needs no recovery version, the restore stack does.
    EXPECT_FALSE(ownerTarget().allowsStackRequest("CreateStack", approvalStack(), kRun));
    EXPECT_TRUE(stackTarget(std::nullopt).allowsStackRequest("CreateStack", approvalStack(), kRun));
    EXPECT_FALSE(stackTarget(std::nullopt).allowsStackRequest("CreateStack", restoreStack(), kRun));
}

TEST(RecoveryTarget, KeepsItsFieldsThroughItsStoredForm) {
    // toJson then fromJson gives back an equal target, and an absent optional field is left out of
    // the JSON rather than stored as null.
    for (const auto& target : {ownerTarget(), stackTarget(std::nullopt)}) {
        const auto coded = target.toJson();
        EXPECT_EQ(RecoveryTarget::fromJson(coded), target);
        EXPECT_EQ(coded.contains("ownerFunction"), target.ownerFunction.has_value());
        EXPECT_EQ(coded.contains("recoveryProtocolVersion"), target.recoveryProtocolVersion.has_value());
    }
    // An empty map gives no parameters.
    EXPECT_EQ(AWSRecovery::stackParameters({}).size(), 0u);
    EXPECT_EQ(parameters({{"Mode", "restore"}}),
              Json::parse(R"([{"ParameterKey":"Mode","ParameterValue":"restore"}])"));
}

}  // namespace
}  // namespace kelvo
