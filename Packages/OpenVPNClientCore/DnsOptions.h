// DNS settings a server pushed, as the tunnel builder receives them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace openvpn {

struct DnsAddress {
    std::string address;    // IPv4 or IPv6 address text
    unsigned int port = 0;  // 0: the default port (53)
};

struct DnsDomain {
    std::string domain;
};

struct DnsServer {
    enum class Transport { Unset, Plain, HTTPS, TLS };
    enum class Security { Unset, No, Yes, Optional };

    std::vector<DnsAddress> addresses;
    std::vector<DnsDomain> domains;  // split-DNS domains of this server; empty: every domain
    Transport transport = Transport::Unset;
    Security dnssec = Security::Unset;
    std::string sni;  // server name for an encrypted transport
};

struct DnsOptions {
    std::vector<DnsDomain> search_domains;
    std::map<int, DnsServer> servers;  // by priority, lowest first
    bool from_dhcp_options = false;    // built from "dhcp-option DNS/DOMAIN" rather than "dns"
};

}  // namespace openvpn
