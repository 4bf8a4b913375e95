#include "KelvoCore/VPNProfile.h"

#include <array>

#include "KelvoCore/TextRules.h"
#include "Platform/core/Errors.h"

namespace kelvo::VPNProfile {
namespace {

struct Block {
    std::string_view name;
    std::string_view marker;
};

// The tls-crypt marker is the label of OpenVPN's version 1 static key format.
constexpr std::array<Block, 4> blocks{{
    {"ca", "CERTIFICATE"},
    {"cert", "CERTIFICATE"},
    {"key", "PRIVATE KEY"},
    {"tls-crypt", "OpenVPN Static key V1"},
}};

constexpr std::string_view invalidAddress = "The server returned an invalid IPv4 address.";
constexpr std::string_view invalidProfile = "Invalid VPN profile. Reconnect.";

// Leading zeros are decimal ("010" is ten): the system's address parsers would read them as octal.
bool isDottedIPv4(std::string_view address) {
    const auto parts = text::splitKeepingEmpty(address, '.');
    if (parts.size() != 4) return false;
    for (const auto part : parts) {
        if (part.empty()) return false;
        unsigned value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255) return false;
        }
    }
    return true;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

}  // namespace

std::string credentials(std::string_view text) {
    if (text.size() > credentialsLimit) throw KelvoError("That VPN profile is too large.");
    std::string out;
    for (const auto& block : blocks) {
        const std::string open = "<" + std::string(block.name) + ">";
        const std::string close = "</" + std::string(block.name) + ">";
        if (occurrences(text, open) != 1 || occurrences(text, close) != 1)
            throw KelvoError(std::string(invalidProfile));
        const auto bodyStart = text.find(open) + open.size();
        const auto closeAt = text.find(close, bodyStart);
        if (closeAt == std::string_view::npos) throw KelvoError(std::string(invalidProfile));
        const auto body = text::trimWhitespaceAndNewlines(text.substr(bodyStart, closeAt - bodyStart));
        if (body.find('<') != std::string_view::npos || body.find('>') != std::string_view::npos ||
            body.find(block.marker) == std::string_view::npos || body.find("ENCRYPTED") != std::string_view::npos)
            throw KelvoError(std::string(invalidProfile));
        out.append(open).append("\n").append(body).append("\n").append(close).append("\n");
    }
    return out;
}

std::string configuration(std::string_view credentialsText, std::string_view address) {
    if (!isDottedIPv4(address)) throw KelvoError(std::string(invalidAddress));
    std::string profile =
        "client\n"
        "dev tun\n"
        "proto udp\n";
    profile.append("remote ").append(address).append(" 1194\n");
    profile +=
        "nobind\n"
        "persist-key\n"
        "persist-tun\n"
        "remote-cert-tls server\n"
        "verify-x509-name kelvo-server name\n"
        "tls-version-min 1.2\n"
        "cipher AES-256-GCM\n"
        "auth SHA256\n"
        "redirect-gateway def1 ipv6\n"
        "verb 1\n";
    profile += credentials(credentialsText);
    return profile;
}

}  // namespace kelvo::VPNProfile
