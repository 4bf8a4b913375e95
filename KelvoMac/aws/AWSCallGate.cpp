#include "KelvoMac/aws/AWSCallGate.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "KelvoCore/TextRules.h"
#include "KelvoMac/recovery/RecoveryTarget.h"
#include "KelvoMac/updater/BackendUpdateScope.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kUnsupported[] = "Unsupported setup action.";
constexpr char kInvalidRecoveryAction[] = "Invalid recovery action.";
constexpr char kInvalidRecoveryAPI[] = "Invalid recovery API.";
constexpr char kInvalidRecoveryLookup[] = "Invalid recovery lookup.";
constexpr char kInvalidSetupPackage[] = "Invalid setup package.";
constexpr std::size_t kMaxTemplateBytes = 51'200;

bool isLowerAlphanumeric(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// "^(BrindleVPNInstaller|KelvoMCPInstall)-[a-f0-9]{12}$"
bool isInstallerStackName(std::string_view name) {
    for (const std::string_view prefix : {"BrindleVPNInstaller-", "KelvoMCPInstall-"}) {
        if (std::string_view(name).starts_with(prefix) && text::isLowercaseHex(name.substr(prefix.size()), 12))
            return true;
    }
    return false;
}

const std::string* stringMember(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

void checkStackLookup(const Json& parameters) {
    for (const auto& [key, value] : parameters.items()) {
        if (key != "StackName" && key != "NextToken") throw KelvoError(kInvalidRecoveryLookup);
    }
    if (parameters.contains("StackName")) {
        const auto* name = stringMember(parameters, "StackName");
        if (!AWSCallGate::isInstallationStackName(name ? *name : std::string()))
            throw KelvoError(kInvalidRecoveryLookup);
    }
}

void checkInstallerStack(const std::string& action, const Json& parameters) {
    if (action != "CreateStack") throw KelvoError(kInvalidSetupPackage);
    const auto* name = stringMember(parameters, "StackName");
    const auto* templateBody = stringMember(parameters, "TemplateBody");
    const auto* token = stringMember(parameters, "ClientRequestToken");
    if (!name || !isInstallerStackName(*name)) throw KelvoError(kInvalidSetupPackage);
    if (!templateBody || templateBody->size() > kMaxTemplateBytes) throw KelvoError(kInvalidSetupPackage);
    if (!token || *token != name->substr(name->size() - 12)) throw KelvoError(kInvalidSetupPackage);
}

}  // namespace

const std::array<std::string_view, 9>& AWSCallGate::setupAllowList() {
    static const std::array<std::string_view, 9> list{
        "sts:GetCallerIdentity",
        "iam:GetUser",
        "iam:GetRole",
        "cloudformation:CreateStack",
        "cloudformation:DescribeStacks",
        "cloudformation:ListStacks",
        "cloudformation:DeleteStack",
        "apigatewayv2:GetApi",
        "lambda:Invoke",
    };
    return list;
}

bool AWSCallGate::isInstallationStackName(std::string_view name) {
    return std::string_view(name).starts_with("Kelvo") || name == "BrindleVPN" ||
           std::string_view(name).starts_with("BrindleVPN-") ||
           (std::string_view(name).starts_with("BrindleVPNInstaller-") && text::isLowercaseHex(name.substr(20), 12));
}

void AWSCallGate::check(const std::string& service, const std::string& action, const Json& parameters,
                        const BackendUpdateScope* updateScope, const RecoveryTarget* recoveryTarget,
                        const std::string& recoveryRequest) {
    const bool byScope = updateScope && updateScope->allows(service, action, parameters);
    if (!byScope) {
        const auto entry = service + ":" + action;
        const auto& list = setupAllowList();
        if (std::find(list.begin(), list.end(), entry) == list.end()) throw KelvoError(kUnsupported);
    }
    if (!parameters.is_object()) throw KelvoError(kUnsupported);

    if (service == "lambda") {
        if (!recoveryTarget || !recoveryTarget->allowsInvoke(parameters, recoveryRequest))
            throw KelvoError(kInvalidRecoveryAction);
    }
    if (service == "apigatewayv2") {
        const auto* id = stringMember(parameters, "ApiId");
        if (parameters.size() != 1 || !id || !isLowerAlphanumeric(*id)) throw KelvoError(kInvalidRecoveryAPI);
    }
    if (service == "cloudformation" && !byScope) {
        if (action == "DescribeStacks" || action == "ListStacks") {
            checkStackLookup(parameters);
        } else if (recoveryTarget) {
            if (!recoveryTarget->allowsStackRequest(action, parameters, recoveryRequest))
                throw KelvoError(kInvalidRecoveryAction);
        } else {
            checkInstallerStack(action, parameters);
        }
    }
}

}  // namespace kelvo
