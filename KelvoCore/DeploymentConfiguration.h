// Where a paired installation lives: its control API's base URL and region, and when known its
// identity and AWS account.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Platform/core/URL.h"

namespace kelvo {

struct DeploymentConfiguration {
    URL apiURL;
    std::string region;
    std::optional<std::string> installationId;  // 32 lowercase hexadecimal digits
    std::optional<std::string> accountId;       // 12 decimal digits

    DeploymentConfiguration(URL apiURL, std::string region, std::optional<std::string> installationId = std::nullopt,
                            std::optional<std::string> accountId = std::nullopt);

    // Runs the checks in order; throws KelvoError "Scan your VPN setup code." for the region and
    // the URL, then "Invalid installation identity.", then "Invalid AWS account.".
    void validate() const;

    // The end every control API host must have: the API Gateway domain of region us-west-2.
    // The Bundle value KelvoControlAPIDomainSuffix overrides the default.
    static std::string controlAPIHostSuffix();

    // Throws json::JsonError for a missing key, a wrong type or URL text that is no URL.
    static DeploymentConfiguration fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static DeploymentConfiguration decode(std::string_view text);
    nlohmann::ordered_json toJson() const;
    std::string encode() const;

    // The URLs compare by their text.
    friend bool operator==(const DeploymentConfiguration&, const DeploymentConfiguration&) = default;
};

}  // namespace kelvo
