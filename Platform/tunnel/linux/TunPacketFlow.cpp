/*
 * Moves packets between the TUN descriptor and the tunnel. Reads run on the flow's serial queue:
 * tryRead drains up to a batch of reads, splits offloaded reads into plain packets and hands them
 * to the one pending completion, or else arms a wait for the descriptor to become readable. Writes
 * may come from any thread under a shared lock on fd_, and join TCP runs into one offloaded write
 * when the device takes virtio headers. attach and detach bump generation_ so that a wait armed
 * for an earlier descriptor is ignored; fd_ and framing_ sit under descriptorLock_, while watch_,
 * pending_, waiting_ and readsHeaders_ are touched only on the queue.
 */
#include "Platform/tunnel/linux/TunPacketFlow.h"

#include <sys/uio.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>

#include "Platform/tunnel/linux/TunOffload.h"

namespace kelvo::tunnel::linuxnet {

struct TunPacketFlow::Watch {
    Watch(asio::io_context& io, int fd) : descriptor(io, fd) {}
    // Cancelling completes an outstanding async_wait with an error, which its handler ignores;
    // release then gives the descriptor back without closing it.
    ~Watch() {
        std::error_code ignored;
        descriptor.cancel(ignored);
        descriptor.release();  // the TUN device owns the descriptor
    }
    asio::posix::stream_descriptor descriptor;
};

// Only the version nibble is checked, so a first byte of 0x45 gives IPv4 and 0x60 gives IPv6; an
// empty packet or any other version gives 0.
int protocolOfPacket(ByteView packet) {
    if (packet.empty()) return 0;
    switch (packet[0] >> 4) {
        case 4: return protocol::ipv4;
        case 6: return protocol::ipv6;
        default: return 0;
    }
}

std::shared_ptr<TunPacketFlow> TunPacketFlow::make() {
    return std::shared_ptr<TunPacketFlow>(new TunPacketFlow());
}

// The label of the packet bridge's queue: the bridge shares this one.
TunPacketFlow::TunPacketFlow() : queue_(SerialQueue::make("vpn.packet-flow")) {}

// watch_ belongs to the queue, so it is dropped there, cancelling any wait on the descriptor.
TunPacketFlow::~TunPacketFlow() {
    queue_->sync([this] { watch_.reset(); });
}

void TunPacketFlow::attach(int descriptor, Framing framing) {
    {
        // fd_ and framing_ are set first, under the exclusive lock, so writers can use the new
        // descriptor before the queue has its watch.
        std::unique_lock lock(descriptorLock_);
        fd_ = descriptor;
        framing_ = framing;
    }
    queue_->sync([this, descriptor, framing] {
        // A new generation makes any async_wait armed for the earlier descriptor return without
        // reading; clearing waiting_ lets tryRead read at once and answer a readPackets that is
        // still pending.
        ++generation_;
        waiting_ = false;
        readsHeaders_ = framing == Framing::virtioHeader;
        watch_ = std::make_unique<Watch>(queue_->context(), descriptor);
        tryRead();
    });
}

void TunPacketFlow::detach() {
    queue_->sync([this] {
        ++generation_;
        waiting_ = false;
        watch_.reset();
    });
    // Taking the lock exclusively waits for writes still on the old descriptor; after it,
    // writePacketViews returns false.
    std::unique_lock lock(descriptorLock_);
    fd_ = -1;
}

void TunPacketFlow::readPackets(ReadCompletion completion) {
    // The flow keeps itself alive until the block runs; a completion given earlier and not yet
    // answered is replaced by this one.
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        self->pending_ = std::move(completion);
        self->tryRead();
    });
}

