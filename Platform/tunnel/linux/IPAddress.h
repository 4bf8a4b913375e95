// IP addresses as the service reads them from the engine's settings. IPv4 text is read strictly
// as four decimal parts, leading zeros included ("010" is ten): the C library's readers take a
// leading zero for octal, which would send traffic to another host.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/core/Bytes.h"

namespace kelvo::tunnel::linuxnet {

struct IPAddress {
    int family = 0;  // AF_INET or AF_INET6
    Bytes bytes;     // 4 or 16 bytes, network order

    bool operator==(const IPAddress&) const = default;
    std::string text() const;
};

std::optional<IPAddress> parseIPv4(std::string_view text);
std::optional<IPAddress> parseIPv6(std::string_view text);
// IPv4 first, then IPv6.
std::optional<IPAddress> parseIPAddress(std::string_view text);

// The prefix length of a dotted subnet mask ("255.255.255.0" is 24); none for a mask whose ones
// are not contiguous.
std::optional<int> prefixOfMask(std::string_view mask);

// Whether the first `prefix` bits of the two addresses agree.
bool samePrefix(const Bytes& a, const Bytes& b, int prefix);

}  // namespace kelvo::tunnel::linuxnet
