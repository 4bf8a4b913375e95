// Who signed in (the root user, an IAM user or an assumed ordinary role of the account), and the
// recovery's invocation of an installation's owner function.
#include <nlohmann/json.hpp>

#include "KelvoCore/TextRules.h"
#include "KelvoMac/aws/NativeAWS.h"
#include "KelvoMac/aws/SetupText.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

using Json = NativeAWS::Json;

constexpr const char* kCouldNotCheck = "Couldn’t check your AWS account.";
constexpr const char* kUseSupportedIdentity = "Use an IAM user, standard role, or root account.";
constexpr const char* kUnsupportedIdentity = "This AWS identity isn’t supported.";
constexpr const char* kInvalidRecoveryAction = "Invalid recovery action.";
constexpr const char* kRecoveryFailed = "AWS couldn’t complete recovery. Try again.";

// Splits at every separator, dropping empty parts.
std::vector<std::string> parts(const std::string& text, char separator) {
    std::vector<std::string> out;
    for (const auto part : text::splitKeepingEmpty(text, separator)) {
        if (!part.empty()) out.emplace_back(part);
    }
    return out;
}

[[gnu::noinline]] const std::string* stringMember(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A missing or non-object member counts as an empty object.
[[gnu::noinline]] Json objectMember(const Json& response, const char* key) {
    const auto it = response.find(key);
    return it != response.end() && it->is_object() ? *it : Json::object();
}

using Identity = std::map<std::string, std::string>;

[[gnu::noinline]] Identity identity(const char* kind, const std::string& name, const std::string& id,
                                    const std::string& arn) {
    Identity out;
    out["kind"] = kind;
    out["name"] = name;
    out["id"] = id;
    out["arn"] = arn;
    return out;
}

[[gnu::noinline]] Json oneParameter(const char* key, const std::string& value) {
    Json out = Json::object();
    out[key] = value;
    return out;
}

// The owner function's synchronous invocation with {"requestId", "ownerAction"} as its payload.
[[gnu::noinline]] Json invocation(const std::string& function, const std::string& requestId,
                                  const std::map<std::string, std::string>& action) {
    Json ownerAction = Json::object();
    for (const auto& [key, value] : action) ownerAction[key] = value;
    Json payload = Json::object();
    payload["requestId"] = requestId;
    payload["ownerAction"] = std::move(ownerAction);
    Json out = Json::object();
    out["FunctionName"] = function;
    out["InvocationType"] = "RequestResponse";
    out["Payload"] = jsonText(payload);
    return out;
}

// The function's answer: a "Payload" object, and no "FunctionError" member at all.
[[gnu::noinline]] std::optional<Json> ownerAnswer(const Json& response) {
    if (!response.is_object() || response.contains("FunctionError") || !response.contains("Payload") ||
        !response["Payload"].is_object())
        return std::nullopt;
    return response["Payload"];
}

bool isReserved(const std::string& arn) {
    return arn.find("AWSReservedSSO_") != std::string::npos || arn.find("aws-reserved") != std::string::npos;
}

}  // namespace

QCoro::Task<std::map<std::string, std::string>> NativeAWS::callerIdentity(CancellationToken token) {
    auto checked = co_await checkedCaller(std::move(token));
    co_return std::move(checked.principal);
}

QCoro::Task<NativeAWS::CheckedCaller> NativeAWS::checkedCaller(CancellationToken token) {
    auto principal = co_await checkedPrincipal(std::move(token));
    co_return CheckedCaller{std::move(lastCaller_), std::move(principal)};
}

QCoro::Task<std::map<std::string, std::string>> NativeAWS::checkedPrincipal(CancellationToken token) {
    const auto caller = co_await call("sts", "GetCallerIdentity", Json::object(), token);
    const auto* account = stringMember(caller, "Account");
    const auto* arn = stringMember(caller, "Arn");
    const auto* userId = stringMember(caller, "UserId");
    if (!account || !text::isDecimalDigits(*account, 12) || !arn || !userId) throw KelvoError(kCouldNotCheck);
    // Filled one entry at a time: no braced lists in a coroutine frame (GCC 12).
    lastCaller_.clear();
    lastCaller_["Account"] = *account;
    lastCaller_["Arn"] = *arn;
    lastCaller_["UserId"] = *userId;

    if (*arn == "arn:aws:iam::" + *account + ":root" && *userId == *account)
        co_return std::map<std::string, std::string>{
            {"kind", "root"}, {"name", "root"}, {"id", *account}, {"arn", *arn}};

    const auto callerIdParts = parts(*userId, ':');
    const auto uniqueId = callerIdParts.empty() ? std::optional<std::string>() : callerIdParts.front();
    const auto userPrefix = "arn:aws:iam::" + *account + ":user/";
    const auto rolePrefix = "arn:aws:iam::" + *account + ":role/";
    const auto assumedPrefix = "arn:aws:sts::" + *account + ":assumed-role/";
    // Copies: the caller reply's strings are read after the next request.
    const std::string callerArn = *arn;

    if (std::string_view(callerArn).starts_with(userPrefix)) {
        const auto name = parts(callerArn, '/').back();
        auto parameters = oneParameter("UserName", name);
        const auto reply = co_await call("iam", "GetUser", std::move(parameters), token);
        const auto user = objectMember(reply, "User");
        const auto* userArn = stringMember(user, "Arn");
        const auto* id = stringMember(user, "UserId");
        if (!userArn || !std::string_view(*userArn).starts_with(userPrefix) || isReserved(*userArn) ||
            *userArn != callerArn || !id || !uniqueId || *id != *uniqueId)
            throw KelvoError(kUnsupportedIdentity);
        co_return identity("user", name, *id, *userArn);
    }

    const auto roleParts = parts(callerArn, '/');
    if (std::string_view(callerArn).starts_with(assumedPrefix) && roleParts.size() == 3) {
        const auto name = roleParts[1];
        auto parameters = oneParameter("RoleName", name);
        const auto reply = co_await call("iam", "GetRole", std::move(parameters), token);
        const auto role = objectMember(reply, "Role");
        const auto* roleArn = stringMember(role, "Arn");
        const auto* id = stringMember(role, "RoleId");
        if (!roleArn || !std::string_view(*roleArn).starts_with(rolePrefix) || isReserved(*roleArn) || !id ||
            !uniqueId || *id != *uniqueId)
            throw KelvoError(kUnsupportedIdentity);
        co_return identity("role", name, *id, *roleArn);
    }

    throw KelvoError(kUseSupportedIdentity);
}

std::optional<Json> NativeAWS::ownerInvocation(const std::map<std::string, std::string>& action) const {
    if (!recoveryTarget || !recoveryTarget->ownerFunction || !recoveryTarget->allowsOwnerAction(action) ||
        !text::isUUID(recoveryRequest))
        return std::nullopt;
    return invocation(*recoveryTarget->ownerFunction, recoveryRequest, action);
}

QCoro::Task<Json> NativeAWS::invokeOwner(std::map<std::string, std::string> action, CancellationToken token) {
    // The request is checked and built before the task starts waiting.
    return invokeOwnerWith(ownerInvocation(action), std::move(token));
}

QCoro::Task<Json> NativeAWS::invokeOwnerWith(std::optional<Json> parameters, CancellationToken token) {
    if (!parameters) throw KelvoError(kInvalidRecoveryAction);
    const auto response = co_await call("lambda", "Invoke", std::move(*parameters), token);
    auto answer = ownerAnswer(response);
    if (!answer) throw KelvoError(kRecoveryFailed);
    co_return std::move(*answer);
}

}  // namespace kelvo
