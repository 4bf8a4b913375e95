/*
 * Parses and formats the address text of profiles by hand. Decimal fields go through parseDecimal,
 * IPv4 builds a host-order integer part by part, netmasks must be contiguous, and IPv6 goes to
 * inet_pton after a length check.
 */
#include "Packages/OpenVPNClientCore/AddressText.h"

#include <arpa/inet.h>

namespace openvpn {

std::optional<long> parseDecimal(std::string_view text, long min, long max) {
    if (text.empty()) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > max) return std::nullopt;  // also stops overflow on long runs of digits
    }
    // min is checked only at the end, because each further digit can only raise the value.
    if (value < min) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        // For the last part dot is npos, so the substring runs to the end. An empty part, as in
        // "1..2.3" or with a trailing dot, fails in parseDecimal.
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto value = parseDecimal(part, 0, 255);
        if (!value) return std::nullopt;
        address = (address << 8) | static_cast<std::uint32_t>(*value);
        ++parts;
        if (dot == std::string_view::npos) break;
        // Rejects a fifth part: "1.2.3.4.5" fails here instead of shifting the first octet out.
        if (parts == 4) return std::nullopt;
        start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return address;
}

std::string formatIPv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

std::optional<int> netmaskPrefix(std::string_view netmask) {
    auto mask = parseIPv4(netmask);
    if (!mask) return std::nullopt;
    int prefix = 0;
    while (prefix < 32 && (*mask & (0x80000000u >> prefix))) ++prefix;
    std::uint32_t expected = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    if (*mask != expected) return std::nullopt;
    return prefix;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    // The copy supplies the terminating NUL that inet_pton needs; the length check keeps longer
    // text from reaching it.
    if (text.empty() || text.size() > 45) return std::nullopt;
    std::string copy(text);
    std::array<std::uint8_t, 16> out{};
    if (inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

std::optional<IPv6Prefix> parseIPv6Prefix(std::string_view text) {
    IPv6Prefix result;
    auto slash = text.find('/');
    // Without a slash, substr takes the whole text and the prefix length stays at 128.
    auto address = text.substr(0, slash);
    if (!parseIPv6(address)) return std::nullopt;
    result.address = std::string(address);
    if (slash != std::string_view::npos) {
        auto bits = parseDecimal(text.substr(slash + 1), 0, 128);
        if (!bits) return std::nullopt;
        result.prefixLength = static_cast<int>(*bits);
    }
    return result;
}

}  // namespace openvpn
