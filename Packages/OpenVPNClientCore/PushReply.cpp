/*
 * Splits a server's pushed reply into options and reads them into PushedOptions.
 * PushReplyCollector::add takes each PUSH_REPLY control message, cuts it at commas, consumes the
 * push-continuation marker and accumulates the other option strings until a part arrives that does
 * not ask for more. parsePushedOptions then splits each option into space-separated words and
 * dispatches on the first word. Options are read in order, so a later scalar overwrites an earlier
 * one, while routes, DNS addresses and search domains accumulate. ifconfig is only recorded in the
 * loop and interpreted after it, because its meaning depends on topology and route-gateway, which
 * may come in any order.
 */
#include "Packages/OpenVPNClientCore/PushReply.h"

#include "Packages/OpenVPNClientCore/AddressText.h"
#include "Packages/OpenVPNClientCore/RedirectFlags.h"

namespace openvpn {
namespace {

std::vector<std::string> words(std::string_view option) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < option.size()) {
        while (i < option.size() && option[i] == ' ') ++i;
        if (i >= option.size()) break;
        auto end = option.find(' ', i);
        if (end == std::string_view::npos) end = option.size();
        out.emplace_back(option.substr(i, end - i));
        i = end;
    }
    return out;
}

// Every parse failure ends here with the text the caller passes, the whole option or just its
// name, so the PushError names what the server sent.
[[noreturn]] void bad(const std::string& option) {
    throw PushError("pushed option not understood: " + option);
}

// Reads word i as a decimal in [min, max]; a missing word or a value outside the range throws with
// the option name. w must not be empty, since w[0] names the option in the error. Every caller's
// bounds fit in an int, so the cast keeps the value.
int number(const std::vector<std::string>& w, std::size_t i, long min, long max) {
    if (i >= w.size()) bad(w[0]);
    auto v = parseDecimal(w[i], min, max);
    if (!v) bad(w[0]);
    return static_cast<int>(*v);
}

// "1.2.3.4", "1.2.3.4:53", "::1", "[::1]:53" -> address and port (0: default)
std::optional<DnsAddress> dnsAddress(const std::string& text) {
    // A bare IPv4 or IPv6 address is tried first and leaves port 0; only text that is neither is
    // split into host and port.
    DnsAddress out;
    if (parseIPv4(text)) {
        out.address = text;
        return out;
    }
    if (parseIPv6(text)) {
        out.address = text;
        return out;
    }
    std::string host, port;
    // A bracketed IPv6 host must be followed directly by "]:": "[::1]:53" gives host "::1" and
    // port "53", while "[::1]" alone fails both here and above.
    if (!text.empty() && text[0] == '[') {
        auto close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!parseIPv6(host)) return std::nullopt;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (!parseIPv4(host)) return std::nullopt;
    }
    // Port 0 is refused, so a returned port of 0 always means that no port was written.
    auto p = parseDecimal(port, 1, 65535);
    if (!p) return std::nullopt;
    out.address = host;
    out.port = static_cast<unsigned>(*p);
    return out;
}

}  // namespace

// Each call adds one part to the options already collected; nothing is cleared until reset().
bool PushReplyCollector::add(std::string_view message) {
    constexpr std::string_view kPrefix = "PUSH_REPLY";
    // Only the prefix is checked; the text after it is read as the comma-separated list.
    if (!message.starts_with(kPrefix)) throw PushError("not a PUSH_REPLY");
    message.remove_prefix(kPrefix.size());
    int continuation = 0;
    std::size_t i = 0;
    // The bound is <= so that the last field, after the final comma or the whole text when there
    // is none, is read too; i then passes size() and the loop ends. Empty fields from doubled or
    // trailing commas are skipped.
    while (i <= message.size()) {
        auto comma = message.find(',', i);
        if (comma == std::string_view::npos) comma = message.size();
        auto option = message.substr(i, comma - i);
        i = comma + 1;
        if (option.empty()) continue;
        // The marker is consumed, not stored, so options() never contains it. 18 is the length of
        // "push-continuation " with its space, and only 1 or 2 is accepted.
        if (option.starts_with("push-continuation ")) {
            auto v = parseDecimal(option.substr(18), 1, 2);
            if (!v) throw PushError("bad push-continuation");
            continuation = static_cast<int>(*v);
            continue;
        }
        // Only option text is counted, summed over all parts since reset(), so many small parts
        // cannot pass the limit one by one.
        size_ += option.size();
        if (size_ > limit) throw PushError("the pushed options are larger than 1 MiB");
        options_.emplace_back(option);
    }
    // A part with no marker, or with 1, completes the reply; only 2 asks for more. Before the next
    // reply is collected the caller must reset().
    return continuation != 2;
}

