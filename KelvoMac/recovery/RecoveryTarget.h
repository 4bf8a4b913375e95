// One recoverable installation, held by NativeAWS while access recovery works on it, with the
// checks that admit the requests recovery makes for it: the owner function's approval
// invocation, and the stack requests recovery builds itself (none yet: access recovery adds them
// with the rest of the target).
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct RecoveryTarget {
    // The name or ARN of the installation's owner Lambda function.
    std::optional<std::string> ownerFunction;

    // A synchronous invocation of the owner function whose payload is exactly
    // {"requestId": requestID, "ownerAction": an action allowsOwnerAction accepts}, for a run id
    // that is a UUID. Never throws.
    bool allowsInvoke(const nlohmann::ordered_json& parameters, const std::string& requestID) const;
    // The approval {"Action": "Approve", "WindowId": UUID, "ProposalId": UUID, "Fingerprint": 64
    // lowercase hex digits}, nothing more.
    static bool allowsOwnerAction(const std::map<std::string, std::string>& action);
    // The stack requests recovery builds for this target; never for a target with an owner function.
    bool allowsStackRequest(const std::string& action, const nlohmann::ordered_json& parameters,
                            const std::string& requestID) const;
};

}  // namespace kelvo
