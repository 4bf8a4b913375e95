#include "Platform/core/Crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace kelvo::crypto {

namespace {

constexpr std::size_t scalarSize = 32;
constexpr int scalarLength = 32;  // the same, for the library's int sizes
constexpr std::size_t x963Size = 65;
constexpr std::size_t rawSignatureSize = 64;
constexpr std::size_t ed25519KeySize = 32;
constexpr std::size_t ed25519SignatureSize = 64;
constexpr char curveName[] = SN_X9_62_prime256v1;

// Owners of OpenSSL objects.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnClearFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct GroupFree {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct SigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using SecretBn = std::unique_ptr<BIGNUM, BnClearFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;

// Throws with a fixed text; the library's error queue is dropped so that it never carries
// details of one failure into another caller's report.
[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw CryptoError(what);
}

Group p256Group() {
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) fail("The P-256 curve is not available.");
    return group;
}

// A P-256 key from its parameters: the public point, and the scalar for a private key.
Pkey makeEcKey(ByteView x963, const BIGNUM* scalar) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveName, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()) ||
        (scalar && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar))) {
        fail("Could not build a P-256 key.");
    }
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        fail("Invalid P-256 key.");
    }
    Pkey key(raw);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) <= 0) fail("Invalid P-256 public key.");
    return key;
}

Bytes publicX963(EVP_PKEY* key) {
    Bytes out(x963Size);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length) <= 0 ||
        length != x963Size || out[0] != 0x04) {
        fail("Could not read a P-256 public key.");
    }
    return out;
}

// The rule of compact representation: y is the smaller of y and p - y.
bool hasCompactY(ByteView x963) {
    Group group = p256Group();
    Bn p(BN_new());
    Bn y(BN_bin2bn(x963.data() + 1 + scalarSize, scalarLength, nullptr));
    Bn other(BN_new());
    if (!p || !y || !other || !EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr) ||
        !BN_sub(other.get(), p.get(), y.get())) {
        fail("Could not check a P-256 public key.");
    }
    return BN_cmp(y.get(), other.get()) <= 0;
}

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char base64urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(ByteView data, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t n = std::uint32_t{data[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes unpadded text over the alphabet. Refuses a length that no byte count gives and unused
// low bits that are not zero, so every byte string has exactly one accepted text.
std::optional<Bytes> decode64(std::string_view text, const char* alphabet) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::int8_t values[256];
    std::fill(std::begin(values), std::end(values), -1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);

    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value = values[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
            bits &= (1u << count) - 1;
        }
    }
    if (bits != 0) return std::nullopt;
    return out;
}

}  // namespace

Digest sha256(ByteView data) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) <= 0 ||
        length != digest.size()) {
        fail("SHA-256 failed.");
    }
    return digest;
}

std::string sha256Hex(ByteView data) {
    return hex(sha256(data));
}

std::string hex(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t byte : data) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = value(text[i]);
        int low = value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

std::string base64(ByteView data) {
    return encode64(data, base64Alphabet, true);
}

std::optional<Bytes> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // The padding completes the last group of four; any other "=" is refused by the alphabet.
    return decode64(text.substr(0, text.size() - padding), base64Alphabet);
}

std::string base64url(ByteView data) {
    return encode64(data, base64urlAlphabet, false);
}

std::optional<Bytes> fromBase64url(std::string_view text) {
    return decode64(text, base64urlAlphabet);
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    std::size_t done = 0;
    while (done < count) {
        int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
        if (RAND_bytes(out.data() + done, chunk) != 1) fail("The system's random generator failed.");
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

// ---- P-256 public keys

struct P256PublicKey::Impl {
    Pkey key;
};

P256PublicKey::P256PublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

P256PublicKey::P256PublicKey(const P256PublicKey& other) : impl_(std::make_unique<Impl>()) {
    // Keys never change once made, so copies share the library's object.
    EVP_PKEY_up_ref(other.impl_->key.get());
    impl_->key.reset(other.impl_->key.get());
}

P256PublicKey& P256PublicKey::operator=(const P256PublicKey& other) {
    if (this != &other) {
        EVP_PKEY_up_ref(other.impl_->key.get());
        impl_->key.reset(other.impl_->key.get());
    }
    return *this;
}

P256PublicKey::~P256PublicKey() = default;

P256PublicKey P256PublicKey::fromX963(ByteView bytes) {
    if (bytes.size() != x963Size || bytes[0] != 0x04)
        throw CryptoError("A P-256 public key must be 65 bytes, 0x04 || x || y.");
    auto impl = std::make_unique<Impl>();
    impl->key = makeEcKey(bytes, nullptr);
    return P256PublicKey(std::move(impl));
}

Bytes P256PublicKey::x963() const {
    return publicX963(impl_->key.get());
}

bool P256PublicKey::isValidSignature(ByteView signature, ByteView data) const {
    if (signature.size() != rawSignatureSize) return false;
    Sig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), scalarLength, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + scalarSize, scalarLength, nullptr);
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        ERR_clear_error();
        return false;
    }
    unsigned char* der = nullptr;
    int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0) {
        ERR_clear_error();
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) == 1 &&
                 EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLength), data.data(), data.size()) == 1;
    OPENSSL_free(der);
    ERR_clear_error();
    return valid;
}

