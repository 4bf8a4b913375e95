// The reliability layer: back-off, window, duplicates, and delivery over a lossy wire.
#include <gtest/gtest.h>

#include <random>

#include "Packages/OpenVPNClientCore/Reliable.h"

namespace openvpn {
namespace {

using namespace std::chrono_literals;

// Takes the two low bytes of n, least significant first, so the payloads of the first 65536
// messages all differ.
Bytes payloadOf(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
}

TEST(ReliableSender, ResendsWithDoublingTimeoutsUntilAcknowledged) {
    // The first timeout is 2 s, doubling on each resend up to the 16 s cap.
    ReliableSender sender(2s, 16s);
    TimePoint t0{};
    // due at the enqueue time sends the message at once, and it is not due again until the first
    // timeout.
    sender.enqueue(7, {});
    EXPECT_EQ(sender.due(t0).size(), 1u);
    EXPECT_TRUE(sender.due(t0 + 1999ms).empty());
    std::vector<std::chrono::seconds> resent;
    for (auto t = 1s; t <= 40s; t += 1s)
        if (!sender.due(t0 + t).empty()) resent.push_back(t);
    // 2, then 2+4, 2+4+8, then capped at 16
    EXPECT_EQ(resent, (std::vector<std::chrono::seconds>{2s, 6s, 14s, 30s}));
    // After the last resend at 30 s, the next one waits the capped 16 s: 30 + 16 = 46.
    EXPECT_EQ(sender.nextDeadline(), t0 + 46s);
    // Message ids start at 0 for each sender, so this acknowledges the only message. With nothing
    // outstanding there is no deadline.
    sender.acknowledge(0);
    EXPECT_TRUE(sender.allAcknowledged());
    EXPECT_FALSE(sender.nextDeadline());
}

TEST(ReliableSender, KeepsSixInFlightAndIgnoresStrayAcks) {
    ReliableSender sender;
    TimePoint t0{};
    for (int i = 0; i < 10; ++i) sender.enqueue(4, payloadOf(i));
    sender.acknowledge(8);  // never sent: ignored
    auto first = sender.due(t0);
    // The window holds six messages in flight, so ids 6 to 9 wait.
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first.front()->id, 0u);
    EXPECT_EQ(first.back()->id, 5u);
    sender.acknowledge(3);  // a gap does not move the window
    sender.acknowledge(3);
    EXPECT_TRUE(sender.due(t0 + 1ms).empty());
    sender.acknowledge(0);  // the lowest one does
    auto next = sender.due(t0 + 1ms);
    // Acking 0 slides the window to ids 1 to 6. Ids 1 and 2 are not due again at 1 ms and 3 is
    // done, so only 6 goes out.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]->id, 6u);
    // Ten enqueued, less the two acknowledged (0 and 3).
    EXPECT_EQ(sender.unacknowledged(), 8u);
}

TEST(ReliableReceiver, DeliversInOrderOnceAndRefusesFarAhead) {
    ReliableReceiver r;
    using R = ReliableReceiver::Result;
    // This id is out of order but within the window, so it is buffered; next yields nothing until
    // id 0 arrives.
    EXPECT_EQ(r.receive({2, 4, payloadOf(2)}), R::Accepted);
    EXPECT_FALSE(r.next());
    EXPECT_EQ(r.receive({12, 4, payloadOf(12)}), R::Refused);  // beyond the 12-message window
    EXPECT_EQ(r.receive({0, 4, payloadOf(0)}), R::Accepted);
    // Duplicate covers both a buffered id and one already delivered, telling the caller to
    // acknowledge it again.
    EXPECT_EQ(r.receive({2, 4, payloadOf(2)}), R::Duplicate);
    EXPECT_EQ(r.next()->id, 0u);
    EXPECT_FALSE(r.next());
    EXPECT_EQ(r.receive({1, 4, payloadOf(1)}), R::Accepted);
    EXPECT_EQ(r.next()->id, 1u);
    EXPECT_EQ(r.next()->id, 2u);
    EXPECT_EQ(r.receive({0, 4, payloadOf(0)}), R::Duplicate);  // delivered long ago: ack again
    EXPECT_EQ(r.expected(), 3u);
}

TEST(AckTracker, OwedAcksFirstThenRecentOnesRepeated) {
    AckTracker acks;
    acks.add(0);
    acks.add(1);
    // Adding an id that is already owed does not owe it twice.
    acks.add(1);
    EXPECT_EQ(acks.take(8), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_FALSE(acks.hasPending());
    acks.add(2);
    // Owed acks come first, then recently sent ones, newest first, fill the rest, so the next ack
    // packet repeats acks that a lost packet carried.
    EXPECT_EQ(acks.take(4), (std::vector<std::uint32_t>{2, 1, 0}));
    for (std::uint32_t i = 3; i < 20; ++i) acks.add(i);
    // With 17 owed, take returns the oldest four.
    EXPECT_EQ(acks.take(4), (std::vector<std::uint32_t>{3, 4, 5, 6}));
    // Only 8 of the 13 still owed fit on one ack packet.
    EXPECT_EQ(acks.take(AckTracker::kMaxOnAckPacket).size(), 8u);
}

// Two endpoints over a wire that drops, duplicates and reorders packets; acks travel back over
// the same kind of wire. Every message must arrive once, in order.
TEST(Reliable, DeliversEverythingOverALossyReorderingWire) {
    // Five fixed seeds make every run reproducible.
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> coin(0, 1);
        struct Packet {
            TimePoint at;
            std::vector<std::uint32_t> acks;
            std::optional<ReliableMessage> message;
        };
        std::vector<Packet> toReceiver, toSender;
        auto put = [&](std::vector<Packet>& wire, TimePoint now, Packet p) {
            // 30% of packets are lost. The rest arrive 10 to 310 ms later, so later packets can
            // overtake earlier ones, and 10% arrive twice.
            if (coin(rng) < 0.3) return;                                                     // lost
            p.at = now + std::chrono::milliseconds(10 + static_cast<int>(coin(rng) * 300));  // reordered
            if (coin(rng) < 0.1) wire.push_back(p);                                          // duplicated
            wire.push_back(std::move(p));
        };
        ReliableSender sender(200ms, 2s);
        ReliableReceiver receiver;
        AckTracker acks;
        const std::uint32_t count = 60;
        for (std::uint32_t i = 0; i < count; ++i) sender.enqueue(4, payloadOf(i));
        std::vector<std::uint32_t> delivered;
        TimePoint now{};
        // Each step advances 5 ms, so the run is bounded to 100 s of simulated time.
        for (int step = 0; step < 20000 && delivered.size() < count; ++step) {
            now += 5ms;
            for (auto* m : sender.due(now)) put(toReceiver, now, {{}, {}, *m});
            auto arrive = [&](std::vector<Packet>& wire, auto&& handle) {
                std::vector<Packet> keep;
                // Packets whose arrival time has come are handled; the rest stay on the wire for a
                // later step.
                for (auto& p : wire) (p.at <= now ? handle(p) : keep.push_back(p));
                wire = std::move(keep);
            };
            arrive(toReceiver, [&](Packet& p) {
                // Duplicates are acknowledged too. Otherwise the sender would keep resending a
                // message whose first ack was lost.
                if (receiver.receive(*p.message) != ReliableReceiver::Result::Refused) acks.add(p.message->id);
                while (auto m = receiver.next()) delivered.push_back(m->id);
            });
            // Each step sends at most one ack packet, carrying up to kMaxOnAckPacket ids.
            if (acks.hasPending()) put(toSender, now, {{}, acks.take(AckTracker::kMaxOnAckPacket), {}});
            arrive(toSender, [&](Packet& p) {
                for (auto id : p.acks) sender.acknowledge(id);
            });
        }
        ASSERT_EQ(delivered.size(), count) << "seed " << seed;
        // Matching the exact sequence 0 to 59 checks both order and that nothing arrived twice.
        for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(delivered[i], i) << "seed " << seed;
    }
}

}  // namespace
}  // namespace openvpn
