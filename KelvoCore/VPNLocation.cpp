#include "KelvoCore/VPNLocation.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/RecordCoding.h"
#include "Platform/core/Json.h"

namespace kelvo {

VPNLocation::VPNLocation(std::string region_, std::string name_, std::string country_, std::string countryCode_,
                         bool available_)
    : region(std::move(region_)),
      name(std::move(name_)),
      country(std::move(country_)),
      countryCode(std::move(countryCode_)),
      available(available_) {}

const VPNLocation& VPNLocation::oregon() {
    static const VPNLocation location("us-west-2", "Oregon", "United States", "US", true);
    return location;
}

const std::vector<VPNLocation>& VPNLocation::demoLocations() {
    static const std::vector<VPNLocation> locations{
        {"ap-southeast-2", "Sydney", "Australia", "AU", true},
        {"ca-central-1", "Montreal", "Canada", "CA", true},
        {"eu-central-1", "Frankfurt", "Germany", "DE", true},
        {"ap-northeast-1", "Tokyo", "Japan", "JP", true},
        {"ap-southeast-1", "Singapore", "Singapore", "SG", true},
        {"eu-west-2", "London", "United Kingdom", "GB", true},
        {"us-east-1", "Northern Virginia", "United States", "US", true},
        oregon(),
    };
    return locations;
}

VPNLocation VPNLocation::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    auto region = r.string("region");
    auto name = r.string("name");
    auto country = r.string("country");
    auto countryCode = r.string("countryCode");
    const bool available = r.boolean("available");
    return VPNLocation(std::move(region), std::move(name), std::move(country), std::move(countryCode), available);
}

VPNLocation VPNLocation::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

nlohmann::ordered_json VPNLocation::toJson() const {
    coding::RecordWriter w;
    w.set("region", region)
        .set("name", name)
        .set("country", country)
        .set("countryCode", countryCode)
        .set("available", available);
    return w.take();
}

std::string VPNLocation::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
