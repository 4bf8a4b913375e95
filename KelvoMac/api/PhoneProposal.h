// A new device waiting in the open pairing window for approval.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct PhoneProposal {
    std::string proposalId;
    std::string keyId;  // key id of the proposing device's signing key
    std::string verificationCode;
    std::optional<std::string> name;

    // The name shown when asking for approval: the trimmed name, or "new device" when there is
    // none, it is blank or it is the generic "Device".
    std::string displayName() const;

    // Throws json::JsonError for a missing or mistyped field.
    static PhoneProposal fromJson(const nlohmann::ordered_json& value, const std::string& path = {});

    friend bool operator==(const PhoneProposal&, const PhoneProposal&) = default;
};

}  // namespace kelvo