// ---- P-256 private keys

struct P256PrivateKey::Impl {
    Pkey key;
};

P256PrivateKey::P256PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

P256PrivateKey::P256PrivateKey(const P256PrivateKey& other) : impl_(std::make_unique<Impl>()) {
    EVP_PKEY_up_ref(other.impl_->key.get());
    impl_->key.reset(other.impl_->key.get());
}

P256PrivateKey& P256PrivateKey::operator=(const P256PrivateKey& other) {
    if (this != &other) {
        EVP_PKEY_up_ref(other.impl_->key.get());
        impl_->key.reset(other.impl_->key.get());
    }
    return *this;
}

P256PrivateKey::~P256PrivateKey() = default;

P256PrivateKey P256PrivateKey::generate(bool compactRepresentable) {
    // Half of all keys meet the compact rule, so the loop ends after two draws on average.
    while (true) {
        Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName));
        if (!key) fail("Could not generate a P-256 key.");
        if (compactRepresentable && !hasCompactY(publicX963(key.get()))) continue;
        auto impl = std::make_unique<Impl>();
        impl->key = std::move(key);
        return P256PrivateKey(std::move(impl));
    }
}

P256PrivateKey P256PrivateKey::fromRaw(ByteView scalar) {
    if (scalar.size() != scalarSize) throw CryptoError("A P-256 private key must be 32 bytes.");
    Group group = p256Group();
    SecretBn d(BN_secure_new());
    BnCtx bnCtx(BN_CTX_secure_new());
    if (!d || !bnCtx || !BN_bin2bn(scalar.data(), scalarLength, d.get())) {
        fail("Could not read a P-256 private key.");
    }
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        throw CryptoError("The P-256 private key is out of range.");
    }
    // The key's public point, d * G, goes into the key with the scalar.
    Point point(EC_POINT_new(group.get()));
    Bytes x963(x963Size);
    if (!point || !EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bnCtx.get()) ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, x963.data(), x963.size(),
                           bnCtx.get()) != x963Size) {
        fail("Could not derive a P-256 public key.");
    }
    auto impl = std::make_unique<Impl>();
    impl->key = makeEcKey(x963, d.get());
    return P256PrivateKey(std::move(impl));
}

Bytes P256PrivateKey::raw() const {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &value) <= 0) {
        fail("Could not read a P-256 private key.");
    }
    SecretBn d(value);
    Bytes out(scalarSize);
    if (BN_bn2binpad(d.get(), out.data(), scalarLength) != scalarLength) {
        OPENSSL_cleanse(out.data(), out.size());
        fail("Could not read a P-256 private key.");
    }
    return out;
}

P256PublicKey P256PrivateKey::publicKey() const {
    return P256PublicKey::fromX963(publicX963(impl_->key.get()));
}

Bytes P256PrivateKey::sign(ByteView data) const {
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t derLength = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &derLength, data.data(), data.size()) != 1) {
        fail("Could not sign with a P-256 key.");
    }
    Bytes der(derLength);
    if (EVP_DigestSign(ctx.get(), der.data(), &derLength, data.data(), data.size()) != 1) {
        fail("Could not sign with a P-256 key.");
    }
    // The library writes DER; the wire form is r and s as fixed-width big-endian numbers.
    const unsigned char* cursor = der.data();
    Sig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    if (!sig) fail("Could not read a P-256 signature.");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    Bytes out(rawSignatureSize);
    if (BN_bn2binpad(r, out.data(), scalarLength) != scalarLength ||
        BN_bn2binpad(s, out.data() + scalarSize, scalarLength) != scalarLength) {
        fail("Could not write a P-256 signature.");
    }
    return out;
}

// ---- Ed25519

bool ed25519Verify(ByteView publicKey, ByteView signature, ByteView message) {
    if (publicKey.size() != ed25519KeySize || signature.size() != ed25519SignatureSize) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    bool valid = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                 EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    ERR_clear_error();
    return valid;
}

}  // namespace kelvo::crypto
