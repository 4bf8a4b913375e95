// The redirect-gateway flag words a profile and a pushed option read alike.
#pragma once

#include <string_view>

namespace openvpn {

// The RerouteGatewayFlags bit that a redirect-gateway flag word stands for; 0 for any other word
// ("ipv6" and "!ipv4" are not bits: each reader handles them itself).
unsigned int redirectFlagBit(std::string_view word);

}  // namespace openvpn
