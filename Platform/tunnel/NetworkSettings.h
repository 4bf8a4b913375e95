// The network settings of a packet tunnel: what the engine asks the provider to apply to the
// tunnel interface (addresses, routes, DNS, MTU). Plain values; the provider applies them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvo::tunnel {

struct IPv4Route {
    std::string destinationAddress;
    std::string destinationSubnetMask;  // dotted, "255.255.255.0"

    static IPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
    bool operator==(const IPv4Route&) const = default;
};

struct IPv6Route {
    std::string destinationAddress;
    int destinationNetworkPrefixLength = 0;

    static IPv6Route defaultRoute() { return {"::", 0}; }
    bool operator==(const IPv6Route&) const = default;
};

struct IPv4Settings {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;  // parallel to addresses
    std::vector<IPv4Route> includedRoutes;
    std::vector<IPv4Route> excludedRoutes;
    bool operator==(const IPv4Settings&) const = default;
};

struct IPv6Settings {
    std::vector<std::string> addresses;
    std::vector<int> networkPrefixLengths;  // parallel to addresses
    std::vector<IPv6Route> includedRoutes;
    std::vector<IPv6Route> excludedRoutes;
    bool operator==(const IPv6Settings&) const = default;
};

struct DNSSettings {
    std::vector<std::string> servers;
    // Domains resolved through these servers; one empty text means every domain.
    std::optional<std::vector<std::string>> matchDomains;
    // The match domains are not used as search domains.
    bool matchDomainsNoSearch = false;
    bool operator==(const DNSSettings&) const = default;
};

struct PacketTunnelNetworkSettings {
    std::string tunnelRemoteAddress;
    std::optional<IPv4Settings> ipv4Settings;
    std::optional<IPv6Settings> ipv6Settings;
    std::optional<DNSSettings> dnsSettings;
    std::optional<int> mtu;
    bool operator==(const PacketTunnelNetworkSettings&) const = default;
};

}  // namespace kelvo::tunnel
