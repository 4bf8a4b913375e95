// Reading members of the JSON replies the installer relies on. Kept out of line: GCC's
// null-dereference analysis misreads nlohmann's inlined lookups.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kelvo {

// The member of an object, or nullptr when the value is no object or has no such member.
[[gnu::noinline]] inline const nlohmann::ordered_json* replyMember(const nlohmann::ordered_json& object,
                                                                   const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The member's text; "" when it is absent or not text.
[[gnu::noinline]] inline std::string replyText(const nlohmann::ordered_json& object, const char* key) {
    const auto* value = replyMember(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace kelvo
