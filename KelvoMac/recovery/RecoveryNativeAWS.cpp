/*
 * Adapts NativeAWS to the recovery update's AWS interface. Calls pass straight through to it, and
 * its identity check is narrowed to a map that holds only the 12-digit account, taken from the
 * identity's "Account" or, failing that, from its IAM ARN.
 */
#include "KelvoMac/recovery/RecoveryNativeAWS.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/TextRules.h"
#include "Platform/core/Errors.h"

namespace kelvo {

std::string recoveryAccountOf(const std::map<std::string, std::string>& identity) {
    // A present "Account" that is not 12 decimal digits is no error on its own; the ARN is tried
    // next.
    if (const auto it = identity.find("Account"); it != identity.end() && text::isDecimalDigits(it->second, 12))
        return it->second;
    // NativeAWS checked the principal's ARN against the caller's account: "arn:aws:iam::<account>:…".
    static constexpr std::string_view prefix = "arn:aws:iam::";
    if (const auto it = identity.find("arn"); it != identity.end()) {
        const std::string_view arn = it->second;
        // Example: "arn:aws:iam::123456789012:user/x" has a 13-character prefix, so the account is
        // characters 13 to 24 and character 25 must be ':'. The size test keeps that index in
        // range.
        if (arn.substr(0, prefix.size()) == prefix && arn.size() > prefix.size() + 12 &&
            arn[prefix.size() + 12] == ':' && text::isDecimalDigits(arn.substr(prefix.size(), 12), 12))
            return std::string(arn.substr(prefix.size(), 12));
    }
    throw KelvoError("Couldn’t check your AWS account.");
}

QCoro::Task<std::map<std::string, std::string>> RecoveryNativeAWS::callerIdentity(CancellationToken token) {
    const auto identity = co_await aws_.callerIdentity(std::move(token));
    // Every other identity member is dropped, and a failed account check throws out of the task.
    co_return std::map<std::string, std::string>{{"Account", recoveryAccountOf(identity)}};
}

QCoro::Task<nlohmann::ordered_json> RecoveryNativeAWS::call(std::string service, std::string action,
                                                            nlohmann::ordered_json parameters,
                                                            CancellationToken token) {
    return aws_.call(std::move(service), std::move(action), std::move(parameters), std::move(token));
}

}  // namespace kelvo