PushedOptions parsePushedOptions(const std::vector<std::string>& options) {
    PushedOptions p;
    // net30 is the topology used when the server pushes none.
    std::string topology = "net30";
    std::vector<std::string> ifconfig;
    std::string routeGateway;
    // dhcp-option DNS entries get priorities 0, 1, 2 ... in push order, each becoming its own
    // server entry.
    int dhcpPriority = 0;

    for (const auto& option : options) {
        auto w = words(option);
        // An option of only spaces has no words and is skipped.
        if (w.empty()) continue;
        const auto& name = w[0];
        if (name == "topology") {
            if (w.size() != 2) bad(option);
            topology = w[1];
        } else if (name == "ifconfig") {
            if (w.size() != 3) bad(option);
            // Kept whole and read after the loop, where topology and route-gateway are known
            // whatever their order.
            ifconfig = w;
        } else if (name == "ifconfig-ipv6") {
            if (w.size() < 2) bad(option);
            // ifconfig-ipv6 takes addr/bits and an optional gateway; any words past the third are
            // not read.
            auto prefix = parseIPv6Prefix(w[1]);
            if (!prefix) bad(option);
            p.ipv6Local = prefix->address;
            p.ipv6PrefixLength = prefix->prefixLength;
            if (w.size() > 2) {
                if (!parseIPv6(w[2])) bad(option);
                p.ipv6Gateway = w[2];
            }
        } else if (name == "route-gateway") {
            if (w.size() != 2) bad(option);
            // "dhcp" is kept as the word itself; after the loop it leaves the subnet gateway
            // empty.
            if (w[1] != "dhcp" && !parseIPv4(w[1])) bad(option);
            routeGateway = w[1];
        } else if (name == "redirect-gateway" || name == "redirect-private") {
            // redirect-private enables no redirect of its own, but its words still set flag bits
            // and may clear redirectIPv4; "ipv6" enables IPv6 redirect only under
            // redirect-gateway. Order counts: "redirect-gateway def1 ipv6 !ipv4" ends with IPv4
            // off, IPv6 on and the def1 bit set.
            bool gateway = name == "redirect-gateway";
            if (gateway) {
                p.redirectGateway = true;
                p.redirectIPv4 = true;
            }
            for (std::size_t i = 1; i < w.size(); ++i) {
                if (const auto bit = redirectFlagBit(w[i]))
                    p.redirectFlags |= bit;
                else if (w[i] == "ipv6")
                    p.redirectIPv6 = gateway;
                else if (w[i] == "!ipv4")
                    p.redirectIPv4 = false;
                // other flags (bypass-dns) only matter to clients that add server routes themselves
            }
        } else if (name == "route") {
            if (w.size() < 2 || w.size() > 5) bad(option);
            if (!parseIPv4(w[1])) bad(option);
            PushedRoute r{w[1], 32, -1, false};
            if (w.size() > 2) {
                auto prefix = netmaskPrefix(w[2]);
                if (!prefix) bad(option);
                r.prefixLength = *prefix;
            }
            if (w.size() > 4) r.metric = number(w, 4, 0, 65535);
            p.routes.push_back(r);
        } else if (name == "route-ipv6") {
            // route-ipv6 net/bits [gateway [metric]]: as with route, the gateway word is skipped
            // and the metric is the word after it.
            if (w.size() < 2 || w.size() > 4) bad(option);
            auto prefix = parseIPv6Prefix(w[1]);
            if (!prefix) bad(option);
            PushedRoute r{prefix->address, prefix->prefixLength, -1, true};
            if (w.size() > 3) r.metric = number(w, 3, 0, 65535);
            p.routes.push_back(r);
        } else if (name == "dhcp-option") {
            if (w.size() < 3) bad(option);
            auto& kind = w[1];
            // A DNS or DNS6 entry with a port is refused, since this form carries only an address.
            // Other dhcp-option kinds are ignored.
            if (kind == "DNS" || kind == "DNS6") {
                auto address = dnsAddress(w[2]);
                if (!address || address->port != 0) bad(option);
                auto& server = p.dns.servers[dhcpPriority++];
                server.addresses.push_back(*address);
                p.dns.from_dhcp_options = true;
            } else if (kind == "DOMAIN" || kind == "DOMAIN-SEARCH" || kind == "ADAPTER_DOMAIN_SUFFIX") {
                p.dns.search_domains.push_back({w[2]});
                p.dns.from_dhcp_options = true;
            }
        } else if (name == "dns") {
            // dns server N address|port|transport|sni|resolve-domains|dnssec ..., dns search-domains ...
            if (w.size() >= 2 && w[1] == "search-domains") {
                for (std::size_t i = 2; i < w.size(); ++i) p.dns.search_domains.push_back({w[i]});
            } else if (w.size() >= 5 && w[1] == "server") {
                int priority = number(w, 2, -128, 127);
                auto& server = p.dns.servers[priority];
                auto& what = w[3];
                if (what == "address") {
                    for (std::size_t i = 4; i < w.size(); ++i) {
                        auto address = dnsAddress(w[i]);
                        if (!address) bad(option);
                        server.addresses.push_back(*address);
                    }
                } else if (what == "transport") {
                    // An unknown transport or dnssec word throws, while a server attribute other
                    // than the ones handled here is ignored.
                    if (w[4] == "plain")
                        server.transport = DnsServer::Transport::Plain;
                    else if (w[4] == "DoH")
                        server.transport = DnsServer::Transport::HTTPS;
                    else if (w[4] == "DoT")
                        server.transport = DnsServer::Transport::TLS;
                    else
                        bad(option);
                } else if (what == "resolve-domains") {
                    for (std::size_t i = 4; i < w.size(); ++i) server.domains.push_back({w[i]});
                } else if (what == "dnssec") {
                    if (w[4] == "yes")
                        server.dnssec = DnsServer::Security::Yes;
                    else if (w[4] == "no")
                        server.dnssec = DnsServer::Security::No;
                    else if (w[4] == "optional")
                        server.dnssec = DnsServer::Security::Optional;
                    else
                        bad(option);
                } else if (what == "sni") {
                    server.sni = w[4];
                }
            } else {
                // A dns option in neither form, or a server line shorter than five words, is
                // refused.
                bad(option);
            }
        } else if (name == "peer-id") {
            if (w.size() != 2) bad(option);
            // peer-id must fit in 24 bits, 0 to 0xFFFFFF.
            p.peerId = static_cast<std::uint32_t>(number(w, 1, 0, 0xFFFFFF));
        } else if (name == "cipher") {
            if (w.size() != 2) bad(option);
            p.cipher = w[1];
        } else if (name == "key-derivation") {
            if (w.size() != 2) bad(option);
            // Any other key-derivation word is accepted and leaves tlsEkm as it was.
            if (w[1] == "tls-ekm") p.tlsEkm = true;
        } else if (name == "protocol-flags") {
            // Unknown protocol flags are ignored; a later protocol-flags option never clears a
            // flag an earlier one set.
            for (std::size_t i = 1; i < w.size(); ++i) {
                if (w[i] == "tls-ekm") p.tlsEkm = true;
                if (w[i] == "cc-exit") p.ccExit = true;
                if (w[i] == "dyn-tls-crypt") p.dynTlsCrypt = true;
            }
        } else if (name == "tun-mtu") {
            if (w.size() != 2) bad(option);
            p.tunMtu = number(w, 1, 0, 65535);
        } else if (name == "ping") {
            if (w.size() != 2) bad(option);
            // 0 is accepted here; the session treats a 0 ping or ping-restart as off.
            p.ping = number(w, 1, 0, 0x7fffffff);
        } else if (name == "ping-restart") {
            if (w.size() != 2) bad(option);
            p.pingRestart = number(w, 1, 0, 0x7fffffff);
        } else if (name == "comp-lzo" || name == "compress") {
            // Compression is never offered, so a server may only confirm that it is off.
            if (!(name == "comp-lzo" && w.size() == 2 && w[1] == "no")) throw PushError("compression is not supported");
        }
        // anything else (tun-ipv6, echo, setenv, block-ipv6, auth-token ...) needs nothing here
    }

    // topology is checked only when ifconfig was pushed; a pushed topology without ifconfig is
    // never validated.
    if (!ifconfig.empty()) {
        if (!parseIPv4(ifconfig[1]) || !parseIPv4(ifconfig[2])) bad("ifconfig");
        p.ipv4Local = ifconfig[1];
        if (topology == "subnet") {
            auto prefix = netmaskPrefix(ifconfig[2]);
            if (!prefix) bad("ifconfig");
            p.ipv4PrefixLength = *prefix;
            p.ipv4Gateway = routeGateway == "dhcp" ? "" : routeGateway;
        } else if (topology == "net30" || topology == "p2p") {
            p.net30 = topology == "net30";
            p.ipv4PrefixLength = p.net30 ? 30 : 32;
            p.ipv4Gateway = ifconfig[2];
        } else {
            throw PushError("topology not supported: " + topology);
        }
    }
    return p;
}

}  // namespace openvpn
