/*
 * Encodes rtnetlink requests as byte buffers and decodes what the kernel sends back. Builder
 * appends the netlink header, a family header and attributes, each padded to four bytes, and
 * finish writes the total length into the header. The request functions in the netlink namespace
 * each build one such message with a sequence number the caller chooses. parse splits a received
 * datagram into messages, and errorOf, routeOf and linkOf read the ones a caller picks out.
 */
#include "Platform/tunnel/linux/NetlinkMessage.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

namespace kelvo::tunnel::linuxnet {

namespace {

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8.
constexpr std::size_t align(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// Builds one message: netlink header, the family header, then attributes.
class Builder {
public:
    // nlmsg_len stays 0 until finish writes it.
    Builder(std::uint16_t type, std::uint16_t flags, std::uint32_t sequence) {
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = sequence;
        append(&header, sizeof header);
    }

    template <typename T>
    void body(const T& value) {
        append(&value, sizeof value);
    }

    void attribute(std::uint16_t type, const void* data, std::size_t size) {
        rtattr attr{};
        // RTA_LENGTH counts the attribute header plus the unpadded data: 8 for a u32, 20 for an
        // IPv6 address. append adds the padding after it.
        attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        attr.rta_type = type;
        append(&attr, sizeof attr);
        append(data, size);
    }
    void attribute(std::uint16_t type, const Bytes& data) { attribute(type, data.data(), data.size()); }
    void u32(std::uint16_t type, std::uint32_t value) { attribute(type, &value, sizeof value); }

    Bytes finish() {
        auto length = static_cast<std::uint32_t>(bytes_.size());
        // nlmsg_len is the first field of nlmsghdr, so the length goes into the first four bytes.
        std::memcpy(bytes_.data(), &length, sizeof length);
        // The builder's buffer is moved out, so one builder makes one message.
        return std::move(bytes_);
    }

private:
    void append(const void* data, std::size_t size) {
        auto p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        // Padding follows each piece. The netlink header and attribute headers are already
        // multiples of four, so the zeros land after data of odd length.
        bytes_.resize(align(bytes_.size()), 0);
    }
    Bytes bytes_;
};

Bytes routeMessage(std::uint16_t type, std::uint16_t flags, const Route& route, std::uint32_t sequence) {
    Builder b(type, flags, sequence);
    rtmsg message{};
    message.rtm_family = static_cast<unsigned char>(route.family);
    message.rtm_dst_len = static_cast<unsigned char>(route.prefixLength);
    // Table ids of 256 and up do not fit the byte field. The header then says RT_TABLE_UNSPEC, and
    // the RTA_TABLE attribute below carries the full id.
    message.rtm_table = static_cast<unsigned char>(route.table < 256 ? route.table : unsigned{RT_TABLE_UNSPEC});
    message.rtm_protocol = route.protocol;
    message.rtm_type = route.type;
    // An IPv4 unicast route without a gateway reaches its destination directly on the link, so it
    // gets link scope; every other route is universe.
    const bool linkScope = !route.gateway && route.family == AF_INET && route.type == RTN_UNICAST;
    message.rtm_scope = static_cast<unsigned char>(linkScope ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
    // A delete asks with RT_SCOPE_NOWHERE, which the kernel takes as any scope, so the route is
    // matched whatever scope it was added with.
    if (type == RTM_DELROUTE) message.rtm_scope = static_cast<unsigned char>(RT_SCOPE_NOWHERE);
    b.body(message);
    if (route.table >= 256) b.u32(RTA_TABLE, route.table);
    // A default route (prefix 0) is sent without a destination attribute, and an interface of 0
    // without RTA_OIF.
    if (route.prefixLength > 0) b.attribute(RTA_DST, route.destination);
    if (route.gateway) b.attribute(RTA_GATEWAY, *route.gateway);
    if (route.outputInterface > 0) b.u32(RTA_OIF, static_cast<std::uint32_t>(route.outputInterface));
    if (route.priority) b.u32(RTA_PRIORITY, *route.priority);
    return b.finish();
}

// Walks the attributes after a family header of `offset` bytes.
template <typename F>
void attributes(const NetlinkMessage& message, std::size_t offset, F&& visit) {
    // Attributes start after the family header, aligned: 12 bytes for rtmsg, 16 for ifinfomsg.
    std::size_t position = align(offset);
    const auto& p = message.payload;
    while (position + sizeof(rtattr) <= p.size()) {
        rtattr attr{};
        std::memcpy(&attr, p.data() + position, sizeof attr);
        // An attribute shorter than its own header, or one that runs past the payload, ends the
        // walk. The attributes before it have already been visited.
        if (attr.rta_len < sizeof(rtattr) || position + attr.rta_len > p.size()) return;
        ByteView data(p.data() + position + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
        visit(attr.rta_type, data);
        position += align(attr.rta_len);
    }
}

std::uint32_t readU32(ByteView data) {
    std::uint32_t value = 0;
    // A shorter attribute reads as 0.
    if (data.size() >= sizeof value) std::memcpy(&value, data.data(), sizeof value);
    return value;
}

}  // namespace

std::string Route::describe() const {
    auto text = [&](const Bytes& bytes) { return IPAddress{family, bytes}.text(); };
    std::string out = text(destination) + "/" + std::to_string(prefixLength);
    if (gateway) out += " via " + text(*gateway);
    if (outputInterface) out += " dev " + std::to_string(outputInterface);
    return out;
}

namespace netlink {

Bytes setLinkUp(int index, std::optional<int> mtu, std::uint32_t sequence) {
    Builder b(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, sequence);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    // ifi_change selects the flags to change, so only IFF_UP is set and every other flag is left
    // as it is.
    info.ifi_flags = IFF_UP;
    info.ifi_change = IFF_UP;
    b.body(info);
    if (mtu) b.u32(IFLA_MTU, static_cast<std::uint32_t>(*mtu));
    return b.finish();
}

Bytes addAddress(int index, const IPAddress& address, int prefixLength, std::uint32_t sequence) {
    // NLM_F_EXCL makes an address that is already there fail with EEXIST, which build treats as an
    // error.
    Builder b(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, sequence);
    ifaddrmsg message{};
    message.ifa_family = static_cast<unsigned char>(address.family);
    message.ifa_prefixlen = static_cast<unsigned char>(prefixLength);
    message.ifa_index = static_cast<unsigned>(index);
    message.ifa_scope = RT_SCOPE_UNIVERSE;
    b.body(message);
    b.attribute(IFA_LOCAL, address.bytes);
    b.attribute(IFA_ADDRESS, address.bytes);
    // A tunnel address has no neighbours to detect duplicates with; waiting for that would keep
    // an IPv6 address unusable for a second or more.
    if (address.family == AF_INET6) b.u32(IFA_FLAGS, IFA_F_NODAD);
    return b.finish();
}

Bytes addRoute(const Route& route, std::uint32_t sequence) {
    // NLM_F_EXCL makes an equal route fail with EEXIST, which the tunnel environment reads as a
    // route that is not its own.
    return routeMessage(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, route, sequence);
}

Bytes deleteRoute(const Route& route, std::uint32_t sequence) {
    return routeMessage(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, route, sequence);
}

Bytes dumpRoutes(int family, std::uint32_t sequence) {
    // A dump is answered with many messages and ends with NLMSG_DONE, so the caller reads until it
    // arrives.
    Builder b(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, sequence);
    rtmsg message{};
    message.rtm_family = static_cast<unsigned char>(family);
    b.body(message);
    return b.finish();
}

Bytes dumpLinks(std::uint32_t sequence) {
    Builder b(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, sequence);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    b.body(info);
    return b.finish();
}

std::vector<NetlinkMessage> parse(ByteView datagram) {
    std::vector<NetlinkMessage> out;
    std::size_t position = 0;
    while (position + sizeof(nlmsghdr) <= datagram.size()) {
        nlmsghdr header{};
        std::memcpy(&header, datagram.data() + position, sizeof header);
        // A length shorter than the header, or one past the datagram, stops the parse; the
        // messages read so far are returned.
        if (header.nlmsg_len < sizeof header || position + header.nlmsg_len > datagram.size()) break;
        NetlinkMessage message;
        message.type = header.nlmsg_type;
        message.flags = header.nlmsg_flags;
        message.sequence = header.nlmsg_seq;
        message.payload.assign(datagram.begin() + static_cast<std::ptrdiff_t>(position + sizeof header),
                               datagram.begin() + static_cast<std::ptrdiff_t>(position + header.nlmsg_len));
        out.push_back(std::move(message));
        position += align(header.nlmsg_len);
    }
    return out;
}

std::optional<int> errorOf(const NetlinkMessage& message) {
    if (message.type != NLMSG_ERROR) return std::nullopt;
    // An error message begins with a negative errno, or 0 for a plain acknowledgement. A payload
    // too short to hold it is reported as EPROTO.
    if (message.payload.size() < sizeof(int)) return EPROTO;
    int error = 0;
    std::memcpy(&error, message.payload.data(), sizeof error);
    return -error;
}

std::optional<Route> routeOf(const NetlinkMessage& message) {
    if ((message.type != RTM_NEWROUTE && message.type != RTM_DELROUTE) || message.payload.size() < sizeof(rtmsg))
        return std::nullopt;
    rtmsg header{};
    std::memcpy(&header, message.payload.data(), sizeof header);
    if (header.rtm_family != AF_INET && header.rtm_family != AF_INET6) return std::nullopt;
    Route route;
    route.family = header.rtm_family;
    const std::size_t size = route.family == AF_INET ? 4 : 16;
    route.destination.assign(size, 0);
    route.prefixLength = header.rtm_dst_len;
    // An RTA_TABLE attribute, when present, overrides the byte read here.
    route.table = header.rtm_table;
    route.protocol = header.rtm_protocol;
    route.type = header.rtm_type;
    bool valid = true;
    attributes(message, sizeof header, [&](std::uint16_t type, ByteView data) {
        switch (type) {
            case RTA_DST:
                // An address of the wrong size for the family makes routeOf discard the whole
                // route, not just the attribute.
                if (data.size() == size)
                    route.destination.assign(data.begin(), data.end());
                else
                    valid = false;
                break;
            case RTA_GATEWAY:
                if (data.size() == size)
                    route.gateway = Bytes(data.begin(), data.end());
                else
                    valid = false;
                break;
            case RTA_OIF: route.outputInterface = static_cast<int>(readU32(data)); break;
            case RTA_PRIORITY: route.priority = readU32(data); break;
            case RTA_TABLE: route.table = readU32(data); break;
            default: break;
        }
    });
    if (!valid) return std::nullopt;
    return route;
}

std::optional<Link> linkOf(const NetlinkMessage& message) {
    if ((message.type != RTM_NEWLINK && message.type != RTM_DELLINK) || message.payload.size() < sizeof(ifinfomsg))
        return std::nullopt;
    ifinfomsg info{};
    std::memcpy(&info, message.payload.data(), sizeof info);
    Link link;
    link.index = info.ifi_index;
    link.flags = info.ifi_flags;
    link.type = info.ifi_type;
    attributes(message, sizeof info, [&](std::uint16_t type, ByteView data) {
        if (type == IFLA_IFNAME) {
            std::string name(reinterpret_cast<const char*>(data.data()), data.size());
            // The kernel sends the name with a terminating zero; strlen cuts the string at the
            // first zero byte.
            name.resize(std::strlen(name.c_str()));
            link.name = std::move(name);
        }
    });
    // A link without an IFLA_IFNAME attribute is still returned, with an empty name.
    return link;
}

}  // namespace netlink

}  // namespace kelvo::tunnel::linuxnet
