// The tunnel's packet flow as the provider offers it: packets the system sends into the tunnel
// are read from it, packets from the VPN are written to it. Protocol numbers are address
// families: 2 for IPv4, 30 for IPv6.
#pragma once

#include <functional>
#include <vector>

#include "Platform/core/Bytes.h"

namespace kelvo::tunnel {

namespace protocol {
inline constexpr int ipv4 = 2;
inline constexpr int ipv6 = 30;
}  // namespace protocol

class PacketTunnelFlow {
public:
    using ReadCompletion = std::function<void(std::vector<Bytes> packets, std::vector<int> protocols)>;

    virtual ~PacketTunnelFlow() = default;

    // Calls the completion once, on a thread of the flow's choosing, with the next packets.
    virtual void readPackets(ReadCompletion completion) = 0;
    // Hands packets to the system; false when the flow cannot take them.
    virtual bool writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) = 0;
};

}  // namespace kelvo::tunnel
