#include "KelvoMac/api/ServerPreferences.h"

#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"

namespace kelvo {

ServerPreferences ServerPreferences::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    return ServerPreferences{r.boolean("fastConnection"), r.integer("shutdownHours")};
}

ServerPreferences ServerPreferences::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

nlohmann::ordered_json ServerPreferences::toJson() const {
    json::ObjectWriter w;
    w.set("fastConnection", fastConnection).set("shutdownHours", shutdownHours);
    return w.take();
}

std::string ServerPreferences::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
