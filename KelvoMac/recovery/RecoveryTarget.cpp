/*
 * Turns a CloudFormation stack description into a RecoveryTarget, decides which AWS requests the
 * recovery may send for that target, and stores the target as JSON. fromStack accepts only a stack
 * in us-west-2 under the signed-in account and yields one of two forms. With an owner function,
 * the recovery invokes that Lambda; without one, it creates and deletes pairing and approval
 * stacks. allowsInvoke and allowsStackRequest then admit only requests that fit the target's form
 * exactly. Replies of any shape are read through recoveryTextMember and keyedList, which give
 * nothing instead of throwing.
 */
#include "KelvoMac/recovery/RecoveryTarget.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoCore/TextRules.h"
#include "KelvoMac/aws/SetupText.h"
#include "KelvoMac/recovery/RecoveryReplyText.h"
#include "KelvoMac/updater/BackendUpdateDelivery.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;
using TextMap = std::map<std::string, std::string>;

// fromStack throws kUnsupported for a stack that is not a recognised installation, kIncomplete
// when an owner-function stack lacks details, kUpdateFirst when a stack-based one lacks pairing
// outputs, and kInvalidPackage for template URLs that are not on the regional bucket host.
constexpr const char* kUnsupported = "This VPN installation does not support recovery in this app.";
constexpr const char* kUpdateFirst = "Update this VPN installation before recovering it.";
constexpr const char* kIncomplete = "This VPN installation has incomplete recovery details.";
constexpr const char* kInvalidPackage = "Invalid recovery package.";

// Since the sizes are compared, any extra member fails. Example: keys {"A","B"} against
// {"A":1,"B":2,"C":3} gives 3 ≠ 2, so false.
bool hasExactlyKeys(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const auto* key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

// A list of text-to-text objects turned into a map from one member to another; nullopt when the
// value is no such list.
[[gnu::noinline]] std::optional<TextMap> keyedList(const Json& list, const char* keyName, const char* valueName) {
    // The whole list is checked first, so a single non-text member anywhere rejects it, even a
    // member that is never read.
    if (!list.is_array()) return std::nullopt;
    for (const auto& entry : list) {
        if (!entry.is_object()) return std::nullopt;
        for (const auto& [key, value] : entry.items()) {
            if (!value.is_string()) return std::nullopt;
        }
    }
    TextMap out;
    for (const auto& entry : list) {
        const auto* key = recoveryTextMember(entry, keyName);
        const auto* value = recoveryTextMember(entry, valueName);
        // Entries without both named members are skipped. Example:
        // [{"K":"a","V":"1"},{"K":"a","V":"2"}] read with "K" and "V" gives {a: "1"}.
        if (key && value) out.emplace(*key, *value);  // the first of a repeated key stays
    }
    return out;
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
    // The host must be strictly longer than the suffix, so the bare suffix with no bucket name is
    // refused. A non-zero compare means a mismatch.
    if (!host || host->size() <= suffix.size() || host->compare(host->size() - suffix.size(), suffix.size(), suffix))
        return false;
    // Only the scheme, host and path may be present.
    return !url->user() && !url->password() && !url->port() && !url->query() && !url->fragment();
}

std::string installationId(const std::string& account, const std::string& value) {
    // Only the first 32 characters of the hash are kept. The account prefix keeps two accounts
    // with the same tag or deployment id apart.
    return hashText(account + ":" + value).substr(0, 32);
}

std::vector<std::string> nonEmptyParts(const std::string& text, char separator) {
    std::vector<std::string> out;
    // Empty pieces are dropped, so "a::b" gives two parts.
    for (const auto part : text::splitKeepingEmpty(text, separator)) {
        if (!part.empty()) out.emplace_back(part);
    }
    return out;
}

std::optional<URL> outputURL(const TextMap& outputs, const char* key) {
    const auto* text = recoveryFindText(outputs, key);
    // A missing output and one that does not parse both give nullopt.
    return text ? URL::parse(*text) : std::nullopt;
}

}  // namespace

std::map<std::string, std::string> recoveryStackOutputs(const Json& stack) {
    // Missing or malformed Outputs give an empty map, so fromStack reports kUnsupported instead of
    // a parse error.
    if (!stack.is_object() || !stack.contains("Outputs")) return {};
    return keyedList(stack["Outputs"], "OutputKey", "OutputValue").value_or(TextMap{});
}

