// The tunnel's packet flow on the TUN descriptor: reads hand over what the system sent into the
// tunnel (a batch per read, each packet with its protocol number, 2 for IPv4 and 30 for IPv6),
// writes hand packets from the VPN to the system. The descriptor changes when the settings are
// applied anew; a read waiting meanwhile is answered from the next descriptor. Its queue is the
// tunnel's packet queue: a packet bridge runs on it too, so packets cross no other thread here.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <sys/uio.h>

#include "Platform/tunnel/PacketTunnelFlow.h"
#include "Platform/tunnel/SerialQueue.h"

namespace kelvo::tunnel::linuxnet {

class TunPacketFlow final : public PacketTunnelFlow, public std::enable_shared_from_this<TunPacketFlow> {
public:
    static constexpr std::size_t batchLimit = 64;

    static std::shared_ptr<TunPacketFlow> make();
    ~TunPacketFlow() override;

    // The flow does not own the descriptor; detach before closing it. A TunDevice's descriptor
    // carries a virtio-net header with every packet.
    enum class Framing { plain, virtioHeader };
    void attach(int descriptor, Framing framing);
    void detach();

    void readPackets(ReadCompletion completion) override;
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) override;
    bool writePacketViews(std::span<const ByteView> packets, std::span<const int> protocols) override;
    std::shared_ptr<SerialQueue> queue() const override { return queue_; }

private:
    TunPacketFlow();
    void tryRead();  // on the queue

    std::shared_ptr<SerialQueue> queue_;
    // Guards fd_ against a write racing with detach (writers share, detach is exclusive).
    std::shared_mutex descriptorLock_;
    int fd_ = -1;
    Framing framing_ = Framing::plain;  // with fd_
    // On the queue only:
    struct Watch;
    std::unique_ptr<Watch> watch_;
    ReadCompletion pending_;
    bool waiting_ = false;
    std::uint64_t generation_ = 0;
    // One read at a time (a packet, or a TCP super-packet of up to 64 KiB, behind its header);
    // each packet is copied out.
    Bytes readBuffer_ = Bytes(65536 + 64);
    bool readsHeaders_ = false;  // on the queue, with watch_
    // The parts of one device write; reused by the writer that holds the descriptor exclusively
    // enough (the queue's own writes), so writing allocates nothing.
    std::vector<iovec> parts_;
};

// The protocol number of an IP packet from its version nibble: 2, 30, or 0 for neither.
int protocolOfPacket(ByteView packet);

}  // namespace kelvo::tunnel::linuxnet
