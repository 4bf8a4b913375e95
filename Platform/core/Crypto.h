// Cryptography on OpenSSL 3: SHA-256, Base64 and Base64url, P-256 keys and ECDSA in the raw
// r||s form the control API uses, Ed25519 verification of raw keys, and secure random bytes.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/core/Bytes.h"

namespace kelvo::crypto {

// A key or signature that cannot be used (wrong size, not on the curve, a library failure).
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(ByteView data);
inline Digest sha256(std::string_view data) {
    return sha256(asBytes(data));
}
// 64 lowercase hexadecimal digits.
std::string sha256Hex(ByteView data);
inline std::string sha256Hex(std::string_view data) {
    return sha256Hex(asBytes(data));
}

std::string hex(ByteView data);  // lowercase
std::optional<Bytes> fromHex(std::string_view text);

// RFC 4648 section 4, with "=" padding.
std::string base64(ByteView data);
// Strict: the standard alphabet with correct padding; nullopt otherwise.
std::optional<Bytes> fromBase64(std::string_view text);
// RFC 4648 section 5 without padding.
std::string base64url(ByteView data);
// Strict: the URL-safe alphabet without padding; nullopt otherwise.
std::optional<Bytes> fromBase64url(std::string_view text);

Bytes randomBytes(std::size_t count);  // from the system's CSPRNG; throws CryptoError on failure

class P256PublicKey {
public:
    // The 65-byte uncompressed X9.63 form (0x04 || x || y). Throws CryptoError when invalid.
    static P256PublicKey fromX963(ByteView bytes);
    Bytes x963() const;
    // A 64-byte raw r||s signature of SHA-256(data). A malformed signature is simply invalid.
    bool isValidSignature(ByteView signature, ByteView data) const;

    P256PublicKey(const P256PublicKey&);
    P256PublicKey& operator=(const P256PublicKey&);
    ~P256PublicKey();

private:
    struct Impl;
    explicit P256PublicKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class P256PrivateKey;
};

class P256PrivateKey {
public:
    // A new random key. With compactRepresentable, the key is drawn until its public key's y
    // is the smaller of y and p - y, so x alone identifies it.
    static P256PrivateKey generate(bool compactRepresentable = false);
    // The 32-byte big-endian scalar. Throws CryptoError when out of range.
    static P256PrivateKey fromRaw(ByteView scalar);
    Bytes raw() const;  // 32 bytes
    P256PublicKey publicKey() const;
    // ECDSA over SHA-256(data), as 64 bytes r||s (each 32 bytes big-endian).
    Bytes sign(ByteView data) const;

    P256PrivateKey(const P256PrivateKey&);
    P256PrivateKey& operator=(const P256PrivateKey&);
    ~P256PrivateKey();

private:
    struct Impl;
    explicit P256PrivateKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Ed25519 verification with a raw 32-byte public key and a 64-byte signature. Any malformed
// input is simply invalid.
bool ed25519Verify(ByteView publicKey, ByteView signature, ByteView message);

}  // namespace kelvo::crypto
