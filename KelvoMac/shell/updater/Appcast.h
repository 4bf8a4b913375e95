// The update feed: an RSS document whose items each offer one release of the application as a
// package to download, with its length and an Ed25519 signature over the package's bytes.
//
//   <rss version="2.0" xmlns:brindle="https://brindlevpn.org/xml/appcast/1">
//     <channel>
//       <item>
//         <title>Brindle VPN 1.2.0</title>
//         <brindle:version>1.2.0</brindle:version>
//         <brindle:build>57</brindle:build>
//         <enclosure url="https://…/brindlevpn_1.2.0_amd64.deb" length="123456"
//                    type="application/vnd.debian.binary-package" brindle:signature="…base64…"/>
//       </item>
//     </channel>
//   </rss>
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/Bytes.h"

namespace kelvo {

inline constexpr const char* kAppcastNamespace = "https://brindlevpn.org/xml/appcast/1";

// A release number: one to four dot-separated decimal parts.
struct AppcastVersion {
    std::vector<std::uint32_t> parts;
    std::uint64_t build = 0;

    static std::optional<AppcastVersion> parse(std::string_view version, std::string_view build);
    std::string text() const;
    // Part by part (missing parts are 0), then the build.
    std::strong_ordering operator<=>(const AppcastVersion& other) const;
    bool operator==(const AppcastVersion& other) const { return (*this <=> other) == 0; }
};

struct AppcastItem {
    std::string title;
    AppcastVersion version;
    std::string url;
    std::uint64_t length = 0;
    Bytes signature;  // 64 bytes
};

struct Appcast {
    std::vector<AppcastItem> items;  // the well-formed ones, in feed order
    int malformedItems = 0;
};

// Throws KelvoError when the text is not a well-formed feed document.
Appcast parseAppcast(const std::string& text);

// The newest well-formed item, if any.
std::optional<AppcastItem> newestItem(const Appcast& appcast);

}  // namespace kelvo
