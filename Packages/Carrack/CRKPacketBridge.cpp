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

    bridge->queue_ = bridge->flow_->queue();
    if (!bridge->queue_) bridge->queue_ = tunnel::SerialQueue::make("vpn.packet-flow");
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
    : flow_(std::move(flow)), slots_(new std::uint8_t[drainBatch * receiveBuffer]) {
    for (std::size_t i = 0; i < drainBatch; ++i) {
        receiveParts_[i] = {slots_.get() + i * receiveBuffer, receiveBuffer};
        receiveHeaders_[i].msg_hdr.msg_iov = &receiveParts_[i];
        receiveHeaders_[i].msg_hdr.msg_iovlen = 1;
    }
}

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
    if (queue_->isCurrent()) {
        sendOnQueue(packets, protocols);
        return;
    }
    queue_->async([self = shared_from_this(), packets = std::move(packets), protocols = std::move(protocols)] {
        self->sendOnQueue(packets, protocols);
    });
}

void CRKPacketBridge::sendOnQueue(const std::vector<Bytes>& packets, const std::vector<int>& protocols) {
    if (closed_) return;
    if (packets.size() != protocols.size() || packets.empty()) return;
    sendHeaders_.resize(packets.size());
    sendParts_.resize(packets.size());
    sendMessages_.resize(packets.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Bytes& packet = packets[i];
        const int protocol = protocols[i];
        if (packet.empty() || packet.size() > maxPacket) continue;
        if (protocol != tunnel::protocol::ipv4 && protocol != tunnel::protocol::ipv6) continue;
        if (familyForPacket(packet) != protocol) continue;
        // One scatter write per packet: the 4-byte big-endian family, then the packet.
        sendHeaders_[count] = {0, 0, 0, static_cast<std::uint8_t>(protocol)};
        sendParts_[count] = {iovec{sendHeaders_[count].data(), 4},
                             iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
        sendMessages_[count] = {};
        sendMessages_[count].msg_hdr.msg_iov = sendParts_[count].data();
        sendMessages_[count].msg_hdr.msg_iovlen = 2;
        ++count;
    }
    std::size_t done = 0;
    while (done < count) {
        const int sent = ::sendmmsg(peer_, sendMessages_.data() + done, static_cast<unsigned>(count - done),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            // A full socket drops the packet, as a congested link would; the rest still try.
            ++done;
        } else {
            ++done;  // this datagram was refused; the others of the call still go
        }
    }
}

void CRKPacketBridge::drain() {
    if (closed_) return;
    std::size_t seen = 0;
    if (heldFrom_ == heldTo_) {
        heldFrom_ = heldTo_ = 0;
        for (auto& header : receiveHeaders_) header.msg_hdr.msg_flags = 0;
        int received;
        do {
            received = ::recvmmsg(peer_, receiveHeaders_.data(), drainBatch, MSG_DONTWAIT, nullptr);
        } while (received < 0 && errno == EINTR);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) reader_->markEmptied();
        if (received <= 0) return;
        heldTo_ = static_cast<std::size_t>(received);
        // Fewer than asked for: the socket held no more.
        if (received < drainBatch) reader_->markEmptied();
    }
    bool ended = false;
    std::size_t count = 0;
    while (heldFrom_ < heldTo_ && seen < drainBatch) {
        const std::size_t i = heldFrom_++;
        ++seen;
        const std::size_t length = receiveHeaders_[i].msg_len;
        // A datagram without payload ends this drain; what was received after it waits for the
        // next one.
        if (length < 5) {
            ended = true;
            break;
        }
        // A datagram larger than its slot arrives cut short (MSG_TRUNC): it is skipped rather
        // than passed on as a damaged packet.
        if (receiveHeaders_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        const std::uint8_t* datagram = slots_.get() + i * receiveBuffer;
        const std::uint32_t family = readFamily(datagram);
        ByteView payload(datagram + 4, length - 4);
        const int version = familyForPacket(payload);
        if (version == 0 || family != static_cast<std::uint32_t>(version)) continue;
        packets_[count] = payload;
        protocols_[count] = version;
        ++count;
    }
    // The flow writes straight from the slots; the next receive reuses them only after this.
    if (count > 0)
        flow_->writePacketViews(std::span<const ByteView>(packets_.data(), count),
                                std::span<const int>(protocols_.data(), count));
    // Datagrams held back are in no socket any more, so no read event will come for them.
    if (heldFrom_ < heldTo_ && ended) {
        std::weak_ptr<CRKPacketBridge> weak = weak_from_this();
        queue_->async([weak] {
            if (auto self = weak.lock()) self->drain();
        });
    }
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
