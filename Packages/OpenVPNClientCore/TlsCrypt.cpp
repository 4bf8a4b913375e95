/*
 * Wraps and unwraps tls-crypt control packets, and parses the static key file. wrap builds the
 * clear header from a counting packet id and the construction time. It tags header plus plaintext
 * with the send HMAC key, then encrypts the body with AES-256-CTR using that tag as IV. unwrap
 * reverses this with the receive keys: it decrypts, recomputes the tag over the result and
 * compares it in constant time. Only then do the replay window and the body decoder see the
 * packet.
 */
#include "Packages/OpenVPNClientCore/TlsCrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>

namespace openvpn {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OpenVPN Static key V1-----";
constexpr std::string_view kEnd = "-----END OpenVPN Static key V1-----";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using Tag = std::array<std::uint8_t, 32>;

// Header and body are tagged as one concatenated buffer; that copy holds plaintext, so it is wiped
// before returning.
Tag hmacSha256(const std::array<std::uint8_t, 32>& key, ByteView header, ByteView body) {
    Tag tag{};
    Bytes input(header.begin(), header.end());
    input.insert(input.end(), body.begin(), body.end());
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), input.data(), input.size(), tag.data(), &len);
    OPENSSL_cleanse(input.data(), input.size());
    return tag;
}

// AES-256-CTR is its own inverse.
bool aesCtr(const std::array<std::uint8_t, 32>& key, const std::uint8_t* iv, ByteView in, Bytes& out) {
    // Only the first 16 bytes at iv are read, one AES block, which lets the 32-byte tag serve as
    // IV. CTR has no padding, so EncryptUpdate alone yields all the output and no final call is
    // needed.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv) != 1) return false;
    out.resize(in.size());
    int len = 0;
    if (!in.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1)
        return false;
    return true;
}

}  // namespace

std::optional<StaticKey> parseStaticKey(std::string_view text) {
    auto begin = text.find(kBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    auto end = text.find(kEnd, begin);
    if (end == std::string_view::npos) return std::nullopt;
    auto body = text.substr(begin + kBegin.size(), end - begin - kBegin.size());
    StaticKey key{};
    std::size_t n = 0;
    int high = -1;
    for (char c : body) {
        // Whitespace anywhere is skipped, even between the two digits of a byte: "a3" sets high to
        // 10, then stores 10 << 4 | 3.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        int v = hexValue(c);
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
            continue;
        }
        // More than 256 bytes of hex is rejected rather than truncated.
        if (n == key.size()) return std::nullopt;
        key[n++] = static_cast<std::uint8_t>(high << 4 | v);
        high = -1;
    }
    // An odd number of digits leaves high set and fails, as does a body shorter than 256 bytes.
    if (n != key.size() || high >= 0) return std::nullopt;
    return key;
}

TlsCrypt::TlsCrypt(const StaticKey& key, bool client) : time_(static_cast<std::uint32_t>(std::time(nullptr))) {
    // Halves: [0] = bytes 0..127 (server sends), [1] = bytes 128..255 (client sends).
    auto half = [&](int index, std::array<std::uint8_t, 32>& cipher, std::array<std::uint8_t, 32>& hmac) {
        // For the client's send half (index 1), the cipher key is bytes 128..159 and the HMAC key
        // bytes 192..223. Only the first 32 bytes of each 64-byte part are used.
        std::copy_n(key.begin() + index * 128, 32, cipher.begin());
        std::copy_n(key.begin() + index * 128 + 64, 32, hmac.begin());
    };
    half(client ? 1 : 0, sendCipher_, sendHmac_);
    half(client ? 0 : 1, recvCipher_, recvHmac_);
}

Bytes TlsCrypt::wrap(const ControlPacket& packet) {
    auto body = encodeControlBody(packet);
    if (!body) return {};
    Bytes wire;
    wire.reserve(kOverhead + body->size());
    putU8(wire, opcodeByte(packet.opcode, packet.keyId));
    putBytes(wire, packet.sessionId);
    // The packet id comes before the time; unwrap reads them back at offsets 9 and 13.
    putU32(wire, nextPacketId_++);
    putU32(wire, time_);
    auto tag = hmacSha256(sendHmac_, ByteView(wire.data(), kHeaderSize), *body);
    putBytes(wire, tag);
    Bytes cipher;
    // Tagging before encrypting lets the receiver recompute the tag over the decrypted body.
    if (!aesCtr(sendCipher_, tag.data(), *body, cipher)) return {};
    putBytes(wire, cipher);
    OPENSSL_cleanse(body->data(), body->size());
    return wire;
}

std::optional<ControlPacket> TlsCrypt::unwrap(ByteView wire) {
    if (wire.size() < kOverhead + 1) return std::nullopt;
    ControlPacket packet;
    packet.opcode = opcodeOf(wire[0]);
    packet.keyId = keyIdOf(wire[0]);
    if (!isControlOpcode(packet.opcode)) return std::nullopt;
    std::copy_n(wire.begin() + 1, 8, packet.sessionId.begin());
    // The time field forms the high 32 bits and the packet id the low ones: time 1000 with packet
    // id 5 gives (1000 << 32) | 5.
    std::uint64_t replayId = (std::uint64_t{readU32(wire.data() + 13)} << 32) | readU32(wire.data() + 9);
    const std::uint8_t* tag = wire.data() + kHeaderSize;
    Bytes plain;
    // Decryption has to come first because the tag covers the plaintext; nothing in plain is used
    // until the comparison below passes.
    if (!aesCtr(recvCipher_, tag, wire.subspan(kOverhead), plain)) return std::nullopt;
    auto expected = hmacSha256(recvHmac_, wire.first(kHeaderSize), plain);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. Packets with a wrong tag never
    // reach the replay window, so they cannot move it.
    if (CRYPTO_memcmp(expected.data(), tag, kTagSize) != 0) return std::nullopt;
    if (!replay_.accept(replayId)) return std::nullopt;
    if (!decodeControlBody(plain, packet)) return std::nullopt;
    OPENSSL_cleanse(plain.data(), plain.size());
    return packet;
}

}  // namespace openvpn
