/*
 * Accepts setup addresses only as https URLs with no user, password, port, query, fragment or path
 * beyond "/". The host must be a single label of lowercase letters and digits followed by a given
 * suffix. The two public functions differ only in which suffix they require.
 */
#include "KelvoMac/installer/SetupAddress.h"

#include <string>

#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoMac/aws/SetupHosts.h"

namespace kelvo {

namespace {

bool isLabelChar(char c) {
    // Uppercase letters, hyphens and dots are refused, so "ab1" passes and "a.b" fails.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::optional<URL> address(std::string_view text, const std::string& suffix) {
    auto url = URL::parse(text);
    if (!url || url->scheme() != std::optional<std::string>("https")) return std::nullopt;
    if (url->user() || url->password() || url->port() || url->query() || url->fragment()) return std::nullopt;
    const auto path = url->percentEncodedPath();
    if (!path.empty() && path != "/") return std::nullopt;
    const auto host = url->percentEncodedHost();
    // An empty suffix rejects everything. The host must be longer than the suffix, so the label
    // before it is never empty.
    if (!host || suffix.empty() || host->size() <= suffix.size() ||
        host->compare(host->size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    const auto label = std::string_view(*host).substr(0, host->size() - suffix.size());
    for (const char c : label)
        if (!isLabelChar(c)) return std::nullopt;
    return url;
}

}  // namespace

std::optional<URL> installerWorkerURL(std::string_view text) {
    return address(text, SetupHosts::workerHostSuffix());
}

std::optional<URL> installationPairingPage(std::string_view text) {
    return address(text, DeploymentConfiguration::controlAPIHostSuffix());
}

}  // namespace kelvo
