// The persisted state of one backend update: which installation and release it concerns, its id,
// the AWS sign-in and scope it uses, and where it stands. Stored as JSON in the keychain item
// "backend-update-v1" and rewritten after every step, so an update survives a restart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/BackendUpdateTarget.h"
#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoMac/aws/NativeGrant.h"
#include "KelvoMac/updater/BackendUpdateScope.h"

namespace kelvo {

struct BackendUpdateRecord {
    DeploymentConfiguration configuration;
    BackendUpdateTarget target;
    std::string id;                    // lower-case UUID: names the change set, the template object and the lock
    std::optional<NativeGrant> grant;  // the AWS sign-in the update uses
    std::optional<BackendUpdateScope> scope;
    std::string phase;                 // "prepare" … "finish", "failed", or "remote…" for backend-applied updates
    std::optional<bool> remote;        // true: the backend applies the update itself
    double expiresAt = 0;              // when the verified package's download ends; 0 before "prepare"
    std::vector<std::string> changes;  // the reviewed change-set lines
    std::optional<std::string> permissions;  // the template's IAM resources as sorted, pretty JSON

    // A new update of `target` for `configuration`: a fresh id, phase "prepare", nothing else.
    static BackendUpdateRecord make(DeploymentConfiguration configuration, BackendUpdateTarget target);

    bool isRemote() const { return remote.value_or(false); }

    // Keys equal the field names; absent optionals are omitted. Decoding requires every other
    // field and throws json::JsonError.
    nlohmann::ordered_json toJson() const;
    static BackendUpdateRecord fromJson(const nlohmann::ordered_json& value, const std::string& path = {});

    friend bool operator==(const BackendUpdateRecord&, const BackendUpdateRecord&) = default;
};

// Phases in which a started update can no longer be cancelled.
bool isUncancellableUpdatePhase(std::string_view phase);

}  // namespace kelvo
