#include "KelvoMac/aws/AWSEndpoints.h"

#include "KelvoMac/aws/SetupHosts.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/URL.h"

namespace kelvo {

namespace {
std::string bundleValue(const char* key, const char* fallback) {
    auto value = Bundle::main().string(key);
    if (!value || value->empty()) return fallback;
    return *value;
}
}  // namespace

std::string AWSEndpoints::signInURL(std::string_view path) {
    return "https://" + SetupHosts::signInHost() + std::string(path);
}

std::string AWSEndpoints::mcpEndpoint() {
    return "https://" + SetupHosts::mcpHost() + "/mcp";
}

URL AWSEndpoints::mcpRequestURL() {
    return *URL::parse(mcpEndpoint() + "?oauth=initialize");
}

std::string AWSEndpoints::signupOrigin() {
    return bundleValue(signupOriginKey, "https://signin.aws.amazon.com");
}

std::string AWSEndpoints::accessTokenPrefix() {
    return bundleValue(accessTokenPrefixKey, "aoaA");
}

std::string AWSEndpoints::refreshTokenPrefix() {
    return bundleValue(refreshTokenPrefixKey, "aorA");
}

}  // namespace kelvo
