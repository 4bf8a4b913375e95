// tls-crypt (v1): control packets authenticated with HMAC-SHA256 and encrypted with AES-256-CTR
// under a pre-shared 2048-bit static key, so the server answers only holders of the key.
//
// Wire: opcode byte | session id (8) | packet id (4) | time (4) | tag (32) | ciphertext.
// Tag = HMAC(header | plaintext); the tag's first 16 bytes are the CTR IV.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Packages/OpenVPNClientCore/Buffer.h"
#include "Packages/OpenVPNClientCore/ControlPacket.h"
#include "Packages/OpenVPNClientCore/ReplayWindow.h"

namespace openvpn {

// The 256 bytes of an "OpenVPN Static key V1" file: two halves of {cipher 64, hmac 64}.
using StaticKey = std::array<std::uint8_t, 256>;

// Reads the hex body between the BEGIN and END lines; anything outside them is ignored.
std::optional<StaticKey> parseStaticKey(std::string_view text);

class TlsCrypt {
public:
    static constexpr std::size_t kHeaderSize = 1 + 8 + 8;
    static constexpr std::size_t kTagSize = 32;
    static constexpr std::size_t kOverhead = kHeaderSize + kTagSize;

    // A client sends with the second half of the key and receives with the first; a server the
    // other way round.
    TlsCrypt(const StaticKey& key, bool client);

    // Wraps one control packet; the packet id counts up from 1 for every call.
    Bytes wrap(const ControlPacket& packet);

    // Verifies and decrypts; nullopt when the tag does not match, the packet is malformed or
    // replayed. The packet's opcode, key id and session id come from the clear header.
    std::optional<ControlPacket> unwrap(ByteView wire);

    // The time field sent in every packet id (seconds since 1970 when the object was made).
    void setTime(std::uint32_t seconds) { time_ = seconds; }

private:
    std::array<std::uint8_t, 32> sendCipher_{}, sendHmac_{}, recvCipher_{}, recvHmac_{};
    std::uint32_t nextPacketId_ = 1;
    std::uint32_t time_ = 0;
    ReplayWindow replay_;
};

}  // namespace openvpn
