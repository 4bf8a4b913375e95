// Address texts of profiles and pushed options, parsed by hand: the usual C library readers take
// a leading zero for octal, while profiles mean decimal ("010" is ten).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace openvpn {

// Four dot-separated decimal parts of 0..255, any number of leading zeros. Host byte order.
std::optional<std::uint32_t> parseIPv4(std::string_view text);
std::string formatIPv4(std::uint32_t address);

// Prefix length of a contiguous dotted netmask ("255.255.255.0" -> 24), or nullopt.
std::optional<int> netmaskPrefix(std::string_view netmask);

// IPv6 address text (inet_pton rules; no octal there), 16 bytes in network order.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text);

// "addr/bits" of IPv6 with bits 0..128.
struct IPv6Prefix {
    std::string address;
    int prefixLength = 128;
};
std::optional<IPv6Prefix> parseIPv6Prefix(std::string_view text);

// Decimal integer with no sign, within [min, max].
std::optional<long> parseDecimal(std::string_view text, long min, long max);

}  // namespace openvpn
