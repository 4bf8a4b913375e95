// One device paired with the installation, as the control API lists it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct PairedDevice {
    std::string id;  // the key id of the device's signing key
    std::string name;
    bool current = false;            // the device that made the request
    std::optional<double> pairedAt;  // seconds since 1970

    // Throws json::JsonError for a missing or mistyped field.
    static PairedDevice fromJson(const nlohmann::ordered_json& value, const std::string& path = {});

    // The order the application shows: by pairedAt ascending (absent counts as 0), ties in the
    // reply's order.
    static void sortForDisplay(std::vector<PairedDevice>& devices);

    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

}  // namespace kelvo
