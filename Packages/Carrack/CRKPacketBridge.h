// Joins the tunnel's packet flow to the client core. The core reads and writes its tunnel
// through one end of a local datagram socket pair; the bridge owns the other end. Each datagram
// is one IP packet behind its 4-byte big-endian address family (2: IPv4, 30: IPv6). When the
// flow has a queue of its own, the bridge works on that queue, so packets pass between the flow
// and the socket pair on one thread in both directions; the core's session runs there too.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "Platform/core/Bytes.h"
#include "Platform/tunnel/PacketTunnelFlow.h"
#include "Platform/tunnel/ReadSource.h"
#include "Platform/tunnel/SerialQueue.h"

namespace kelvo::carrack {

class CRKPacketBridge : public std::enable_shared_from_this<CRKPacketBridge> {
public:
    static constexpr std::size_t maxPacket = 65535;
    static constexpr std::size_t receiveBuffer = 65540;
    static constexpr int drainBatch = 64;
    static constexpr int socketBuffer = 1 << 20;

    // A bridge on the flow, or null when the sockets or the read source cannot be made.
    static std::shared_ptr<CRKPacketBridge> initWithFlow(std::shared_ptr<tunnel::PacketTunnelFlow> flow);
    ~CRKPacketBridge();

    CRKPacketBridge(const CRKPacketBridge&) = delete;
    CRKPacketBridge& operator=(const CRKPacketBridge&) = delete;

    // The core's end; -1 once closed.
    int coreDescriptor() const { return coreDescriptor_.load(); }

    // Packets from the system with their protocol numbers; sent on the bridge's queue (at once
    // when called there, else queued).
    void sendPackets(std::vector<Bytes> packets, std::vector<int> protocols);
    // Moves what the core wrote to the packet flow (run by the read source, on the queue).
    void drain();
    // Closes both ends. Synchronous, idempotent; never call it on the bridge's own queue's work
    // from elsewhere than the bridge (it waits for that queue).
    void close();

private:
    explicit CRKPacketBridge(std::shared_ptr<tunnel::PacketTunnelFlow> flow);
    void closeOnQueue();
    void sendOnQueue(const std::vector<Bytes>& packets, const std::vector<int>& protocols);

    std::shared_ptr<tunnel::PacketTunnelFlow> flow_;
    std::shared_ptr<tunnel::SerialQueue> queue_;
    std::shared_ptr<tunnel::ReadSource> reader_;
    std::atomic<int> coreDescriptor_{-1};
    int peer_ = -1;
    bool closed_ = false;  // on the queue

    // On the queue only. A wake receives up to drainBatch datagrams with one system call, each
    // into a slot of receiveBuffer bytes (pages a datagram never reaches stay untouched), and a
    // batch of packets is sent with one system call, still one datagram per packet.
    std::unique_ptr<std::uint8_t[]> slots_;
    std::array<iovec, drainBatch> receiveParts_{};
    std::array<mmsghdr, drainBatch> receiveHeaders_{};
    // Datagrams received past one that ended a drain; the next drain delivers them first.
    std::size_t heldFrom_ = 0;
    std::size_t heldTo_ = 0;
    // What a drain hands to the flow: views into the slots, so nothing is copied or allocated.
    std::array<ByteView, drainBatch> packets_{};
    std::array<int, drainBatch> protocols_{};
    std::vector<std::array<std::uint8_t, 4>> sendHeaders_;
    std::vector<std::array<iovec, 2>> sendParts_;
    std::vector<mmsghdr> sendMessages_;
};

// The address family a packet's version nibble calls for: 2 for 4, 30 for 6, 0 otherwise.
int familyForPacket(ByteView packet);

}  // namespace kelvo::carrack
