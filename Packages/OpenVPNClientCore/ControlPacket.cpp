/*
 * Encodes and decodes the body of a control packet. The body is an ack count byte, that many
 * 32-bit ack ids, the 8-byte remote session id when there are acks, a message id for every opcode
 * except AckV1, and then the payload.
 */
#include "Packages/OpenVPNClientCore/ControlPacket.h"

#include <algorithm>

namespace openvpn {

bool isControlOpcode(std::uint8_t opcode) {
    return opcode == ControlSoftResetV1 || opcode == ControlV1 || opcode == AckV1 ||
           opcode == ControlHardResetClientV2 || opcode == ControlHardResetServerV2;
}

std::optional<Bytes> encodeControlBody(const ControlPacket& packet) {
    // The count travels in a single byte, so more than 255 acks cannot be encoded.
    if (packet.acks.size() > 255) return std::nullopt;
    bool needsId = packet.opcode != AckV1;
    // An AckV1 packet must have no message id and every other opcode must have one; a mismatch is
    // refused instead of written.
    if (needsId != packet.messageId.has_value()) return std::nullopt;
    Bytes out;
    out.reserve(1 + 4 * packet.acks.size() + 8 + 4 + packet.payload.size());
    putU8(out, static_cast<std::uint8_t>(packet.acks.size()));
    for (auto id : packet.acks) putU32(out, id);
    if (!packet.acks.empty()) putBytes(out, packet.remoteSessionId);
    if (needsId) putU32(out, *packet.messageId);
    putBytes(out, packet.payload);
    return out;
}

bool decodeControlBody(ByteView body, ControlPacket& packet) {
    Reader r(body);
    auto count = r.u8();
    if (!count) return false;
    packet.acks.clear();
    for (int i = 0; i < *count; ++i) {
        auto id = r.u32();
        if (!id) return false;
        packet.acks.push_back(*id);
    }
    if (*count > 0) {
        auto sid = r.take(8);
        if (!sid) return false;
        std::copy(sid->begin(), sid->end(), packet.remoteSessionId.begin());
    }
    packet.messageId.reset();
    // The caller must set packet.opcode before decoding, because the opcode decides whether a
    // message id follows.
    if (packet.opcode != AckV1) {
        auto id = r.u32();
        if (!id) return false;
        packet.messageId = *id;
    } else if (*count == 0) {
        return false;  // an ack packet without acks means nothing
    }
    auto rest = r.rest();
    packet.payload.assign(rest.begin(), rest.end());
    return true;
}

}  // namespace openvpn
