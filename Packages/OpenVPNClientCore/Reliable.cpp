/*
 * Implements the control channel's reliability. ReliableSender keeps unacknowledged messages in id
 * order and hands out the ones due inside a window of kWindow ids counted from the oldest
 * unacknowledged id. ReliableReceiver buffers messages in a map keyed by id and releases them
 * strictly in sequence. AckTracker queues the ids owed to the peer and remembers recent ones to
 * repeat. The caller feeds the acks of each received packet into the sender, and each received
 * message id into both the receiver and the tracker.
 */
#include "Packages/OpenVPNClientCore/Reliable.h"

#include <algorithm>

namespace openvpn {

ReliableSender::ReliableSender(std::chrono::milliseconds initialTimeout, std::chrono::milliseconds maxTimeout)
    : initialTimeout_(initialTimeout), maxTimeout_(maxTimeout) {}

std::uint32_t ReliableSender::enqueue(std::uint8_t opcode, Bytes payload) {
    Entry entry;
    entry.message = {nextId_, opcode, std::move(payload)};
    entry.timeout = initialTimeout_;
    queue_.push_back(std::move(entry));
    return nextId_++;
}

// Acknowledging the oldest id moves the window, so the next due() may send ids that were held
// back.
void ReliableSender::acknowledge(std::uint32_t id) {
    auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Entry& e) { return e.message.id == id; });
    // Only messages that were sent can be acknowledged; anything else is a confused peer.
    if (it != queue_.end() && it->sends > 0) queue_.erase(it);
}

std::vector<const ReliableMessage*> ReliableSender::due(TimePoint now) {
    std::vector<const ReliableMessage*> out;
    if (queue_.empty()) return out;
    // With ids 3 to 10 queued, windowEnd is 9: ids 3 to 8 are considered, and 9 and 10 wait until
    // 3 is acknowledged.
    auto windowEnd = queue_.front().message.id + kWindow;
    for (auto& entry : queue_) {
        if (entry.message.id >= windowEnd) break;
        if (entry.sends > 0 && entry.nextSend > now) continue;
        // Only resends double the time-out: with 2 s and 16 s, the sends go at 0, 2, 6, 14, 30 s
        // and then every 16 s.
        if (entry.sends > 0) entry.timeout = std::min(entry.timeout * 2, maxTimeout_);
        entry.nextSend = now + entry.timeout;
        ++entry.sends;
        out.push_back(&entry.message);
    }
    return out;
}

std::optional<TimePoint> ReliableSender::nextDeadline() const {
    std::optional<TimePoint> next;
    if (queue_.empty()) return next;
    auto windowEnd = queue_.front().message.id + kWindow;
    for (auto& entry : queue_) {
        if (entry.message.id >= windowEnd) break;
        // A message never sent is due at once, which TimePoint::min() puts ahead of every real
        // deadline.
        auto at = entry.sends == 0 ? TimePoint::min() : entry.nextSend;
        if (!next || at < *next) next = at;
    }
    return next;
}

int ReliableSender::maxSends() const {
    int most = 0;
    for (auto& entry : queue_) most = std::max(most, entry.sends);
    return most;
}

ReliableReceiver::Result ReliableReceiver::receive(ReliableMessage message) {
    // Ids are compared as distances so that a peer's id sequence may wrap around.
    std::uint32_t ahead = message.id - expected_;
    if (ahead >= 0x80000000u) return Result::Duplicate;  // behind the next expected: delivered before
    // ahead 0 to 11 is buffered; 12 or more is refused.
    if (ahead >= kWindow) return Result::Refused;
    if (buffered_.count(message.id)) return Result::Duplicate;
    auto id = message.id;
    buffered_.emplace(id, std::move(message));
    return Result::Accepted;
}

std::optional<ReliableMessage> ReliableReceiver::next() {
    auto it = buffered_.find(expected_);
    if (it == buffered_.end()) return std::nullopt;
    auto message = std::move(it->second);
    buffered_.erase(it);
    ++expected_;
    return message;
}

void AckTracker::add(std::uint32_t id) {
    if (std::find(pending_.begin(), pending_.end(), id) == pending_.end()) pending_.push_back(id);
}

// With pending {5, 6}, recent {4, 3} and max 4 the result is {5, 6, 4, 3}, and recent becomes {6,
// 5, 4, 3}: each owed id moves to the front of recent.
std::vector<std::uint32_t> AckTracker::take(std::size_t max) {
    std::vector<std::uint32_t> out;
    while (!pending_.empty() && out.size() < max) {
        auto id = pending_.front();
        pending_.pop_front();
        out.push_back(id);
        std::erase(recent_, id);
        recent_.push_front(id);
    }
    for (auto id : recent_) {
        if (out.size() >= max) break;
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    while (recent_.size() > kMaxOnAckPacket) recent_.pop_back();
    return out;
}

}  // namespace openvpn
