// rtnetlink messages, built and read as bytes: the requests the service sends (link up and MTU,
// addresses, routes, dumps) and the replies and notifications it reads (routes, links, errors).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/Bytes.h"
#include "Platform/tunnel/linux/IPAddress.h"

namespace kelvo::tunnel::linuxnet {

// The routing protocol number the service marks its routes with, so that removing one of them
// never removes an equal route somebody else added.
inline constexpr std::uint8_t routeProtocol = 211;
inline constexpr std::uint32_t mainTable = 254;

struct Route {
    int family = 0;
    Bytes destination;  // 4 or 16 bytes; all zero for a default route
    int prefixLength = 0;
    std::optional<Bytes> gateway;
    int outputInterface = 0;  // 0: none
    std::uint32_t table = mainTable;
    std::optional<std::uint32_t> priority;
    std::uint8_t protocol = routeProtocol;
    std::uint8_t type = 1;  // RTN_UNICAST

    bool operator==(const Route&) const = default;
    std::string describe() const;  // "10.0.0.0/8 via 192.0.2.1 dev 3"
};

struct Link {
    int index = 0;
    std::string name;
    unsigned flags = 0;       // IFF_UP, IFF_RUNNING ...
    unsigned short type = 0;  // ARPHRD_...
    bool operator==(const Link&) const = default;
};

// One message read from a netlink socket.
struct NetlinkMessage {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t sequence = 0;
    Bytes payload;  // after the netlink header
};

namespace netlink {

// Requests; each asks for an acknowledgement (or is a dump).
Bytes setLinkUp(int index, std::optional<int> mtu, std::uint32_t sequence);
Bytes addAddress(int index, const IPAddress& address, int prefixLength, std::uint32_t sequence);
Bytes addRoute(const Route& route, std::uint32_t sequence);
Bytes deleteRoute(const Route& route, std::uint32_t sequence);
Bytes dumpRoutes(int family, std::uint32_t sequence);
Bytes dumpLinks(std::uint32_t sequence);

// Splits a datagram into messages; a truncated or malformed message ends the list.
std::vector<NetlinkMessage> parse(ByteView datagram);
// The errno of an error message (0 for an acknowledgement); none for other messages.
std::optional<int> errorOf(const NetlinkMessage& message);
// A route message (new or deleted route); none for others or unreadable ones.
std::optional<Route> routeOf(const NetlinkMessage& message);
std::optional<Link> linkOf(const NetlinkMessage& message);

}  // namespace netlink

}  // namespace kelvo::tunnel::linuxnet