RecoveryTarget RecoveryTarget::fromStack(const Json& stack, const std::string& account) {
    const auto outputs = recoveryStackOutputs(stack);
    const auto* name = recoveryTextMember(stack, "StackName");
    if (!name) throw KelvoError(kUnsupported);
    const auto* core = recoveryFindText(outputs, "CoreStackName");
    // The stack must name itself as its CoreStackName output.
    if (!core || *core != *name) throw KelvoError(kUnsupported);
    if (!(std::string_view(*name).starts_with("Kelvo") || *name == "BrindleVPN" ||
          std::string_view(*name).starts_with("BrindleVPN-")))
        throw KelvoError(kUnsupported);
    // The id ties the stack to the region, the signed-in account and its own name.
    const auto* stackId = recoveryTextMember(stack, "StackId");
    // Example: account "123456789012" and name "Kelvo" need an id starting
    // "arn:aws:cloudformation:us-west-2:123456789012:stack/Kelvo/". The trailing slash keeps a
    // stack named "KelvoX" from matching.
    if (!stackId || !std::string_view(*stackId).starts_with("arn:aws:cloudformation:us-west-2:" + account + ":stack/" +
                                                            *name + "/"))
        throw KelvoError(kUnsupported);
    const auto* deviceProtocol = recoveryFindText(outputs, "DeviceProtocolVersion");
    if (!deviceProtocol || *deviceProtocol != "2") throw KelvoError(kUnsupported);
    const auto apiURL = outputURL(outputs, "ApiUrl");
    if (!apiURL) throw KelvoError(kUnsupported);
    // Checked before either form is chosen.
    validateAPIAddress(*apiURL);

    // The pairing and approval texts start empty and are filled only in the stack-based form.
    // ownerFunction and pairingPage are set only in the owner-function form.
    RecoveryTarget target{*name, account, "", *apiURL, "", "", "", "", "", std::nullopt, std::nullopt, std::nullopt};
    if (const auto* version = recoveryFindText(outputs, "RecoveryProtocolVersion"))
        target.recoveryProtocolVersion = *version;

    // A present OwnerFunction picks the owner-function form, and the stack-based outputs are then
    // never read.
    if (const auto* owner = recoveryFindText(outputs, "OwnerFunction")) {
        if (!std::string_view(*owner).starts_with("arn:aws:lambda:us-west-2:" + account + ":function:"))
            throw KelvoError(kIncomplete);
        // A bare function name: no version or alias after it.
        if (nonEmptyParts(*owner, ':').size() != 7) throw KelvoError(kIncomplete);
        const auto* tag = recoveryFindText(outputs, "DeploymentTag");
        if (!tag || tag->empty()) throw KelvoError(kIncomplete);
        const auto page = outputURL(outputs, "PairingPage");
        if (!page) throw KelvoError(kIncomplete);
        validateAPIAddress(*page);
        // The installation id comes from the deployment tag here, and from ExportDeploymentId in
        // the stack-based form.
        target.installation = installationId(account, *tag);
        target.ownerFunction = *owner;
        target.pairingPage = *page;
        return target;
    }

    const auto* deployment = recoveryFindText(outputs, "ExportDeploymentId");
    const auto* pairingName = recoveryFindText(outputs, "PairingStackName");
    const auto* pairingTemplate = recoveryFindText(outputs, "PairingTemplateURL");
    const auto* pairingRole = recoveryFindText(outputs, "PairingExecutionRoleArn");
    const auto* approvalPrefix = recoveryFindText(outputs, "ExportApprovalStackPrefix");
    const auto* approvalTemplate = recoveryFindText(outputs, "ExportApprovalTemplateUrl");
    // Any missing output or wrong prefix reports kUpdateFirst. The role must belong to the
    // signed-in account.
    if (!deployment || !pairingName || !std::string_view(*pairingName).starts_with("KelvoPair-") || !pairingTemplate ||
        !pairingRole || !std::string_view(*pairingRole).starts_with("arn:aws:iam::" + account + ":role/") ||
        !approvalPrefix || !std::string_view(*approvalPrefix).starts_with("KelvoApprove-") || !approvalTemplate)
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

// Two shapes pass: the exact restore-window request, or an Approve action. For Approve, a size of
// 4 plus the four lookups leaves no room for other members.
bool RecoveryTarget::allowsOwnerAction(const TextMap& action) const {
    if (!ownerFunction || !supportsRecovery()) return false;
    if (action == TextMap{{"Action", "OpenWindow"}, {"Mode", "restore"}}) return true;
    if (action.size() != 4) return false;
    const auto* kind = recoveryFindText(action, "Action");
    const auto* window = recoveryFindText(action, "WindowId");
    const auto* proposal = recoveryFindText(action, "ProposalId");
    const auto* fingerprint = recoveryFindText(action, "Fingerprint");
    return kind && *kind == "Approve" && window && text::isUUID(*window) && proposal && text::isUUID(*proposal) &&
           fingerprint && text::isLowercaseHex(*fingerprint, 64);
}

bool RecoveryTarget::allowsInvoke(const Json& parameters, const std::string& requestID) const {
    // The request id has to be a UUID, because it is built into the payload that is checked next.
    if (!ownerFunction || !text::isUUID(requestID)) return false;
    if (!hasExactlyKeys(parameters, {"FunctionName", "InvocationType", "Payload"})) return false;
    // Comparing a JSON value with a text is false for non-string values, so a numeric FunctionName
    // is refused.
    if (parameters["FunctionName"] != *ownerFunction || parameters["InvocationType"] != "RequestResponse") return false;
    if (!parameters["Payload"].is_string()) return false;
    Json payload;
    try {
        // The payload is JSON held inside a string. A malformed one refuses the request instead of
        // throwing.
        payload = json::parse(parameters["Payload"].get<std::string>());
    } catch (const json::JsonError&) {
        return false;
    }
    // The payload must carry exactly this request's id and the owner action, nothing more.
    if (!hasExactlyKeys(payload, {"requestId", "ownerAction"}) || payload["requestId"] != requestID) return false;
    const auto& ownerAction = payload["ownerAction"];
    if (!ownerAction.is_object()) return false;
    TextMap action;
    // Any member of the action that is not text refuses the request. The rest go to
    // allowsOwnerAction as a text map.
    for (const auto& [key, value] : ownerAction.items()) {
        if (!value.is_string()) return false;
        action[key] = value.get<std::string>();
    }
    return allowsOwnerAction(action);
}

bool RecoveryTarget::allowsStackRequest(const std::string& action, const Json& parameters,
                                        const std::string& requestID) const {
    // Targets with an owner function never send stack requests.
    if (ownerFunction) return false;
    const auto* stackName = recoveryTextMember(parameters, "StackName");
    if (!stackName) return false;
    // Deletion is allowed only for the pairing stack, with its own role and no other parameter.
    if (action == "DeleteStack") {
        const auto* role = recoveryTextMember(parameters, "RoleARN");
        return *stackName == pairingName && hasExactlyKeys(parameters, {"StackName", "RoleARN"}) && role &&
               *role == pairingRole;
    }
    if (action != "CreateStack") return false;
    if (!hasExactlyKeys(parameters, {"StackName", "TemplateURL", "Parameters", "ClientRequestToken", "Tags",
                                     "OnFailure", "RoleARN"}))
        return false;
    const auto* role = recoveryTextMember(parameters, "RoleARN");
    const auto* onFailure = recoveryTextMember(parameters, "OnFailure");
    const auto* templateURL = recoveryTextMember(parameters, "TemplateURL");
    const auto* token = recoveryTextMember(parameters, "ClientRequestToken");
    if (!role || *role != pairingRole || !onFailure || *onFailure != "DELETE") return false;
    // Parameters must be a list of text-only ParameterKey and ParameterValue objects, and both
    // stacks must name this target's core stack.
    const auto stackParameters = keyedList(parameters["Parameters"], "ParameterKey", "ParameterValue");
    if (!stackParameters) return false;
    const auto* core = recoveryFindText(*stackParameters, "CoreStackName");
    if (!core || *core != name) return false;

    // The pairing stack may only be created in restore mode, with the pairing template and a token
    // of the request id plus "-pair", e.g. "<id>-pair".
    if (*stackName == pairingName) {
        return templateURL && *templateURL == pairingTemplate && supportsRecovery() &&
               *stackParameters == TextMap{{"CoreStackName", name}, {"Mode", "restore"}} && token &&
               *token == requestID + "-pair";
    }
    // The approval stack, whatever the installation's recovery version.
    if (*stackName != approvalPrefix + "-" + requestID) return false;
    if (!templateURL || *templateURL != approvalTemplate || !token || *token != requestID + "-approve") return false;
    // The four parameters are CoreStackName plus the three checked below.
    if (stackParameters->size() != 4) return false;
    const auto* window = recoveryFindText(*stackParameters, "WindowId");
    const auto* proposal = recoveryFindText(*stackParameters, "ProposalId");
    const auto* fingerprint = recoveryFindText(*stackParameters, "Fingerprint");
    return window && text::isUUID(*window) && proposal && text::isUUID(*proposal) && fingerprint &&
           text::isLowercaseHex(*fingerprint, 64);
}

Json RecoveryTarget::toJson() const {
    Json out = Json::object();
    // The nine text fields are always written, even when empty, because fromJson requires each of
    // them. The optionals are written only when set.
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
    // Used for apiURL and pairingPage. A text that does not parse is reported through the reader
    // against its key.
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
