// The options a tunnel is started with: names mapped to texts, numbers, booleans or bytes. On the
// service's socket a bytes value is written as {"data": base64}.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "Platform/core/Bytes.h"

namespace kelvo::tunnel {

using StartOptionValue = std::variant<std::string, std::int64_t, double, bool, Bytes>;
using StartOptions = std::map<std::string, StartOptionValue>;

namespace startOptionLimits {
inline constexpr std::size_t entries = 16;
inline constexpr std::size_t name = 256;
inline constexpr std::size_t value = 256 * 1024;  // bytes of one text or data value
}  // namespace startOptionLimits

// Throws json::JsonError for anything but an object of such values within the limits.
StartOptions startOptionsFromJson(const nlohmann::ordered_json& value, const std::string& path);
nlohmann::ordered_json startOptionsToJson(const StartOptions& options);

}  // namespace kelvo::tunnel
