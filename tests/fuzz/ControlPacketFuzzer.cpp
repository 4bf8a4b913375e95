// Control packet bodies and the reliability layer as the session drives them: each record of the
// input is one decrypted control packet (opcode byte, body) from the server. A body that decodes
// must encode back to the same bytes; acks go to the sender, messages through the receiver, which
// must hand them on in order and once each.
#include <chrono>
#include <set>

#include "FuzzInput.h"
#include "Packages/OpenVPNClientCore/ControlPacket.h"
#include "Packages/OpenVPNClientCore/Reliable.h"

using namespace openvpn;
using openvpn::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    ReliableSender sender(std::chrono::milliseconds(100), std::chrono::milliseconds(800));
    ReliableReceiver receiver;
    AckTracker acks;
    std::set<std::uint32_t> delivered;
    std::uint32_t nextDelivered = 0;
    TimePoint now{};

    for (int round = 0; round < 64 && !in.empty(); ++round) {
        std::uint8_t byte = in.u8();
        // Our side has messages of its own in flight (a TLS flight, say) for the acks to hit.
        for (std::uint8_t n = byte & 3; n > 0; --n) sender.enqueue(ControlV1, Bytes(n, 0x16));
        auto body = in.chunk();

        ControlPacket packet;
        packet.opcode = opcodeOf(in.u8());
        if (!decodeControlBody(body, packet)) continue;
        auto again = encodeControlBody(packet);
        require(again && *again == body, "a decoded body encodes back to itself");

        for (auto id : packet.acks) sender.acknowledge(id);
        if (packet.messageId) {
            auto result = receiver.receive({*packet.messageId, packet.opcode, std::move(packet.payload)});
            if (result != ReliableReceiver::Result::Refused) acks.add(*packet.messageId);
            while (auto message = receiver.next()) {
                require(message->id == nextDelivered, "messages leave in order");
                require(delivered.insert(message->id).second, "each message leaves once");
                ++nextDelivered;
            }
        }
        now += std::chrono::milliseconds(byte << 2);
        auto due = sender.due(now);
        require(due.size() <= ReliableSender::kWindow, "no more than the window in flight");
        auto deadline = sender.nextDeadline();
        require(sender.allAcknowledged() || deadline.has_value(), "unacknowledged messages have a deadline");
        auto piggyback = acks.take(AckTracker::kMaxPiggyback);
        require(piggyback.size() <= AckTracker::kMaxPiggyback, "piggy-backed acks fit");
        auto bare = acks.take(AckTracker::kMaxOnAckPacket);
        require(bare.size() <= AckTracker::kMaxOnAckPacket, "acks fit an ack packet");
        require(std::set<std::uint32_t>(bare.begin(), bare.end()).size() == bare.size(), "no ack twice in one packet");
    }
    return 0;
}
