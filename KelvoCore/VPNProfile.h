// Builds and checks the OpenVPN client profile from one session's credentials.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::VPNProfile {

// The complete profile: fixed client settings, the server address on port 1194, then the four
// checked inline blocks. Throws KelvoError: "The server returned an invalid IPv4 address." (checked
// first), "That VPN profile is too large." or "Invalid VPN profile. Reconnect.".
std::string configuration(std::string_view credentials, std::string_view address);

// Just the four normalised blocks, in the order ca, cert, key, tls-crypt. Throws KelvoError.
std::string credentials(std::string_view text);

// The largest credentials text accepted, in UTF-8 bytes.
inline constexpr std::size_t credentialsLimit = 127999;

}  // namespace kelvo::VPNProfile
