// tls-crypt unwrap as the client runs it on every datagram that is not a data packet. Mode 0:
// the raw bytes (what anyone on the path can send), which must all be refused. Mode 1: the
// bytes are wrapped under the server's key here, as a server (or a holder of the key) would, so
// the client's unwrap and body decoder see authentic but arbitrary plaintext; the same datagram
// again is a replay, and a flipped bit a forgery.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "FuzzInput.h"
#include "Packages/OpenVPNClientCore/TlsCrypt.h"

using namespace openvpn;
using openvpn::fuzz::require;

namespace {

StaticKey fixedKey() {
    StaticKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return key;
}

// The server's wrap of an arbitrary plaintext (key half 0: cipher bytes 0..31, HMAC bytes 64..95).
Bytes serverWrap(const StaticKey& key, std::uint8_t opcodeByte, std::uint64_t replayId, ByteView plain) {
    Bytes wire;
    putU8(wire, opcodeByte);
    for (int i = 0; i < 8; ++i) putU8(wire, static_cast<std::uint8_t>(0xA0 + i));
    putU32(wire, static_cast<std::uint32_t>(replayId));
    putU32(wire, static_cast<std::uint32_t>(replayId >> 32));
    Bytes input(wire);
    putBytes(input, plain);
    std::uint8_t tag[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data() + 64, 32, input.data(), input.size(), tag, &len);
    putBytes(wire, ByteView(tag, 32));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), tag);
    Bytes cipher(plain.size());
    int outLen = 0;
    if (!plain.empty())
        EVP_EncryptUpdate(ctx.get(), cipher.data(), &outLen, plain.data(), static_cast<int>(plain.size()));
    putBytes(wire, cipher);
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const StaticKey key = fixedKey();
    fuzz::FuzzInput in(data, size);
    TlsCrypt client(key, true);
    if (!in.flag()) {
        while (!in.empty()) {
            auto datagram = in.chunk();
            require(!client.unwrap(datagram), "unauthenticated bytes are refused");
        }
        return 0;
    }
    while (!in.empty()) {
        std::uint8_t opcode = in.u8();
        std::uint64_t replayId = std::uint64_t{in.u32()} << 32 | in.u32();
        auto plain = in.chunk();
        auto wire = serverWrap(key, opcode, replayId, plain);
        auto packet = client.unwrap(wire);
        if (packet) {
            require(packet->opcode == opcodeOf(opcode) && packet->keyId == keyIdOf(opcode), "header read back");
            auto body = encodeControlBody(*packet);
            require(body && *body == plain, "the body decodes to what was wrapped");
            require(!client.unwrap(wire), "a replay is refused");
        }
        if (!wire.empty()) {
            std::size_t at = in.u16() % wire.size();
            wire[at] ^= static_cast<std::uint8_t>(1u << (in.u8() & 7));
            // A changed header byte of a control opcode, tag or ciphertext: refused. (A flip in
            // the opcode byte may turn it into a non-control opcode, refused as well.)
            require(!client.unwrap(wire), "a forged packet is refused");
        }
    }
    return 0;
}
