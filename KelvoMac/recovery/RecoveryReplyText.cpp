#include "KelvoMac/recovery/RecoveryReplyText.h"

namespace kelvo {

// Kept out of line: inlined into its callers, GCC 12 reports a null dereference inside the json
// library that cannot happen.
[[gnu::noinline]] const std::string* recoveryTextMember(const nlohmann::ordered_json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return nullptr;
    const auto& value = object.at(key);
    return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

}  // namespace kelvo
