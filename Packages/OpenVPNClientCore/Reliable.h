// The control channel's reliability layer: every control message has a message id, is resent
// with doubling time-outs until acknowledged, and is delivered to the receiver once and in
// order. Acknowledgements are selective (one id each), may repeat, and ride on control packets
// or on bare ack packets. Pure state: the caller passes the time and does the sending.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "Packages/OpenVPNClientCore/Buffer.h"

namespace openvpn {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

struct ReliableMessage {
    std::uint32_t id = 0;
    std::uint8_t opcode = 0;
    Bytes payload;
};

class ReliableSender {
public:
    static constexpr std::size_t kWindow = 6;  // messages in flight

    explicit ReliableSender(std::chrono::milliseconds initialTimeout = std::chrono::seconds(2),
                            std::chrono::milliseconds maxTimeout = std::chrono::seconds(16));

    // Queues a message and returns its id (0, 1, 2 ... in call order).
    std::uint32_t enqueue(std::uint8_t opcode, Bytes payload);
    // An acknowledgement from the peer; unknown or repeated ids are ignored.
    void acknowledge(std::uint32_t id);

    // The messages inside the window that are due at `now` (never sent, or their time-out ran
    // out), in id order. Each is marked sent: its next time-out is twice the last one.
    std::vector<const ReliableMessage*> due(TimePoint now);
    // When the next message becomes due, if any can be.
    std::optional<TimePoint> nextDeadline() const;

    bool allAcknowledged() const { return queue_.empty(); }
    std::size_t unacknowledged() const { return queue_.size(); }
    // Highest number of sends of any message still waiting (1 = not resent yet).
    int maxSends() const;

private:
    struct Entry {
        ReliableMessage message;
        TimePoint nextSend{};
        std::chrono::milliseconds timeout{};
        int sends = 0;
    };
    std::chrono::milliseconds initialTimeout_, maxTimeout_;
    std::uint32_t nextId_ = 0;
    std::deque<Entry> queue_;  // unacknowledged, in id order
};

class ReliableReceiver {
public:
    static constexpr std::size_t kWindow = 12;  // messages buffered ahead of the next expected

    enum class Result {
        Accepted,   // new and inside the window: acknowledge
        Duplicate,  // seen before: acknowledge again (our ack was probably lost)
        Refused,    // too far ahead: drop without acknowledging, the peer resends
    };
    Result receive(ReliableMessage message);
    // The next message in order, if it arrived.
    std::optional<ReliableMessage> next();
    std::uint32_t expected() const { return expected_; }

private:
    std::uint32_t expected_ = 0;
    std::map<std::uint32_t, ReliableMessage> buffered_;
};

// Acknowledgements owed to the peer, plus recently sent ones that are repeated to fill free ack
// slots (so one lost ack packet costs no retransmission).
class AckTracker {
public:
    static constexpr std::size_t kMaxOnAckPacket = 8;
    static constexpr std::size_t kMaxPiggyback = 4;

    void add(std::uint32_t id);
    bool hasPending() const { return !pending_.empty(); }
    // Up to `max` ids: owed ones first (oldest first), then recent ones not already included.
    std::vector<std::uint32_t> take(std::size_t max);

private:
    std::deque<std::uint32_t> pending_;
    std::deque<std::uint32_t> recent_;  // most recent first
};

}  // namespace openvpn
