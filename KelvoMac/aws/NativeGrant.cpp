#include "KelvoMac/aws/NativeGrant.h"

#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"

namespace kelvo {

NativeGrant NativeGrant::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    json::ObjectReader reader(value, path);
    return {reader.string("clientID"), reader.string("access"), reader.string("refresh"), reader.number("expires")};
}

NativeGrant NativeGrant::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

nlohmann::ordered_json NativeGrant::toJson() const {
    return json::ObjectWriter()
        .set("clientID", clientID)
        .set("access", access)
        .set("refresh", refresh)
        .set("expires", expires)
        .take();
}

std::string NativeGrant::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
