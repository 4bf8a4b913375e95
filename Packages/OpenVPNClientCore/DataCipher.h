// The data channel of one key: AES-256-GCM packets in P_DATA_V2 (with the pushed peer id) or
// P_DATA_V1 (without). Layout: header (4 bytes V2, 1 byte V1) | packet id (4) | tag (16) |
// ciphertext. AAD is the V2 header and the packet id (V1: the packet id); the nonce is the
// packet id followed by the 8-byte implicit IV. No allocation per packet.
#pragma once

#include <cstdint>
#include <optional>

#include "Packages/OpenVPNClientCore/Buffer.h"
#include "Packages/OpenVPNClientCore/ReplayWindow.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace openvpn {

class DataCipher {
public:
    static constexpr std::size_t kMaxOverhead = 4 + 4 + 16;

    // keys: the 256 exported bytes (key[0] = client to server, key[1] = server to client).
    // peerId: the pushed peer id (P_DATA_V2), or none (P_DATA_V1). `client`: which side we are.
    DataCipher(ByteView keys, std::uint8_t keyId, std::optional<std::uint32_t> peerId, bool client = true);
    ~DataCipher();
    DataCipher(const DataCipher&) = delete;
    DataCipher& operator=(const DataCipher&) = delete;

    std::uint8_t keyId() const { return keyId_; }
    bool valid() const { return sendCtx_ && recvCtx_; }

    // Writes the packet for `payload` to `out`; returns its size, or 0 when `out` is too small or
    // the packet ids of this key are used up (the key must be replaced).
    std::size_t encrypt(ByteView payload, std::uint8_t* out, std::size_t capacity);
    // Reads a packet of this key into `out` (at least the packet's size); returns the payload
    // size, or nullopt when it is malformed, forged or replayed.
    std::optional<std::size_t> decrypt(ByteView packet, std::uint8_t* out, std::size_t capacity);

private:
    std::uint8_t keyId_;
    std::optional<std::uint32_t> peerId_;
    EVP_CIPHER_CTX* sendCtx_ = nullptr;
    EVP_CIPHER_CTX* recvCtx_ = nullptr;
    std::uint8_t sendIv_[8] = {};
    std::uint8_t recvIv_[8] = {};
    std::uint32_t nextPacketId_ = 1;
    ReplayWindow replay_;
};

}  // namespace openvpn
