#include "KelvoMac/aws/SetupText.h"

#include "KelvoCore/KelvoSigning.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Json.h"

namespace kelvo {

std::string hashText(std::string_view text) {
    return KelvoSigning::hash(text);
}

std::string jsonText(const nlohmann::ordered_json& value) {
    return json::write(value, {.sortedKeys = true, .escapeSlashes = false});
}

std::string randomToken() {
    return KelvoSigning::base64url(crypto::randomBytes(32));
}

}  // namespace kelvo
