#include "KelvoMac/api/PairedDevice.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"

namespace kelvo {

PairedDevice PairedDevice::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    return PairedDevice{r.string("id"), r.string("name"), r.boolean("current"), r.optionalNumber("pairedAt")};
}

void PairedDevice::sortForDisplay(std::vector<PairedDevice>& devices) {
    std::stable_sort(devices.begin(), devices.end(), [](const PairedDevice& a, const PairedDevice& b) {
        return a.pairedAt.value_or(0) < b.pairedAt.value_or(0);
    });
}

}  // namespace kelvo
