#include "Packages/Carrack/CRKPacketBridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::carrack {

namespace {

// 1 MiB each way. The send buffer is what bounds a datagram socket pair on Linux (a connected
// pair is exempt from the receive-queue length limit); SO_SNDBUF is capped by
// net.core.wmem_max, which the root service overrides with the FORCE variants.
void setBuffers(int fd) {
    const int size = CRKPacketBridge::socketBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

std::uint32_t readFamily(const std::uint8_t* bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
           std::uint32_t(bytes[3]);
}

}  // namespace

int familyForPacket(ByteView packet) {
    if (packet.empty()) return 0;
    switch (packet[0] >> 4) {
        case 4: return tunnel::protocol::ipv4;
        case 6: return tunnel::protocol::ipv6;
        default: return 0;
    }
}

std::shared_ptr<CRKPacketBridge> CRKPacketBridge::initWithFlow(std::shared_ptr<tunnel::PacketTunnelFlow> flow) {
    std::shared_ptr<CRKPacketBridge> bridge(new CRKPacketBridge(std::move(flow)));
    int ends[2];
    // Close-on-exec at creation; Linux has no per-socket no-SIGPIPE option, so every send of
    // ours passes MSG_NOSIGNAL instead.
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    bridge->coreDescriptor_ = ends[0];
    bridge->peer_ = ends[1];
    setBuffers(ends[0]);
    setBuffers(ends[1]);
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);

    bridge->queue_ = tunnel::SerialQueue::make("vpn.packet-flow");
    bridge->reader_ = tunnel::ReadSource::make(bridge->queue_, bridge->peer_);
    if (!bridge->reader_) {
        ::close(ends[0]);
        ::close(ends[1]);
        bridge->coreDescriptor_ = -1;
        bridge->peer_ = -1;
        bridge->closed_ = true;
        return nullptr;
    }
    std::weak_ptr<CRKPacketBridge> weak = bridge;
    bridge->reader_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->drain();
    });
    bridge->reader_->setCancelHandler([peer = ends[1]] { ::close(peer); });
    bridge->reader_->resume();
    return bridge;
}

CRKPacketBridge::CRKPacketBridge(std::shared_ptr<tunnel::PacketTunnelFlow> flow)
    : flow_(std::move(flow)), buffer_(receiveBuffer) {}

CRKPacketBridge::~CRKPacketBridge() {
    if (queue_ && reader_) {
        // The last owner may let go on the bridge's own queue; closeOnQueue needs no waiting.
        if (queue_->isCurrent()) {
            closeOnQueue();
        } else {
            queue_->sync([this] { closeOnQueue(); });
        }
    }
}

void CRKPacketBridge::sendPackets(std::vector<Bytes> packets, std::vector<int> protocols) {
    queue_->async([self = shared_from_this(), packets = std::move(packets), protocols = std::move(protocols)] {
        self->sendOnQueue(packets, protocols);
    });
}

void CRKPacketBridge::sendOnQueue(const std::vector<Bytes>& packets, const std::vector<int>& protocols) {
    if (closed_) return;
    if (packets.size() != protocols.size() || packets.empty()) return;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Bytes& packet = packets[i];
        const int protocol = protocols[i];
        if (packet.empty() || packet.size() > maxPacket) continue;
        if (protocol != tunnel::protocol::ipv4 && protocol != tunnel::protocol::ipv6) continue;
        if (familyForPacket(packet) != protocol) continue;
        const std::uint8_t header[4] = {0, 0, 0, static_cast<std::uint8_t>(protocol)};
        iovec parts[2] = {{const_cast<std::uint8_t*>(header), sizeof header},
                          {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        // A full socket drops the packet, as a congested link would.
        (void)::sendmsg(peer_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

void CRKPacketBridge::drain() {
    if (closed_) return;
    std::vector<Bytes> packets;
    std::vector<int> protocols;
    for (int i = 0; i < drainBatch; ++i) {
        // MSG_TRUNC reports a datagram's full length: one larger than the buffer would arrive
        // cut short, so it is skipped rather than passed on as a damaged packet.
        const ssize_t received = ::recv(peer_, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (received < 5) break;
        if (static_cast<std::size_t>(received) > buffer_.size()) continue;
        const std::uint32_t family = readFamily(buffer_.data());
        ByteView payload(buffer_.data() + 4, static_cast<std::size_t>(received) - 4);
        const int version = familyForPacket(payload);
        if (version == 0 || family != static_cast<std::uint32_t>(version)) continue;
        packets.emplace_back(payload.begin(), payload.end());
        protocols.push_back(version);
    }
    if (!packets.empty()) flow_->writePackets(packets, protocols);
}

void CRKPacketBridge::close() {
    if (!queue_) return;
    queue_->sync([this] { closeOnQueue(); });
}

void CRKPacketBridge::closeOnQueue() {
    if (closed_) return;
    closed_ = true;
    if (reader_) reader_->cancel();  // its cancel handler closes the bridge's end
    const int core = coreDescriptor_.exchange(-1);
    if (core >= 0) ::close(core);
}

}  // namespace kelvo::carrack
