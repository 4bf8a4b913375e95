// A setup link: the one-time code of a new installation and the origin of the setup service that
// issued it. Only a link of exactly the expected shape, from the configured setup origin, is
// accepted, so nothing else ever reaches the installer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Platform/core/URL.h"

namespace kelvo {

struct InstallInvitation {
    URL origin;        // https, equal to the configured setup origin
    std::string code;  // 43 characters of the URL-safe Base64 alphabet

    // The largest link accepted, in UTF-8 bytes.
    static constexpr std::size_t textLimit = 2047;

    // Reads a link "brindlevpn://install?v=1&origin=...&code=..." against the expected origin (the
    // Bundle value KelvoSetupOrigin). Throws KelvoError "Scan a setup code from Brindle VPN." for
    // any fault of its shape and "Secure setup is unavailable." for an origin that is not https.
    static InstallInvitation parse(std::string_view text, std::string_view expectedOrigin);

    static InstallInvitation fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    nlohmann::ordered_json toJson() const;

    // Origins compare by their text.
    friend bool operator==(const InstallInvitation&, const InstallInvitation&) = default;
};

// Whether the scheme is one of the application's own: "brindlevpn", or one the first entry of the
// Bundle value "CFBundleURLTypes" declares. That value is the JSON text of the URL types, an
// array of objects each with an array "CFBundleURLSchemes" of strings, for example
// [{"CFBundleURLSchemes":["brindlevpn"]}]. A missing value, text that is no such array, an
// empty array, a first entry without schemes or with a scheme that is not a string all leave
// the single scheme "brindlevpn". Compared case-sensitively; read on every call.
bool isAllowedSetupScheme(const std::optional<std::string>& scheme);

}  // namespace kelvo
