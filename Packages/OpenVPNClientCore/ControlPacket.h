// Control-channel packets: the opcode byte and the body that tls-crypt protects
// (ack count, acks, peer session id when acking, message id unless a bare ack, payload).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "Packages/OpenVPNClientCore/Buffer.h"

namespace openvpn {

enum Opcode : std::uint8_t {
    ControlSoftResetV1 = 3,
    ControlV1 = 4,
    AckV1 = 5,
    DataV1 = 6,
    ControlHardResetClientV2 = 7,
    ControlHardResetServerV2 = 8,
    DataV2 = 9,
};

using SessionId = std::array<std::uint8_t, 8>;

inline std::uint8_t opcodeByte(std::uint8_t opcode, std::uint8_t keyId) {
    return static_cast<std::uint8_t>((opcode << 3) | (keyId & 7));
}
inline std::uint8_t opcodeOf(std::uint8_t byte) {
    return byte >> 3;
}
inline std::uint8_t keyIdOf(std::uint8_t byte) {
    return byte & 7;
}

bool isControlOpcode(std::uint8_t opcode);
// Opcodes that carry a message id and ride the reliability layer.
inline bool isReliableOpcode(std::uint8_t opcode) {
    return isControlOpcode(opcode) && opcode != AckV1;
}

struct ControlPacket {
    std::uint8_t opcode = ControlV1;
    std::uint8_t keyId = 0;
    SessionId sessionId{};                   // the sender's
    std::vector<std::uint32_t> acks;         // message ids acknowledged
    SessionId remoteSessionId{};             // the receiver's; on the wire only when acks is not empty
    std::optional<std::uint32_t> messageId;  // absent only for AckV1
    Bytes payload;
};

// The part tls-crypt encrypts. Returns nothing for more than 255 acks or a missing message id.
std::optional<Bytes> encodeControlBody(const ControlPacket& packet);
// Fills acks, remoteSessionId, messageId and payload of `packet` (opcode set already).
bool decodeControlBody(ByteView body, ControlPacket& packet);

}  // namespace openvpn
