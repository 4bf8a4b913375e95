/*
 * Maps a redirect-gateway flag word to its RerouteGatewayFlags bit by a linear search of a
 * five-entry table. Matching is exact and case-sensitive, and 0 marks a word without a bit, which
 * the callers take as the signal to try their own words.
 */
#include "Packages/OpenVPNClientCore/RedirectFlags.h"

#include <array>
#include <utility>

#include "Packages/OpenVPNClientCore/ClientAPI.h"

namespace openvpn {

unsigned int redirectFlagBit(std::string_view word) {
    using Flags = ClientAPI::OpenVPNClient::RerouteGatewayFlags;
    static constexpr std::array<std::pair<std::string_view, unsigned int>, 5> bits = {{
        {"def1", Flags::RedirectGatewayDef1},
        {"bypass-dhcp", Flags::RedirectGatewayBypassDhcp},
        {"block-local", Flags::RedirectGatewayBlockLocal},
        {"local", Flags::RedirectGatewayLocal},
        {"autolocal", Flags::RedirectGatewayAutoLocal},
    }};
    for (const auto& [name, bit] : bits)
        if (word == name) return bit;
    return 0;
}

}  // namespace openvpn
