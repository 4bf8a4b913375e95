// A place where the user can run the VPN server: an AWS region with its display names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct VPNLocation {
    std::string region;  // also the location's identity
    std::string name;
    std::string country;
    std::string countryCode;
    bool available = false;

    VPNLocation(std::string region, std::string name, std::string country, std::string countryCode, bool available);

    // Two records with one region are the same location to lists, even when other fields differ.
    const std::string& id() const { return region; }

    // us-west-2, Oregon: where every fresh application starts.
    static const VPNLocation& oregon();
    // The preview list: eight available locations ending with oregon().
    static const std::vector<VPNLocation>& demoLocations();

    // All five keys required on reading. Throws json::JsonError.
    static VPNLocation fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static VPNLocation decode(std::string_view text);
    nlohmann::ordered_json toJson() const;
    std::string encode() const;

    friend bool operator==(const VPNLocation&, const VPNLocation&) = default;
};

}  // namespace kelvo
