/*
 * Seals and opens the data-channel packets of one key with AES-256-GCM through OpenSSL. The
 * constructor splits the 256 key bytes into a send half and a receive half and keeps one cipher
 * context per direction, keyed once so each packet only installs its nonce. encrypt numbers
 * packets from 1 and writes header, packet id, tag and ciphertext in place. decrypt checks opcode,
 * key id and the replay window, authenticates, and only then moves the window.
 */
#include "Packages/OpenVPNClientCore/DataCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "Packages/OpenVPNClientCore/ControlPacket.h"

namespace openvpn {
namespace {

constexpr std::size_t kTag = 16;

// Binds the key once and leaves out the nonce, which a later init call with a null cipher and key
// supplies per packet. Returns null on any failure, which leaves valid() false.
EVP_CIPHER_CTX* makeContext(const std::uint8_t* key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr)
                     : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Writes big-endian, so 0x01020304 becomes the bytes 01 02 03 04.
void putU32At(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

DataCipher::DataCipher(ByteView keys, std::uint8_t keyId, std::optional<std::uint32_t> peerId, bool client)
    : keyId_(keyId), peerId_(peerId) {
    // Any other size leaves both contexts null, so valid() is false and encrypt and decrypt refuse
    // every packet.
    if (keys.size() != 256) return;
    // key[0] (bytes 0..127) carries client-to-server traffic; the implicit IV is the start of
    // each half's unused HMAC slot.
    const std::uint8_t* mine = keys.data() + (client ? 0 : 128);
    const std::uint8_t* theirs = keys.data() + (client ? 128 : 0);
    sendCtx_ = makeContext(mine, true);
    recvCtx_ = makeContext(theirs, false);
    // AES-256 reads only the first 32 bytes of each half as its key; bytes 64..71 of the same half
    // give the implicit IV.
    std::memcpy(sendIv_, mine + 64, 8);
    std::memcpy(recvIv_, theirs + 64, 8);
}

DataCipher::~DataCipher() {
    if (sendCtx_) EVP_CIPHER_CTX_free(sendCtx_);
    if (recvCtx_) EVP_CIPHER_CTX_free(recvCtx_);
    OPENSSL_cleanse(sendIv_, sizeof sendIv_);
    OPENSSL_cleanse(recvIv_, sizeof recvIv_);
}

std::size_t DataCipher::encrypt(ByteView payload, std::uint8_t* out, std::size_t capacity) {
    std::size_t header = peerId_ ? 4 : 1;
    // Example: V2 with a 100-byte payload needs 4 + 4 + 16 + 100 = 124 bytes of capacity, which is
    // also the size returned.
    if (!sendCtx_ || capacity < header + 4 + kTag + payload.size()) return 0;
    if (nextPacketId_ == 0) return 0;  // wrapped: never reuse a nonce
    std::uint32_t packetId = nextPacketId_++;
    if (peerId_) {
        out[0] = opcodeByte(DataV2, keyId_);
        out[1] = static_cast<std::uint8_t>(*peerId_ >> 16);
        out[2] = static_cast<std::uint8_t>(*peerId_ >> 8);
        out[3] = static_cast<std::uint8_t>(*peerId_);
    } else {
        out[0] = opcodeByte(DataV1, keyId_);
    }
    putU32At(out + header, packetId);
    std::uint8_t nonce[12];
    putU32At(nonce, packetId);
    std::memcpy(nonce + 4, sendIv_, 8);
    int len = 0;
    // For V2 the AAD is out[0..7], the 4-byte header followed by the packet id; for V1 it is only
    // the 4 id bytes after the opcode.
    const std::uint8_t* aad = peerId_ ? out : out + header;
    int aadLen = peerId_ ? 8 : 4;
    std::uint8_t* tag = out + header + 4;
    std::uint8_t* cipher = tag + kTag;
    if (EVP_EncryptInit_ex(sendCtx_, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(sendCtx_, nullptr, &len, aad, aadLen) != 1 ||
        (!payload.empty() &&
         EVP_EncryptUpdate(sendCtx_, cipher, &len, payload.data(), static_cast<int>(payload.size())) != 1) ||
        EVP_EncryptFinal_ex(sendCtx_, cipher + payload.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(sendCtx_, EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1)
        return 0;
    return header + 4 + kTag + payload.size();
}

std::optional<std::size_t> DataCipher::decrypt(ByteView packet, std::uint8_t* out, std::size_t capacity) {
    if (!recvCtx_ || packet.empty()) return std::nullopt;
    std::uint8_t opcode = opcodeOf(packet[0]);
    std::size_t header = opcode == DataV2 ? 4 : opcode == DataV1 ? 1 : 0;
    if (header == 0 || keyIdOf(packet[0]) != keyId_ || packet.size() < header + 4 + kTag) return std::nullopt;
    std::size_t size = packet.size() - header - 4 - kTag;
    if (capacity < size) return std::nullopt;
    std::uint32_t packetId = readU32(packet.data() + header);
    // Id 0 is never sent. The replay check here only looks; the window moves further down, once
    // the tag has been verified.
    if (packetId == 0 || !replay_.check(packetId)) return std::nullopt;
    std::uint8_t nonce[12];
    putU32At(nonce, packetId);
    std::memcpy(nonce + 4, recvIv_, 8);
    const std::uint8_t* aad = header == 4 ? packet.data() : packet.data() + header;
    int aadLen = header == 4 ? 8 : 4;
    const std::uint8_t* tag = packet.data() + header + 4;
    int len = 0;
    // Plaintext is written to `out` before the tag is checked in the final step, so after nullopt
    // `out` may hold unverified bytes and must be ignored.
    if (EVP_DecryptInit_ex(recvCtx_, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(recvCtx_, nullptr, &len, aad, aadLen) != 1 ||
        (size > 0 && EVP_DecryptUpdate(recvCtx_, out, &len, tag + kTag, static_cast<int>(size)) != 1) ||
        EVP_CIPHER_CTX_ctrl(recvCtx_, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<std::uint8_t*>(tag)) != 1 ||
        EVP_DecryptFinal_ex(recvCtx_, out + size, &len) != 1)
        return std::nullopt;
    replay_.accept(packetId);  // only authentic packets move the window
    return size;
}

}  // namespace openvpn
