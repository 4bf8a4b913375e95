// One recoverable installation in the user's AWS account, built from the description of its
// CloudFormation stack and checked strictly, because every AWS request of a recovery is derived
// from it. It works in one of two modes, fixed when it is built: owner mode (the stack names an
// owner function that opens the recovery window and approves this device) and stack mode
// (recovery creates a restore pairing stack and an approval stack from the installation's own
// templates).
//
// The target also holds the allow-lists NativeAWS applies while it recovers this installation:
// every Lambda invocation and every stack change must have exactly the keys and values the
// recovery steps build. They answer yes or no and never throw.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Platform/core/URL.h"

namespace kelvo {

struct RecoveryTarget {
    std::string name;                                    // the installation stack's name
    std::string account;                                 // the signed-in AWS account id
    std::string installation;                            // 32 lowercase hex digits
    URL apiURL;                                          // the control API
    std::string pairingName;                             // stack mode: the restore pairing stack's name
    std::string pairingTemplate;                         // stack mode: its template
    std::string pairingRole;                             // stack mode: the role CloudFormation assumes for both stacks
    std::string approvalPrefix;                          // stack mode: the approval stack's name begins with it
    std::string approvalTemplate;                        // stack mode: the approval stack's template
    std::optional<std::string> ownerFunction;            // owner mode: the owner function's ARN
    std::optional<URL> pairingPage;                      // owner mode: the recovery window's base URL
    std::optional<std::string> recoveryProtocolVersion;  // "2": recoverable without an update

    // Builds and checks the target of one DescribeStacks stack object for the signed-in account.
    // Throws KelvoError with the refusal's sentence (or DeploymentConfiguration's).
    static RecoveryTarget fromStack(const nlohmann::ordered_json& stack, const std::string& account);

    const std::string& id() const { return name; }
    bool supportsRecovery() const { return recoveryProtocolVersion == std::string("2"); }

    // A Lambda "Invoke" of the owner function whose payload is exactly {"requestId": requestID,
    // "ownerAction": an action allowsOwnerAction accepts}, for a request id that is a UUID.
    bool allowsInvoke(const nlohmann::ordered_json& parameters, const std::string& requestID) const;
    // The two owner actions, only for an owner-mode target that supports recovery:
    // {"Action": "OpenWindow", "Mode": "restore"}, and the approval {"Action": "Approve",
    // "WindowId": UUID, "ProposalId": UUID, "Fingerprint": 64 lowercase hex digits}.
    bool allowsOwnerAction(const std::map<std::string, std::string>& action) const;
    // The stale restore pairing stack's deletion, the restore pairing stack's creation and the
    // approval stack's creation, exactly as recovery builds them; stack mode only.
    bool allowsStackRequest(const std::string& action, const nlohmann::ordered_json& parameters,
                            const std::string& requestID) const;

    // The field names as keys; ownerFunction, pairingPage and recoveryProtocolVersion left out
    // when absent. Decoding requires the other fields. A stored format (the recovery record).
    nlohmann::ordered_json toJson() const;
    static RecoveryTarget fromJson(const nlohmann::ordered_json& value, const std::string& path = {});

    friend bool operator==(const RecoveryTarget&, const RecoveryTarget&) = default;
};

// The text-to-text map of a stack's "Outputs" list ("OutputKey" to "OutputValue"): entries that
// lack either are skipped, the first of a repeated key wins, anything but a list of text-to-text
// objects gives an empty map.
std::map<std::string, std::string> recoveryStackOutputs(const nlohmann::ordered_json& stack);

}  // namespace kelvo
