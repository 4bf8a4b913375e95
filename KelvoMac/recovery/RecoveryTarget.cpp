#include "KelvoMac/recovery/RecoveryTarget.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoCore/TextRules.h"
#include "KelvoMac/aws/SetupText.h"
#include "KelvoMac/updater/BackendUpdateDelivery.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;
using TextMap = std::map<std::string, std::string>;

constexpr const char* kUnsupported = "This VPN installation does not support recovery in this app.";
constexpr const char* kUpdateFirst = "Update this VPN installation before recovering it.";
constexpr const char* kIncomplete = "This VPN installation has incomplete recovery details.";
constexpr const char* kInvalidPackage = "Invalid recovery package.";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool hasExactlyKeys(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const auto* key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

[[gnu::noinline]] const std::string* textMember(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return nullptr;
    const Json& value = object.at(key);
    return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

// A list of text-to-text objects turned into a map from one member to another; nullopt when the
// value is no such list.
[[gnu::noinline]] std::optional<TextMap> keyedList(const Json& list, const char* keyName, const char* valueName) {
    if (!list.is_array()) return std::nullopt;
    for (const auto& entry : list) {
        if (!entry.is_object()) return std::nullopt;
        for (const auto& [key, value] : entry.items()) {
            if (!value.is_string()) return std::nullopt;
        }
    }
    TextMap out;
    for (const auto& entry : list) {
        const auto* key = textMember(entry, keyName);
        const auto* value = textMember(entry, valueName);
        if (key && value) out.emplace(*key, *value);  // the first of a repeated key stays
    }
    return out;
}

const std::string* find(const TextMap& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// A plain https address of an API Gateway host of us-west-2; throws DeploymentConfiguration's
// sentence otherwise.
void validateAPIAddress(const URL& url) {
    DeploymentConfiguration(url, "us-west-2").validate();
}

// https on a bucket host of the region's S3 endpoint, nothing but a path.
bool isRegionalTemplateURL(const std::string& text) {
    const auto url = URL::parse(text);
    if (!url || url->scheme() != "https") return false;
    const auto host = url->host();
    const auto suffix = releaseStorageHostSuffix();
    if (!host || host->size() <= suffix.size() || host->compare(host->size() - suffix.size(), suffix.size(), suffix))
        return false;
    return !url->user() && !url->password() && !url->port() && !url->query() && !url->fragment();
}

std::string installationId(const std::string& account, const std::string& value) {
    return hashText(account + ":" + value).substr(0, 32);
}

std::vector<std::string> nonEmptyParts(const std::string& text, char separator) {
    std::vector<std::string> out;
    for (const auto part : text::splitKeepingEmpty(text, separator)) {
        if (!part.empty()) out.emplace_back(part);
    }
    return out;
}

std::optional<URL> outputURL(const TextMap& outputs, const char* key) {
    const auto* text = find(outputs, key);
    return text ? URL::parse(*text) : std::nullopt;
}

}  // namespace

std::map<std::string, std::string> recoveryStackOutputs(const Json& stack) {
    if (!stack.is_object() || !stack.contains("Outputs")) return {};
    return keyedList(stack["Outputs"], "OutputKey", "OutputValue").value_or(TextMap{});
}

RecoveryTarget RecoveryTarget::fromStack(const Json& stack, const std::string& account) {
    const auto outputs = recoveryStackOutputs(stack);
    const auto* name = textMember(stack, "StackName");
    if (!name) throw KelvoError(kUnsupported);
    const auto* core = find(outputs, "CoreStackName");
    if (!core || *core != *name) throw KelvoError(kUnsupported);
    if (!(startsWith(*name, "Kelvo") || *name == "BrindleVPN" || startsWith(*name, "BrindleVPN-")))
        throw KelvoError(kUnsupported);
    // The id ties the stack to the region, the signed-in account and its own name.
    const auto* stackId = textMember(stack, "StackId");
    if (!stackId || !startsWith(*stackId, "arn:aws:cloudformation:us-west-2:" + account + ":stack/" + *name + "/"))
        throw KelvoError(kUnsupported);
    const auto* deviceProtocol = find(outputs, "DeviceProtocolVersion");
    if (!deviceProtocol || *deviceProtocol != "2") throw KelvoError(kUnsupported);
    const auto apiURL = outputURL(outputs, "ApiUrl");
    if (!apiURL) throw KelvoError(kUnsupported);
    validateAPIAddress(*apiURL);

    RecoveryTarget target{*name, account, "", *apiURL, "", "", "", "", "", std::nullopt, std::nullopt, std::nullopt};
    if (const auto* version = find(outputs, "RecoveryProtocolVersion")) target.recoveryProtocolVersion = *version;

    if (const auto* owner = find(outputs, "OwnerFunction")) {
        if (!startsWith(*owner, "arn:aws:lambda:us-west-2:" + account + ":function:")) throw KelvoError(kIncomplete);
        // A bare function name: no version or alias after it.
        if (nonEmptyParts(*owner, ':').size() != 7) throw KelvoError(kIncomplete);
        const auto* tag = find(outputs, "DeploymentTag");
        if (!tag || tag->empty()) throw KelvoError(kIncomplete);
        const auto page = outputURL(outputs, "PairingPage");
        if (!page) throw KelvoError(kIncomplete);
        validateAPIAddress(*page);
        target.installation = installationId(account, *tag);
        target.ownerFunction = *owner;
        target.pairingPage = *page;
        return target;
    }

    const auto* deployment = find(outputs, "ExportDeploymentId");
    const auto* pairingName = find(outputs, "PairingStackName");
    const auto* pairingTemplate = find(outputs, "PairingTemplateURL");
    const auto* pairingRole = find(outputs, "PairingExecutionRoleArn");
    const auto* approvalPrefix = find(outputs, "ExportApprovalStackPrefix");
    const auto* approvalTemplate = find(outputs, "ExportApprovalTemplateUrl");
    if (!deployment || !pairingName || !startsWith(*pairingName, "KelvoPair-") || !pairingTemplate || !pairingRole ||
        !startsWith(*pairingRole, "arn:aws:iam::" + account + ":role/") || !approvalPrefix ||
        !startsWith(*approvalPrefix, "KelvoApprove-") || !approvalTemplate)
        throw KelvoError(kUpdateFirst);
    if (!isRegionalTemplateURL(*pairingTemplate) || !isRegionalTemplateURL(*approvalTemplate))
        throw KelvoError(kInvalidPackage);
    validateAPIAddress(*apiURL);
    target.installation = installationId(account, *deployment);
    target.pairingName = *pairingName;
    target.pairingTemplate = *pairingTemplate;
    target.pairingRole = *pairingRole;
    target.approvalPrefix = *approvalPrefix;
    target.approvalTemplate = *approvalTemplate;
    return target;
}

bool RecoveryTarget::allowsOwnerAction(const TextMap& action) const {
    if (!ownerFunction || !supportsRecovery()) return false;
    if (action == TextMap{{"Action", "OpenWindow"}, {"Mode", "restore"}}) return true;
    if (action.size() != 4) return false;
    const auto* kind = find(action, "Action");
    const auto* window = find(action, "WindowId");
    const auto* proposal = find(action, "ProposalId");
    const auto* fingerprint = find(action, "Fingerprint");
    return kind && *kind == "Approve" && window && text::isUUID(*window) && proposal && text::isUUID(*proposal) &&
           fingerprint && text::isLowercaseHex(*fingerprint, 64);
}

bool RecoveryTarget::allowsInvoke(const Json& parameters, const std::string& requestID) const {
    if (!ownerFunction || !text::isUUID(requestID)) return false;
    if (!hasExactlyKeys(parameters, {"FunctionName", "InvocationType", "Payload"})) return false;
    if (parameters["FunctionName"] != *ownerFunction || parameters["InvocationType"] != "RequestResponse") return false;
    if (!parameters["Payload"].is_string()) return false;
    Json payload;
    try {
        payload = json::parse(parameters["Payload"].get<std::string>());
    } catch (const json::JsonError&) {
        return false;
    }
    if (!hasExactlyKeys(payload, {"requestId", "ownerAction"}) || payload["requestId"] != requestID) return false;
    const auto& ownerAction = payload["ownerAction"];
    if (!ownerAction.is_object()) return false;
    TextMap action;
    for (const auto& [key, value] : ownerAction.items()) {
        if (!value.is_string()) return false;
        action[key] = value.get<std::string>();
    }
    return allowsOwnerAction(action);
}

bool RecoveryTarget::allowsStackRequest(const std::string& action, const Json& parameters,
                                        const std::string& requestID) const {
    if (ownerFunction) return false;
    const auto* stackName = textMember(parameters, "StackName");
    if (!stackName) return false;
    if (action == "DeleteStack") {
        const auto* role = textMember(parameters, "RoleARN");
        return *stackName == pairingName && hasExactlyKeys(parameters, {"StackName", "RoleARN"}) && role &&
               *role == pairingRole;
    }
    if (action != "CreateStack") return false;
    if (!hasExactlyKeys(parameters, {"StackName", "TemplateURL", "Parameters", "ClientRequestToken", "Tags",
                                     "OnFailure", "RoleARN"}))
        return false;
    const auto* role = textMember(parameters, "RoleARN");
    const auto* onFailure = textMember(parameters, "OnFailure");
    const auto* templateURL = textMember(parameters, "TemplateURL");
    const auto* token = textMember(parameters, "ClientRequestToken");
    if (!role || *role != pairingRole || !onFailure || *onFailure != "DELETE") return false;
    const auto stackParameters = keyedList(parameters["Parameters"], "ParameterKey", "ParameterValue");
    if (!stackParameters) return false;
    const auto* core = find(*stackParameters, "CoreStackName");
    if (!core || *core != name) return false;

    if (*stackName == pairingName) {
        return templateURL && *templateURL == pairingTemplate && supportsRecovery() &&
               *stackParameters == TextMap{{"CoreStackName", name}, {"Mode", "restore"}} && token &&
               *token == requestID + "-pair";
    }
    // The approval stack, whatever the installation's recovery version.
    if (*stackName != approvalPrefix + "-" + requestID) return false;
    if (!templateURL || *templateURL != approvalTemplate || !token || *token != requestID + "-approve") return false;
    if (stackParameters->size() != 4) return false;
    const auto* window = find(*stackParameters, "WindowId");
    const auto* proposal = find(*stackParameters, "ProposalId");
    const auto* fingerprint = find(*stackParameters, "Fingerprint");
    return window && text::isUUID(*window) && proposal && text::isUUID(*proposal) && fingerprint &&
           text::isLowercaseHex(*fingerprint, 64);
}

Json RecoveryTarget::toJson() const {
    Json out = Json::object();
    out["name"] = name;
    out["account"] = account;
    out["installation"] = installation;
    out["apiURL"] = apiURL.string();
    out["pairingName"] = pairingName;
    out["pairingTemplate"] = pairingTemplate;
    out["pairingRole"] = pairingRole;
    out["approvalPrefix"] = approvalPrefix;
    out["approvalTemplate"] = approvalTemplate;
    if (ownerFunction) out["ownerFunction"] = *ownerFunction;
    if (pairingPage) out["pairingPage"] = pairingPage->string();
    if (recoveryProtocolVersion) out["recoveryProtocolVersion"] = *recoveryProtocolVersion;
    return out;
}

RecoveryTarget RecoveryTarget::fromJson(const Json& value, const std::string& path) {
    const json::ObjectReader reader(value, path);
    const auto url = [&](const std::string& key, const std::string& text) {
        auto parsed = URL::parse(text);
        if (!parsed) reader.fail(key, "not a URL");
        return *parsed;
    };
    std::optional<URL> page;
    if (const auto text = reader.optionalString("pairingPage")) page = url("pairingPage", *text);
    return RecoveryTarget{reader.string("name"),
                          reader.string("account"),
                          reader.string("installation"),
                          url("apiURL", reader.string("apiURL")),
                          reader.string("pairingName"),
                          reader.string("pairingTemplate"),
                          reader.string("pairingRole"),
                          reader.string("approvalPrefix"),
                          reader.string("approvalTemplate"),
                          reader.optionalString("ownerFunction"),
                          std::move(page),
                          reader.optionalString("recoveryProtocolVersion")};
}

}  // namespace kelvo
