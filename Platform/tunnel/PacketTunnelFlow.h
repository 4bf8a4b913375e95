// The tunnel's packet flow as the provider offers it: packets the system sends into the tunnel
// are read from it, packets from the VPN are written to it. Protocol numbers are address
// families: 2 for IPv4, 30 for IPv6.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "Platform/core/Bytes.h"

namespace kelvo::tunnel {

class SerialQueue;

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
    // The same for packets the caller keeps: the flow uses them during the call only. A flow that
    // writes straight from the caller's memory saves a copy of every packet.
    virtual bool writePacketViews(std::span<const ByteView> packets, std::span<const int> protocols) {
        std::vector<Bytes> copies;
        copies.reserve(packets.size());
        for (auto packet : packets) copies.emplace_back(packet.begin(), packet.end());
        return writePackets(copies, std::vector<int>(protocols.begin(), protocols.end()));
    }
    // The serial queue on which the flow reads and calls its read completions, when it has one.
    // Work that shares it reads and writes the flow without handing packets to another thread.
    virtual std::shared_ptr<SerialQueue> queue() const { return nullptr; }
};

}  // namespace kelvo::tunnel
