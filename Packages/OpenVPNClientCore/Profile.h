// The client profile: directives and inline blocks, read into the settings this core honours.
// Anything the core cannot honour is refused with a message naming it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace openvpn {

struct ProfileError : std::runtime_error {
    // The message quotes profile text: control characters (NUL included) and bytes outside ASCII
    // become '?', so the reason survives as a C string and stays one printable line.
    explicit ProfileError(const std::string& message);
};

struct Profile {
    // remote: an IPv4 address in dotted decimal (as written, and its value) and a UDP port
    std::string remoteHost;
    std::uint32_t remoteAddress = 0;
    std::uint16_t remotePort = 1194;

    // inline blocks (PEM text; the static key in its own armour)
    std::string ca;
    std::string cert;
    std::string key;
    std::string tlsCrypt;

    bool remoteCertTlsServer = false;
    enum class X509NameType { None, Name, NamePrefix };
    X509NameType verifyX509Type = X509NameType::None;
    std::string verifyX509Name;
    int tlsVersionMin = 0;  // 0: library default, else 0x0301..0x0304 (TLS record versions)

    bool redirectGateway = false;  // the profile's own redirect-gateway
    bool redirectIPv4 = false;
    bool redirectIPv6 = false;
    unsigned int redirectFlags = 0;  // OpenVPNClient::RerouteGatewayFlags

    // facts the caller reads from the evaluation
    bool authUserPass = false;  // needs a user name and password
    bool externalPki = false;   // a certificate without an inline private key
    bool keyEncrypted = false;  // the inline private key needs a password
};

// Reads the profile text. Throws ProfileError with a short message (directive and reason) on the
// first thing that cannot be honoured. The facts (authUserPass, externalPki, keyEncrypted) are set
// before any such error is thrown, in `facts` when given.
Profile parseProfile(std::string_view text, Profile* facts = nullptr);

}  // namespace openvpn
