#include "KelvoMac/api/ServerUpdateStatus.h"

#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"

namespace kelvo {

ServerUpdateStatus ServerUpdateStatus::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    return ServerUpdateStatus{r.optionalString("id"), r.optionalString("version"), r.string("phase"),
                              r.optionalString("error")};
}

ServerUpdateStatus ServerUpdateStatus::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

}  // namespace kelvo
