// This device's enrollment waiting for approval: the invitation it proposed itself under, the
// proposal's id and the new signing key. Kept as JSON in the private keychain item
// "pending-enrollment-v1" until the enrollment ends.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/PairingInvitation.h"
#include "Platform/core/Bytes.h"

namespace kelvo {

struct PendingEnrollment {
    PairingInvitation invitation;
    std::string proposalID;  // a random UUID, lower case; the stored key is spelled "proposalID"
    Bytes privateKey;        // the raw P-256 scalar; standard Base64 with padding in JSON

    // The key id of the pending key (lowercase hex SHA-256 of its uncompressed public key), the
    // same id under which the device signs once paired; "" when the key does not load.
    std::string pendingPublicKey() const;

    // All three keys required; the invitation in its own format.
    static PendingEnrollment fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static PendingEnrollment decode(std::string_view text);
    nlohmann::ordered_json toJson() const;
    std::string encode() const;

    friend bool operator==(const PendingEnrollment&, const PendingEnrollment&) = default;
};

}  // namespace kelvo
