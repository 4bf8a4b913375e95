#include "KelvoMac/shell/updater/UpdaterConfiguration.h"

#include "Platform/core/Bundle.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/URL.h"

namespace kelvo {

std::map<std::string, std::string> updaterInfo(const Bundle& bundle) {
    auto info = bundle.values();
    if (!bundle.identifier().empty()) info[kBundleIdentifierKey] = bundle.identifier();
    return info;
}

std::optional<UpdaterConfiguration> checkUpdaterConfiguration(const std::map<std::string, std::string>& info) {
    if (info.empty()) return std::nullopt;
    const auto value = [&](const char* key) -> std::optional<std::string> {
        auto it = info.find(key);
        if (it == info.end()) return std::nullopt;
        return it->second;
    };

    const auto channel = value(kUpdateChannelKey);
    if (channel != "production" && channel != "beta") return std::nullopt;
    const bool beta = channel == "beta";
    if (value(kBundleIdentifierKey) != (beta ? kBetaBundleIdentifier : kReleaseBundleIdentifier)) return std::nullopt;

    const auto feed = value(kUpdateFeedURLKey);
    if (!feed) return std::nullopt;
    const auto url = URL::parse(*feed);
    if (!url) return std::nullopt;
    if (url->scheme() != "https") return std::nullopt;  // exactly, as written
    if (url->percentEncodedPath() != (beta ? kBetaAppcastPath : kReleaseAppcastPath)) return std::nullopt;
    if (url->query() || url->fragment()) return std::nullopt;
    const auto host = url->host();
    if (!host || host->empty()) return std::nullopt;
    if (url->user() || url->password()) return std::nullopt;
    if (feed->find("$(") != std::string::npos) return std::nullopt;  // an unexpanded build setting

    const auto keyText = value(kUpdatePublicKeyKey);
    if (!keyText) return std::nullopt;
    auto key = crypto::fromBase64(*keyText);
    if (!key || key->size() != 32) return std::nullopt;
    return UpdaterConfiguration{*channel, *feed, std::move(*key)};
}

}  // namespace kelvo