void TunPacketFlow::tryRead() {
    // There is nothing to do without a completion to answer or a descriptor, or while a wait is
    // already armed.
    if (!pending_ || !watch_ || waiting_) return;
    const int fd = watch_->descriptor.native_handle();
    std::vector<Bytes> packets;
    std::vector<int> protocols;
    packets.reserve(batchLimit);
    protocols.reserve(batchLimit);
    // The bound is checked before each read, so one offloaded read can pass it: 60 packets and
    // then a super-packet cut into 40 segments give a batch of 100.
    while (packets.size() < batchLimit) {
        auto n = ::read(fd, readBuffer_.data(), readBuffer_.size());
        if (n < 0 && errno == EINTR) continue;
        // An end of file or any other error ends the batch; a batch that is still empty then waits
        // below.
        if (n <= 0) break;
        ByteView read(readBuffer_.data(), static_cast<std::size_t>(n));
        if (readsHeaders_) {
            // A malformed read is dropped, as a damaged frame would be.
            auto before = packets.size();
            if (!appendOffloadedPackets(read, packets)) continue;
            // If any packet of the read is neither IPv4 nor IPv6, every packet of that read is
            // taken back and the loop goes on to the next read.
            for (auto i = before; i < packets.size(); ++i) {
                int protocol = protocolOfPacket(packets[i]);
                if (protocol == 0) {
                    packets.resize(before);
                    protocols.resize(before);
                    break;
                }
                protocols.push_back(protocol);
            }
            continue;
        }
        int protocol = protocolOfPacket(read);
        if (protocol == 0) continue;
        packets.emplace_back(read.begin(), read.end());
        protocols.push_back(protocol);
    }
    if (!packets.empty()) {
        // pending_ is emptied before the call, so tryRead stays idle until readPackets brings a
        // new completion.
        auto completion = std::move(pending_);
        pending_ = nullptr;
        completion(std::move(packets), std::move(protocols));
        return;
    }
    waiting_ = true;
    // The handler holds the flow weakly, so a waiting read does not keep it alive, and a stale
    // generation or a cancelled wait ends it.
    watch_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                  [weak = weak_from_this(), generation = generation_](std::error_code error) {
                                      auto self = weak.lock();
                                      if (!self || error || generation != self->generation_) return;
                                      self->waiting_ = false;
                                      self->tryRead();
                                  });
}

bool TunPacketFlow::writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) {
    if (packets.size() != protocols.size()) return false;
    std::vector<ByteView> views(packets.begin(), packets.end());
    return writePacketViews(views, protocols);
}

bool TunPacketFlow::writePacketViews(std::span<const ByteView> packets, std::span<const int> protocols) {
    std::shared_lock lock(descriptorLock_);
    if (fd_ < 0 || packets.size() != protocols.size()) return false;
    // An all-zero header: a plain packet, checksums complete.
    static const std::uint8_t plainHeader[virtioHeaderSize] = {};
    const bool withHeader = framing_ == Framing::virtioHeader;
    // The queue's own writes (the bridge's) reuse one list of parts; others bring their own.
    std::vector<iovec> local;
    // parts_ is used only from the queue, whose writes run one after another; other threads fill
    // local, so no two writers share one vector.
    std::vector<iovec>& parts = queue_->isCurrent() ? parts_ : local;
    for (std::size_t i = 0; i < packets.size();) {
        const auto packet = packets[i];
        // A packet whose version does not match its stated protocol is left out, not written.
        if (protocolOfPacket(packet) != protocols[i]) {
            ++i;
            continue;
        }
        parts.clear();
        JoinedSegments joined;
        // joinSegments is tried only with virtio framing; otherwise joined keeps count 1 and the
        // packet goes alone.
        if (withHeader) joined = joinSegments(packets, protocols, i);
        if (joined.count > 1) {
            // One write for the run: its header, the joined headers, then every payload in place.
            parts.push_back({&joined.header, virtioHeaderSize});
            parts.push_back({joined.headers, joined.headerLength});
            for (std::size_t k = i; k < i + joined.count; ++k)
                parts.push_back({const_cast<std::uint8_t*>(packets[k].data()) + joined.headerLength,
                                 packets[k].size() - joined.headerLength});
        } else {
            if (withHeader) parts.push_back({const_cast<std::uint8_t*>(plainHeader), virtioHeaderSize});
            parts.push_back({const_cast<std::uint8_t*>(packet.data()), packet.size()});
        }
        i += joined.count;
        // A full device queue drops the packet, as a busy link would.
        while (::writev(fd_, parts.data(), static_cast<int>(parts.size())) < 0 && errno == EINTR) {
        }
    }
    // The result tells only whether there was a descriptor and the lists matched: packets dropped
    // by a failed writev still give true.
    return true;
}

}  // namespace kelvo::tunnel::linuxnet
