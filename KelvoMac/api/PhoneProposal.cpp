#include "KelvoMac/api/PhoneProposal.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/TextRules.h"
#include "Platform/core/Json.h"

namespace kelvo {

std::string PhoneProposal::displayName() const {
    if (!name) return "new device";
    const auto trimmed = text::trimWhitespaceAndNewlines(*name);
    if (trimmed.empty() || trimmed == "Device") return "new device";
    return std::string(trimmed);
}

PhoneProposal PhoneProposal::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    return PhoneProposal{r.string("proposalId"), r.string("keyId"), r.string("verificationCode"),
                         r.optionalString("name")};
}

}  // namespace kelvo
