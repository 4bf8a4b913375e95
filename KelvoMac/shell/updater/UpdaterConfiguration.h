// Whether this build may update itself: its update channel, bundle identifier, feed address and
// update-signing key must agree. Checked on the raw texts (a URL parser would lower-case the
// scheme and hide "HTTPS" or "Https").
#pragma once

#include <map>
#include <optional>
#include <string>

#include "Platform/core/Bytes.h"

namespace kelvo {

class Bundle;

// The Bundle keys the updater reads.
inline constexpr const char* kUpdateChannelKey = "KelvoUpdateChannel";
inline constexpr const char* kUpdateFeedURLKey = "KelvoUpdateFeedURL";
inline constexpr const char* kUpdatePublicKeyKey = "KelvoUpdatePublicKey";
inline constexpr const char* kBundleIdentifierKey = "CFBundleIdentifier";

// The identifiers each channel's builds carry, and the feed path each channel reads.
inline constexpr const char* kReleaseBundleIdentifier = "org.brindlevpn.BrindleVPN";
inline constexpr const char* kBetaBundleIdentifier = "org.brindlevpn.BrindleVPN.beta";
inline constexpr const char* kReleaseAppcastPath = "/linux/appcast.xml";
inline constexpr const char* kBetaAppcastPath = "/linux/beta/appcast.xml";

struct UpdaterConfiguration {
    std::string channel;
    std::string feedURL;
    Bytes publicKey;  // 32 bytes, Ed25519
};

// The information dictionary of a bundle: its values plus its identifier.
std::map<std::string, std::string> updaterInfo(const Bundle& bundle);

// The configuration when every rule holds, else nothing.
std::optional<UpdaterConfiguration> checkUpdaterConfiguration(const std::map<std::string, std::string>& info);

}  // namespace kelvo
