// A packet flow that records what is written and hands the reader packets the test injects.
#pragma once

#include <deque>
#include <utility>

#include "Platform/tunnel/PacketTunnelFlow.h"
#include "Platform/tunnel/SerialQueue.h"
#include "tests/Platform/tunnel/fakes/Await.h"

namespace kelvo::fakes {

class FakePacketFlow : public tunnel::PacketTunnelFlow {
public:
    struct Packet {
        Bytes bytes;
        int protocol;
        bool operator==(const Packet&) const = default;
    };

    void readPackets(ReadCompletion completion) override {
        std::pair<std::vector<Bytes>, std::vector<int>> batch;
        bool ready = false;
        signal_.update([&] {
            ++readRequests_;
            if (!batches_.empty()) {
                batch = std::move(batches_.front());
                batches_.pop_front();
                ready = true;
            } else {
                pending_ = std::move(completion);
            }
        });
        if (ready) completion(std::move(batch.first), std::move(batch.second));
    }

    bool writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) override {
        signal_.update([&] {
            batchSizes_.push_back(packets.size());
            for (std::size_t i = 0; i < packets.size() && i < protocols.size(); ++i)
                written_.push_back({packets[i], protocols[i]});
        });
        return true;
    }

    // Packets "from the system": handed to a waiting reader at once, else to the next read.
    void inject(std::vector<Bytes> packets, std::vector<int> protocols) {
        ReadCompletion reader;
        signal_.update([&] {
            if (pending_) {
                reader = std::move(pending_);
                pending_ = nullptr;
            } else {
                batches_.emplace_back(std::move(packets), std::move(protocols));
            }
        });
        if (reader) reader(std::move(packets), std::move(protocols));
    }

    // A flow with a queue of its own, as the TUN device's flow has: the bridge, and a session
    // that asks for it, run there. Set before the flow is used.
    void setQueue(std::shared_ptr<tunnel::SerialQueue> queue) { queue_ = std::move(queue); }
    std::shared_ptr<tunnel::SerialQueue> queue() const override { return queue_; }

    std::vector<Packet> written() {
        std::lock_guard lock(signal_.mutex());
        return written_;
    }
    // How many packets each write call carried.
    std::vector<std::size_t> batchSizes() {
        std::lock_guard lock(signal_.mutex());
        return batchSizes_;
    }
    int readRequests() {
        std::lock_guard lock(signal_.mutex());
        return readRequests_;
    }
    bool waitForWritten(std::size_t count) {
        return signal_.waitUntil([&] { return written_.size() >= count; });
    }
    bool waitForReadRequests(int count) {
        return signal_.waitUntil([&] { return readRequests_ >= count; });
    }

private:
    std::shared_ptr<tunnel::SerialQueue> queue_;
    Signal signal_;
    std::deque<std::pair<std::vector<Bytes>, std::vector<int>>> batches_;
    ReadCompletion pending_;
    std::vector<Packet> written_;
    int readRequests_ = 0;
    std::vector<std::size_t> batchSizes_;
};

}  // namespace kelvo::fakes
