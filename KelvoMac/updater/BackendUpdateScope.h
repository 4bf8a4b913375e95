// The exact AWS resources one backend update may touch, and the exact requests it sends them.
// body() builds every request body an update sends to its stack, its change set and its state
// table; allows() is the local allow-list that the AWS session's call gate asks about every
// request while the scope is set: a CloudFormation or DynamoDB request passes only when its body
// equals the one body() builds, the S3 upload only when it stores exactly the verified template
// under the update's own key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/BackendUpdateTarget.h"

namespace kelvo {

struct BackendUpdateScope {
    std::string stack;                     // the installation's stack name
    std::string stackID;                   // its full stack id (ARN)
    std::string account;                   // the AWS account id
    std::string table;                     // the state table (partition key "pk")
    std::string bucket;                    // the release bucket; empty until discovery verified it
    std::string installationName;          // the stack parameter "InstallationName"
    std::string id;                        // the update id: names the change set, the template object and the locks
    BackendUpdateTarget release;           // the release being installed
    std::string templateURL;               // the uploaded template in the release bucket; empty until prepared
    std::string releaseURL;                // the verified delivery's release URL; empty until prepared
    std::optional<bool> bootstrap;         // the update also holds the backend's operation lock
    std::optional<std::int64_t> lockTime;  // seconds since 1970 when the current run began

    // The name that builds the DynamoDB "DeleteItem" body releasing the operation lock.
    static constexpr const char* releaseBootstrapLock = "ReleaseBootstrapLock";

    // The request body for an AWS action (or releaseBootstrapLock). Throws KelvoError
    // "Unsupported backend update action." for any other name.
    nlohmann::ordered_json body(const std::string& action) const;

    // True only for the requests of this scope's own update. Never throws.
    bool allows(const std::string& service, const std::string& action, const nlohmann::ordered_json& body) const;

    std::string changeSetName() const { return "BrindleVPNUpdate-" + id; }

    // Coded with the field names as keys, in declaration order; bootstrap and lockTime are omitted
    // when absent. Decoding requires the other ten keys and trusts their values.
    nlohmann::ordered_json toJson() const;
    static BackendUpdateScope fromJson(const nlohmann::ordered_json& value, const std::string& path = {});

    friend bool operator==(const BackendUpdateScope&, const BackendUpdateScope&) = default;
};

// Deep equality of JSON values where key order never matters: the same key set at every level,
// equal strings, numbers (by value) and booleans, lists of equal elements in the same order.
bool jsonValuesEqual(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace kelvo
