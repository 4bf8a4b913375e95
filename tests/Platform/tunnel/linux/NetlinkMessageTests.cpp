// The rtnetlink messages the service builds, read back field by field; the route the host route
// follows; the path the links and routes make; addresses read strictly.
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "Platform/tunnel/linux/NetlinkMessage.h"
#include "Platform/tunnel/linux/NetlinkPathMonitor.h"
#include "Platform/tunnel/linux/RouteSelection.h"

namespace kelvo::tunnel::linuxnet {
namespace {

Bytes v4(const char* text) {
    return parseIPv4(text).value().bytes;
}

// The attributes of a built message after its family header, by type.
std::map<int, Bytes> attributesOf(const Bytes& message, std::size_t familyHeader) {
    std::map<int, Bytes> out;
    std::size_t position = NLMSG_HDRLEN + NLMSG_ALIGN(familyHeader);
    while (position + sizeof(rtattr) <= message.size()) {
        rtattr attr{};
        std::memcpy(&attr, message.data() + position, sizeof attr);
        out[attr.rta_type] = Bytes(message.begin() + static_cast<long>(position + RTA_LENGTH(0)),
                                   message.begin() + static_cast<long>(position + attr.rta_len));
        position += RTA_ALIGN(attr.rta_len);
    }
    return out;
}

template <typename T>
T headerOf(const Bytes& message) {
    T value{};
    std::memcpy(&value, message.data() + NLMSG_HDRLEN, sizeof value);
    return value;
}

std::uint32_t u32(const Bytes& bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

TEST(NetlinkMessage, HostRouteThroughTheOldGatewayIsExclusiveAndMarkedAsOurs) {
    Route route;
    route.family = AF_INET;
    route.destination = v4("203.0.113.9");
    route.prefixLength = 32;
    route.gateway = v4("192.0.2.1");
    route.outputInterface = 7;
    auto message = netlink::addRoute(route, 42);

    nlmsghdr header{};
    std::memcpy(&header, message.data(), sizeof header);
    EXPECT_EQ(header.nlmsg_len, message.size());
    EXPECT_EQ(header.nlmsg_type, RTM_NEWROUTE);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    EXPECT_EQ(header.nlmsg_seq, 42u);
    auto rt = headerOf<rtmsg>(message);
    EXPECT_EQ(rt.rtm_family, AF_INET);
    EXPECT_EQ(rt.rtm_dst_len, 32);
    EXPECT_EQ(rt.rtm_table, RT_TABLE_MAIN);
    EXPECT_EQ(rt.rtm_protocol, routeProtocol);
    EXPECT_EQ(rt.rtm_scope, RT_SCOPE_UNIVERSE);
    EXPECT_EQ(rt.rtm_type, RTN_UNICAST);
    auto attrs = attributesOf(message, sizeof(rtmsg));
    EXPECT_EQ(attrs[RTA_DST], route.destination);
    EXPECT_EQ(attrs[RTA_GATEWAY], *route.gateway);
    EXPECT_EQ(u32(attrs[RTA_OIF]), 7u);

    // Removal names the same route and our protocol, so an equal route of somebody else stays.
    auto removal = netlink::deleteRoute(route, 43);
    EXPECT_EQ(headerOf<rtmsg>(removal).rtm_protocol, routeProtocol);
    EXPECT_EQ(headerOf<rtmsg>(removal).rtm_scope, RT_SCOPE_NOWHERE);

    // Read back as the kernel would echo it.
    NetlinkMessage echoed;
    echoed.type = RTM_NEWROUTE;
    echoed.payload.assign(message.begin() + NLMSG_HDRLEN, message.end());
    auto parsed = netlink::routeOf(echoed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, route);
}

TEST(NetlinkMessage, DeviceRouteLinkUpAndIPv6AddressWithoutDuplicateDetection) {
    Route onTunnel;
    onTunnel.family = AF_INET;
    onTunnel.destination = v4("0.0.0.0");
    onTunnel.prefixLength = 1;
    onTunnel.outputInterface = 9;
    auto route = netlink::addRoute(onTunnel, 1);
    EXPECT_EQ(headerOf<rtmsg>(route).rtm_scope, RT_SCOPE_LINK);
    EXPECT_EQ(attributesOf(route, sizeof(rtmsg)).count(RTA_GATEWAY), 0u);

    auto up = netlink::setLinkUp(9, 1400, 2);
    auto info = headerOf<ifinfomsg>(up);
    EXPECT_EQ(info.ifi_index, 9);
    EXPECT_EQ(info.ifi_flags & IFF_UP, unsigned{IFF_UP});
    EXPECT_EQ(info.ifi_change, unsigned{IFF_UP});
    EXPECT_EQ(u32(attributesOf(up, sizeof(ifinfomsg))[IFLA_MTU]), 1400u);
    EXPECT_EQ(attributesOf(netlink::setLinkUp(9, std::nullopt, 3), sizeof(ifinfomsg)).count(IFLA_MTU), 0u);

    auto address = netlink::addAddress(9, *parseIPv6("fd42:6b65:6c76:6f::2"), 64, 4);
    auto ifa = headerOf<ifaddrmsg>(address);
    EXPECT_EQ(ifa.ifa_family, AF_INET6);
    EXPECT_EQ(ifa.ifa_prefixlen, 64);
    EXPECT_EQ(ifa.ifa_index, 9u);
    auto attrs = attributesOf(address, sizeof(ifaddrmsg));
    EXPECT_EQ(attrs[IFA_ADDRESS], parseIPv6("fd42:6b65:6c76:6f::2")->bytes);
    EXPECT_EQ(u32(attrs[IFA_FLAGS]), unsigned{IFA_F_NODAD});
}

TEST(NetlinkMessage, ErrorsAndTruncatedDatagrams) {
    Bytes datagram(NLMSG_HDRLEN + sizeof(nlmsgerr), 0);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(datagram.size());
    header.nlmsg_type = NLMSG_ERROR;
    header.nlmsg_seq = 5;
    std::memcpy(datagram.data(), &header, sizeof header);
    int error = -EEXIST;
    std::memcpy(datagram.data() + NLMSG_HDRLEN, &error, sizeof error);
    auto messages = netlink::parse(datagram);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(netlink::errorOf(messages[0]), EEXIST);
    // A length past the end stops the walk instead of reading beyond it.
    header.nlmsg_len = 4096;
    std::memcpy(datagram.data(), &header, sizeof header);
    EXPECT_TRUE(netlink::parse(datagram).empty());
}

Route route(const char* destination, int prefix, const char* gateway, int interface, std::uint32_t metric = 0) {
    Route r;
    r.family = AF_INET;
    r.destination = v4(destination);
    r.prefixLength = prefix;
    if (gateway) r.gateway = v4(gateway);
    r.outputInterface = interface;
    r.priority = metric;
    r.protocol = RTPROT_BOOT;
    return r;
}

TEST(RouteSelection, TheServerIsReachedTheWayItWasBeforeTheTunnel) {
    std::vector<Route> table{
        route("0.0.0.0", 0, "192.0.2.1", 2, 100),     // wired default
        route("0.0.0.0", 0, "198.51.100.1", 3, 600),  // wifi default, worse metric
        route("192.0.2.0", 24, nullptr, 2),           // the wired link itself
        route("0.0.0.0", 1, nullptr, 9),              // the tunnel's halves
        route("128.0.0.0", 1, nullptr, 9),
    };
    auto server = *parseIPv4("203.0.113.9");
    auto chosen = routeOutsideTunnel(table, server, 9);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->outputInterface, 2);
    auto host = hostRouteFor(server, *chosen);
    EXPECT_EQ(host.describe(), "203.0.113.9/32 via 192.0.2.1 dev 2");
    EXPECT_EQ(host.protocol, routeProtocol);

    // On the wired link itself: no gateway.
    auto neighbour = routeOutsideTunnel(table, *parseIPv4("192.0.2.77"), 9);
    ASSERT_TRUE(neighbour);
    EXPECT_FALSE(neighbour->gateway);

    // Only the tunnel leads there: nothing to pin.
    EXPECT_FALSE(routeOutsideTunnel({route("0.0.0.0", 1, nullptr, 9)}, server, 9));
    // Routes of other tables do not count.
    auto other = route("0.0.0.0", 0, "192.0.2.1", 2);
    other.table = 100;
    EXPECT_FALSE(routeOutsideTunnel({other}, server, 9));
}

TEST(IPAddress, IPv4IsReadAsDecimalOnly) {
    struct Case {
        const char* text;
        const char* expected;  // null: refused
    };
    for (auto c : std::initializer_list<Case>{{"192.0.2.1", "192.0.2.1"},
                                              {"010.000.002.001", "10.0.2.1"},
                                              {"0.0.0.0", "0.0.0.0"},
                                              {"255.255.255.255", "255.255.255.255"},
                                              {"256.0.0.1", nullptr},
                                              {"1.2.3", nullptr},
                                              {"1.2.3.4.5", nullptr},
                                              {"0x7f.0.0.1", nullptr},
                                              {"1..2.3", nullptr},
                                              {"0001.2.3.4", nullptr},
                                              {" 1.2.3.4", nullptr},
                                              {"", nullptr}}) {
        auto parsed = parseIPv4(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(parsed->text(), c.expected) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
    EXPECT_EQ(prefixOfMask("255.255.255.0"), 24);
    EXPECT_EQ(prefixOfMask("0.0.0.0"), 0);
    EXPECT_EQ(prefixOfMask("255.255.255.255"), 32);
    EXPECT_FALSE(prefixOfMask("255.0.255.0"));
    EXPECT_FALSE(prefixOfMask("255.255.255.0.0"));
}

TEST(PathFromRoutes, DefaultRoutesThroughUpInterfacesOtherThanOurTunnel) {
    auto classify = [](const Link& link) {
        return link.name.starts_with("wl") ? InterfaceType::wifi : InterfaceType::wiredEthernet;
    };
    std::vector<Link> links{{1, "lo", IFF_UP, ARPHRD_LOOPBACK},
                            {2, "eth0", IFF_UP, ARPHRD_ETHER},
                            {3, "wlan0", IFF_UP, ARPHRD_ETHER},
                            {4, "eth1", 0, ARPHRD_ETHER},
                            {9, "tunbvpn0", IFF_UP, ARPHRD_NONE}};
    auto wifiFirst = pathFrom(links,
                              {route("0.0.0.0", 0, "192.0.2.1", 2, 600), route("0.0.0.0", 0, "198.51.100.1", 3, 100),
                               route("0.0.0.0", 0, "203.0.113.1", 4), route("0.0.0.0", 1, nullptr, 9)},
                              classify);
    EXPECT_EQ(wifiFirst.status, PathStatus::satisfied);
    ASSERT_EQ(wifiFirst.availableInterfaces.size(), 2u);
    EXPECT_EQ(wifiFirst.availableInterfaces[0].name, "wlan0");
    EXPECT_EQ(wifiFirst.availableInterfaces[1].name, "eth0");
    EXPECT_EQ(wifiFirst.usedInterfaceTypes, std::vector<InterfaceType>{InterfaceType::wifi});

    // Down interfaces, the tunnel's own routes and non-default routes leave the path unsatisfied.
    Route tunnelDefault = route("0.0.0.0", 0, nullptr, 9);
    auto none = pathFrom(
        links, {route("0.0.0.0", 0, "203.0.113.1", 4), tunnelDefault, route("192.0.2.0", 24, nullptr, 2)}, classify);
    EXPECT_EQ(none.status, PathStatus::unsatisfied);
    EXPECT_TRUE(none.availableInterfaces.empty());
}

}  // namespace
}  // namespace kelvo::tunnel::linuxnet
