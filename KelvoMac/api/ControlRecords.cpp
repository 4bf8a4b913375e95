/*
 * Decodes the control API's small JSON records. Each decode parses the text with json::parse and
 * passes the value to fromJson. fromJson reads required members through json::ObjectReader and
 * hands nested values to their own fromJson along with the member's path, so a nested error names
 * where it occurred.
 */
#include "KelvoMac/api/ControlRecords.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/RecordCoding.h"
#include "Platform/core/Json.h"

namespace kelvo::control {

Update Update::fromJson(const nlohmann::ordered_json& value) {
    const json::ObjectReader r(value);
    auto type = r.string("type");
    // session must be an object. Its path goes to ServerSession::fromJson so that errors are
    // reported inside "session".
    const auto session = r.object("session");
    return Update{std::move(type), ServerSession::fromJson(session.raw(), session.path())};
}
Update Update::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

Ticket Ticket::fromJson(const nlohmann::ordered_json& value) {
    const json::ObjectReader r(value);
    auto url = coding::readURL(r, "url");
    return Ticket{std::move(url), r.string("ticket")};
}
Ticket Ticket::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

Locations Locations::fromJson(const nlohmann::ordered_json& value) {
    const json::ObjectReader r(value);
    auto controlRegion = r.string("controlRegion");
    // Each element is read by VPNLocation::fromJson under a path built from "locations", so an
    // element's error names the list it came from.
    auto locations = json::readArray<VPNLocation>(
        r.array("locations"), r.pathOf("locations"),
        [](const json::Json& v, const std::string& p) { return VPNLocation::fromJson(v, p); });
    return Locations{std::move(controlRegion), std::move(locations)};
}
Locations Locations::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

Failure Failure::fromJson(const nlohmann::ordered_json& value) {
    const json::ObjectReader r(value);
    // Only message is read. failureMessage depends on this decode throwing to tell an error body
    // from any other body.
    return Failure{r.string("message")};
}
Failure Failure::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

Result Result::fromJson(const nlohmann::ordered_json& value) {
    const json::ObjectReader r(value);
    return Result{json::readArray<PairedDevice>(
        r.array("devices"), r.pathOf("devices"),
        [](const json::Json& v, const std::string& p) { return PairedDevice::fromJson(v, p); })};
}
Result Result::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

}  // namespace kelvo::control
