// Reads texts out of AWS replies and stack outputs that may have any shape.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace kelvo {

// The member's text, or nullptr when `object` is no object or the member is missing or no text.
const std::string* recoveryTextMember(const nlohmann::ordered_json& object, const char* key);

// The text under `key` in a map of texts, or nullptr.
inline const std::string* recoveryFindText(const std::map<std::string, std::string>& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace kelvo
