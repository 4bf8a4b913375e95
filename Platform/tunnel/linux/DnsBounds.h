// How much of a tunnel's DNS lists the machine takes. A server may push any number of servers and
// domains; what the service writes is cut to what the resolver reads, in the pushed order, so a
// long push neither grows the files the service writes and reads back nor fails the tunnel. The
// log says once what was left out.
#pragma once

#include <cstddef>
#include <string>

#include "Platform/tunnel/linux/DnsConfigurator.h"

namespace kelvo::tunnel::linuxnet {

struct DnsBounds {
    std::size_t servers;
    std::size_t domains;       // match domains besides the empty one (every domain), which is always kept
    std::size_t domainLength;  // characters of those domains together, one separator after each but the last
};

// resolv.conf, the service's own or a resolvconf record: glibc's resolver reads three name servers
// (MAXNS) and a search list of six domains in 256 characters.
inline constexpr DnsBounds resolvConfBounds{3, 6, 256};
// systemd-resolved's link settings: it asks one server at a time and moves on to the next when it
// fails, so sixteen are more than a tunnel needs; 64 routing domains of up to 256 characters.
inline constexpr DnsBounds resolvedBounds{16, 64, 64 * 256};

// The request cut to `bounds`: the first servers and domains in their order (a domain that does not
// fit ends the list). What was left out is logged once, naming `place` (what takes the servers).
DnsRequest boundedRequest(const DnsRequest& request, const DnsBounds& bounds, const std::string& place);

}  // namespace kelvo::tunnel::linuxnet
