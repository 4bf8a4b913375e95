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

std::string SetupHosts::signInHost() {
    return bundleValue(signInHostKey, "us-east-1.signin.aws.amazon.com");
}

std::string SetupHosts::mcpHost() {
    return bundleValue(mcpHostKey, "aws-mcp.us-east-1.api.aws");
}

std::string SetupHosts::workerHostSuffix() {
    return bundleValue(workerHostSuffixKey, ".lambda-url.us-west-2.on.aws");
}

bool SetupHosts::isWorkerURL(const URL& url) {
    const auto host = url.host();
    const auto suffix = workerHostSuffix();
    return host && host->size() >= suffix.size() &&
           host->compare(host->size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace kelvo
