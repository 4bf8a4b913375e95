#include "Platform/tunnel/linux/TunPacketFlow.h"

#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>

namespace kelvo::tunnel::linuxnet {

struct TunPacketFlow::Watch {
    Watch(asio::io_context& io, int fd) : descriptor(io, fd) {}
    ~Watch() {
        std::error_code ignored;
        descriptor.cancel(ignored);
        descriptor.release();  // the TUN device owns the descriptor
    }
    asio::posix::stream_descriptor descriptor;
};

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

TunPacketFlow::TunPacketFlow() : queue_(SerialQueue::make("vpn.tun.flow")) {}

TunPacketFlow::~TunPacketFlow() {
    queue_->sync([this] { watch_.reset(); });
}

void TunPacketFlow::attach(int descriptor) {
    {
        std::unique_lock lock(descriptorLock_);
        fd_ = descriptor;
    }
    queue_->sync([this, descriptor] {
        ++generation_;
        waiting_ = false;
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
    std::unique_lock lock(descriptorLock_);
    fd_ = -1;
}

void TunPacketFlow::readPackets(ReadCompletion completion) {
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        self->pending_ = std::move(completion);
        self->tryRead();
    });
}

void TunPacketFlow::tryRead() {
    if (!pending_ || !watch_ || waiting_) return;
    const int fd = watch_->descriptor.native_handle();
    std::vector<Bytes> packets;
    std::vector<int> protocols;
    packets.reserve(batchLimit);
    protocols.reserve(batchLimit);
    while (packets.size() < batchLimit) {
        auto n = ::read(fd, readBuffer_.data(), readBuffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ByteView packet(readBuffer_.data(), static_cast<std::size_t>(n));
        int protocol = protocolOfPacket(packet);
        if (protocol == 0) continue;
        packets.emplace_back(packet.begin(), packet.end());
        protocols.push_back(protocol);
    }
    if (!packets.empty()) {
        auto completion = std::move(pending_);
        pending_ = nullptr;
        completion(std::move(packets), std::move(protocols));
        return;
    }
    waiting_ = true;
    watch_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                  [weak = weak_from_this(), generation = generation_](std::error_code error) {
                                      auto self = weak.lock();
                                      if (!self || error || generation != self->generation_) return;
                                      self->waiting_ = false;
                                      self->tryRead();
                                  });
}

bool TunPacketFlow::writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) {
    std::shared_lock lock(descriptorLock_);
    if (fd_ < 0 || packets.size() != protocols.size()) return false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& packet = packets[i];
        if (protocolOfPacket(packet) != protocols[i]) continue;
        // A full device queue drops the packet, as a busy link would.
        while (::write(fd_, packet.data(), packet.size()) < 0 && errno == EINTR) {
        }
    }
    return true;
}

}  // namespace kelvo::tunnel::linuxnet
