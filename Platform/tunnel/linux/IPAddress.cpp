/*
 * Converts addresses between text and bytes and compares them by prefix: IPv4 parsed by hand as a
 * strict dotted quad, IPv6 through inet_pton, and masks turned into prefix lengths.
 */
#include "Platform/tunnel/linux/IPAddress.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace kelvo::tunnel::linuxnet {

std::string IPAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes.data(), buffer, sizeof buffer)) return {};
    return buffer;
}

std::optional<IPAddress> parseIPv4(std::string_view text) {
    IPAddress address{AF_INET, {}};
    std::size_t position = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= text.size() || text[position] != '.') return std::nullopt;
            ++position;
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            if (++digits > 3) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[position] - '0');
            ++position;
        }
        if (digits == 0 || value > 255) return std::nullopt;
        address.bytes.push_back(static_cast<std::uint8_t>(value));
    }
    if (position != text.size()) return std::nullopt;
    return address;
}

std::optional<IPAddress> parseIPv6(std::string_view text) {
    // inet_pton needs a NUL-terminated string; text of INET6_ADDRSTRLEN characters or more fails
    // before the copy.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string copy(text);
    IPAddress address{AF_INET6, Bytes(16)};
    if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
    return address;
}

std::optional<IPAddress> parseIPAddress(std::string_view text) {
    if (auto v4 = parseIPv4(text)) return v4;
    return parseIPv6(text);
}

std::optional<int> prefixOfMask(std::string_view mask) {
    auto address = parseIPv4(mask);
    if (!address) return std::nullopt;
    std::uint32_t bits = 0;
    for (auto byte : address->bytes) bits = (bits << 8) | byte;
    int prefix = 0;
    while (prefix < 32 && (bits & (0x80000000u >> prefix))) ++prefix;
    // Prefix 0 is handled apart, because shifting a 32-bit value by 32 is undefined.
    std::uint32_t expected = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    if (bits != expected) return std::nullopt;
    return prefix;
}

bool samePrefix(const Bytes& a, const Bytes& b, int prefix) {
    if (a.size() != b.size() || prefix < 0 || static_cast<std::size_t>(prefix) > a.size() * 8) return false;
    int full = prefix / 8;
    for (int i = 0; i < full; ++i)
        if (a[static_cast<std::size_t>(i)] != b[static_cast<std::size_t>(i)]) return false;
    int rest = prefix % 8;
    if (rest == 0) return true;
    // For prefix 20: bytes 0 and 1 are compared whole, then the top four bits of byte 2 with mask
    // 0xF0.
    std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a[static_cast<std::size_t>(full)] & mask) == (b[static_cast<std::size_t>(full)] & mask);
}

}  // namespace kelvo::tunnel::linuxnet
