// The resumable record of one access recovery, kept as JSON in the private keychain item
// "aws-recovery-v1", so that a recovery survives a quit or crash and continues from its last
// completed step. Its `id` is the request id of every AWS request of the recovery and its `key`
// the device key this device enrolls with; both stay for the life of the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "KelvoMac/aws/NativeGrant.h"
#include "KelvoMac/recovery/RecoveryTarget.h"
#include "KelvoMac/recovery/RecoveryUpdate.h"
#include "Platform/core/Bytes.h"
#include "Platform/core/URL.h"

namespace kelvo {

struct RecoveryRecord {
    static constexpr const char* keychainAccount = "aws-recovery-v1";

    std::optional<NativeGrant> grant;
    std::optional<std::string> account;
    std::optional<RecoveryTarget> target;
    std::optional<std::vector<RecoveryTarget>> availableTargets;
    std::string phase = "choose";  // "choose", "confirmed", "opening" or "revoking"
    std::string id;                // a lowercase UUID
    Bytes key;                     // the raw 32-byte P-256 scalar; standard Base64 in JSON
    std::optional<URL> page;       // the pairing page; "api/window" below it is the recovery window
    std::optional<std::string> windowID;
    std::optional<RecoveryUpdate> update;

    // Phase "choose", a fresh lowercase UUID and a fresh compact-representable P-256 key.
    static RecoveryRecord make();

    // Absent fields are left out; phase, id and key are required when reading.
    nlohmann::ordered_json toJson() const;
    std::string encode() const;
    static RecoveryRecord fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static RecoveryRecord decode(std::string_view text);
};

}  // namespace kelvo
