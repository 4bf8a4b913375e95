#include "KelvoMac/recovery/RecoveryTarget.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/TextRules.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

bool hasExactlyKeys(const nlohmann::ordered_json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const auto* key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

}  // namespace

bool RecoveryTarget::allowsOwnerAction(const std::map<std::string, std::string>& action) {
    if (action.size() != 4) return false;
    const auto value = [&](const char* key) -> const std::string* {
        const auto it = action.find(key);
        return it == action.end() ? nullptr : &it->second;
    };
    const auto* kind = value("Action");
    const auto* window = value("WindowId");
    const auto* proposal = value("ProposalId");
    const auto* fingerprint = value("Fingerprint");
    return kind && *kind == "Approve" && window && text::isUUID(*window) && proposal && text::isUUID(*proposal) &&
           fingerprint && text::isLowercaseHex(*fingerprint, 64);
}

bool RecoveryTarget::allowsInvoke(const nlohmann::ordered_json& parameters, const std::string& requestID) const {
    if (!ownerFunction || !text::isUUID(requestID)) return false;
    if (!hasExactlyKeys(parameters, {"FunctionName", "InvocationType", "Payload"})) return false;
    if (parameters["FunctionName"] != *ownerFunction || parameters["InvocationType"] != "RequestResponse") return false;
    if (!parameters["Payload"].is_string()) return false;
    nlohmann::ordered_json payload;
    try {
        payload = json::parse(parameters["Payload"].get<std::string>());
    } catch (const json::JsonError&) {
        return false;
    }
    if (!hasExactlyKeys(payload, {"requestId", "ownerAction"}) || payload["requestId"] != requestID) return false;
    const auto& ownerAction = payload["ownerAction"];
    if (!ownerAction.is_object()) return false;
    std::map<std::string, std::string> action;
    for (const auto& [key, value] : ownerAction.items()) {
        if (!value.is_string()) return false;
        action[key] = value.get<std::string>();
    }
    return allowsOwnerAction(action);
}

bool RecoveryTarget::allowsStackRequest(const std::string&, const nlohmann::ordered_json&, const std::string&) const {
    return false;
}

}  // namespace kelvo
