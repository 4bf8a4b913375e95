/*
 * Checks the crypto layer one function at a time: SHA-256 and hex against known values, base64 and
 * base64url with strict decoding, random bytes, and P-256 signing, verifying and key import. It
 * also covers compact-representable key generation and Ed25519 verification. Malformed text
 * decodes to an empty optional, invalid keys throw CryptoError, and malformed signatures only fail
 * verification. The curve order, field prime and generator constants feed the boundary cases.
 */
#include "Platform/core/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kelvo;
using namespace kelvo::crypto;

namespace {

// value() throws if the constant is not valid hex.
Bytes unhex(std::string_view text) {
    return fromHex(text).value();
}

// The P-256 generator: the public key of the private scalar 1.
const std::string generatorX963 =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string curveOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string fieldPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

// p - y for a 32-byte big-endian y.
Bytes primeMinus(ByteView y) {
    Bytes p = unhex(fieldPrime);
    Bytes out(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int d = p[i] - y[i] - borrow;
        borrow = d < 0;
        out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    return out;
}

}  // namespace

TEST(Crypto, sha256MatchesKnownDigestsInLowercaseHex) {
    struct Case {
        std::string input, digest;
    };
    // The 56-byte input needs a second block, since padding adds at least nine bytes to 56 and
    // passes the 64-byte block size.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sha256Hex(c.input), c.digest);
        // The raw digest is checked as well, through hex, so both forms must agree.
        auto digest = sha256(c.input);
        EXPECT_EQ(hex(digest), c.digest);
    }
}

TEST(Crypto, hexRoundTripsAndRefusesMalformedText) {
    Bytes every(256);
    for (int i = 0; i < 256; ++i) every[i] = static_cast<std::uint8_t>(i);
    // Every byte value round-trips, which covers every pair of hex digits.
    EXPECT_EQ(fromHex(hex(every)), every);
    EXPECT_EQ(hex(Bytes{0x00, 0x0f, 0xa0}), "000fa0");
    // Uppercase digits are accepted on input, while hex() always writes lowercase.
    EXPECT_EQ(fromHex("0A0b"), (Bytes{0x0a, 0x0b}));
    EXPECT_EQ(fromHex(""), Bytes{});
    // Odd length, a non-hex character, space on either side, a 0x prefix and a sign are all
    // refused.
    for (std::string_view bad : {"abc", "0g", " 00", "00 ", "0x00", "-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(fromHex(bad).has_value());
    }
}

TEST(Crypto, base64AndBase64urlEncodeKnownVectors) {
    struct Case {
        Bytes input;
        std::string base64, base64url;
    };
    // base64 pads with '=' to a multiple of four characters. base64url drops the padding and uses
    // '-' and '_' in place of '+' and '/'.
    const Case cases[] = {
        {toBytes(""), "", ""},
        {toBytes("f"), "Zg==", "Zg"},
        {toBytes("fo"), "Zm8=", "Zm8"},
        {toBytes("foo"), "Zm9v", "Zm9v"},
        {toBytes("foob"), "Zm9vYg==", "Zm9vYg"},
        {toBytes("fooba"), "Zm9vYmE=", "Zm9vYmE"},
        {toBytes("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
        {Bytes{0xfb, 0xff}, "+/8=", "-_8"},
        {Bytes{0xfb, 0xef, 0xbe}, "++++", "----"},
        {Bytes{0xff, 0xff, 0xff}, "////", "____"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base64);
        EXPECT_EQ(base64(c.input), c.base64);
        EXPECT_EQ(base64url(c.input), c.base64url);
        EXPECT_EQ(fromBase64(c.base64), c.input);
        EXPECT_EQ(fromBase64url(c.base64url), c.input);
    }
    // The lengths the control API relies on: a key id, a raw signature, an uncompressed key.
    EXPECT_EQ(base64url(Bytes(32)).size(), 43u);
    EXPECT_EQ(base64url(Bytes(64)).size(), 86u);
    EXPECT_EQ(base64url(Bytes(65)).size(), 87u);
}

TEST(Crypto, base64RoundTripsEveryLength) {
    // Lengths 0 to 69 hit every remainder modulo 3 many times over.
    for (std::size_t length = 0; length < 70; ++length) {
        SCOPED_TRACE(length);
        Bytes data = randomBytes(length);
        EXPECT_EQ(fromBase64(base64(data)), data);
        EXPECT_EQ(fromBase64url(base64url(data)), data);
    }
}

TEST(Crypto, base64DecodingIsStrict) {
    // Refused: missing or extra padding, leftover bits that are not zero (as in "Zh==" and
    // "Zm9="), data after padding, whitespace, and url-alphabet characters in plain base64.
    const std::string_view badBase64[] = {
        "Zg",    "Zg=",    "Zg===", "Z===", "====",     "Zh==",     "Zm9=",     "Zg==Zg==",
        "Zm 9v", "Zm9v\n", "-_8=",  "=Zm9", "Zm9v====", "Zm9vY===", "Zm9v=Zg=",
    };
    for (auto text : badBase64) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(fromBase64(text).has_value());
    }
    // base64url is refused with any padding, with '+' or '/', and with a length leaving one spare
    // character ("Z", "Zm9vY"). Non-zero leftover bits and whitespace are refused too.
    const std::string_view badBase64url[] = {"Zg==", "Zg=", "+/8", "Z", "Zm9vY", "Zh", "Zm9", "Zm9v ", "Zm\n9"};
    for (auto text : badBase64url) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(fromBase64url(text).has_value());
    }
}

TEST(Crypto, randomBytesHaveTheRequestedLengthAndDiffer) {
    EXPECT_TRUE(randomBytes(0).empty());
    auto a = randomBytes(32);
    auto b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal 32-byte draws would only happen with a source that repeats itself.
    EXPECT_NE(a, b);
}

TEST(Crypto, p256SignaturesVerifyOnlyForTheSignedDataAndKey) {
    auto key = P256PrivateKey::generate();
    auto other = P256PrivateKey::generate();
    auto data = toBytes("kelvo-control-v1\nline");
    auto signature = key.sign(data);
    ASSERT_EQ(signature.size(), 64u);
    auto publicKey = key.publicKey();
    EXPECT_TRUE(publicKey.isValidSignature(signature, data));
    // Only the last character differs from the signed data.
    EXPECT_FALSE(publicKey.isValidSignature(signature, toBytes("kelvo-control-v1\nlinE")));
    EXPECT_FALSE(other.publicKey().isValidSignature(signature, data));

    // A flipped byte in r, in s, or at either end is refused.
    for (std::size_t index : {std::size_t{0}, std::size_t{17}, std::size_t{32}, std::size_t{50}, std::size_t{63}}) {
        SCOPED_TRACE(index);
        auto flipped = signature;
        flipped[index] ^= 0x01;
        EXPECT_FALSE(publicKey.isValidSignature(flipped, data));
    }
    // Malformed signatures are simply invalid.
    Bytes order = unhex(curveOrder);
    Bytes withOrder = signature;
    // r equal to the curve order is out of range even though the length is right.
    std::copy(order.begin(), order.end(), withOrder.begin());  // r = n
    // Empty, all zero, all 0xff (above the order), r equal to the order, and one byte short or
    // long.
    const Bytes malformed[] = {
        {},
        Bytes(64, 0),
        Bytes(64, 0xff),
        withOrder,
        Bytes(signature.begin(), signature.end() - 1),
        [&] {
            auto longer = signature;
            longer.push_back(0);
            return longer;
        }(),
    };
    for (const auto& bad : malformed) EXPECT_FALSE(publicKey.isValidSignature(bad, data));
}

TEST(Crypto, p256SignaturesKeepFixedWidthWhenRorSIsShort) {
    // About one signature in 256 has r below 2^248, and as many have such an s; sign until both
    // have turned up, verifying every signature on the way.
    auto key = P256PrivateKey::generate();
    auto publicKey = key.publicKey();
    bool shortR = false, shortS = false;
    // The loop is capped at 10000 draws. At 1/256 per draw for each case, the chance of still
    // missing one is about e^-39 per case.
    for (int i = 0; i < 10000 && !(shortR && shortS); ++i) {
        auto data = toBytes("message " + std::to_string(i));
        auto signature = key.sign(data);
        ASSERT_EQ(signature.size(), 64u);
        ASSERT_TRUE(publicKey.isValidSignature(signature, data)) << i;
        // A zero first byte means the number is below 2^248 and still had to be left-padded to 32
        // bytes.
        shortR = shortR || signature[0] == 0;
        shortS = shortS || signature[32] == 0;
    }
    EXPECT_TRUE(shortR && shortS);
}

TEST(Crypto, p256RawKeysRoundTripAndDeriveTheirPublicKey) {
    auto key = P256PrivateKey::generate();
    auto raw = key.raw();
    ASSERT_EQ(raw.size(), 32u);
    auto imported = P256PrivateKey::fromRaw(raw);
    // Exporting the imported key gives back exactly the 32 bytes that went in.
    EXPECT_EQ(imported.raw(), raw);
    EXPECT_EQ(imported.publicKey().x963(), key.publicKey().x963());
    auto data = toBytes("payload");
    // A signature made with the imported key verifies under the original's public key.
    EXPECT_TRUE(key.publicKey().isValidSignature(imported.sign(data), data));

    // The scalar 1 gives the curve's generator.
    Bytes one(32);
    one[31] = 1;
    EXPECT_EQ(hex(P256PrivateKey::fromRaw(one).publicKey().x963()), generatorX963);

    // A copy signs as the original and outlives it.
    std::optional<P256PrivateKey> original = P256PrivateKey::fromRaw(one);
    P256PrivateKey copy = *original;
    original.reset();
    EXPECT_EQ(copy.raw(), one);
}

TEST(Crypto, p256InvalidKeysAreRefused) {
    Bytes order = unhex(curveOrder);
    Bytes orderMinusOne = order;
    // n minus 1 is the largest scalar accepted. Wrong lengths, zero, n itself and all-0xff bytes
    // (above n) must throw.
    orderMinusOne[31] -= 1;
    EXPECT_NO_THROW(P256PrivateKey::fromRaw(orderMinusOne));
    const Bytes badScalars[] = {Bytes(31, 1), Bytes(33, 1), Bytes(32, 0), order, Bytes(32, 0xff)};
    for (const auto& scalar : badScalars) {
        SCOPED_TRACE(hex(scalar));
        EXPECT_THROW(P256PrivateKey::fromRaw(scalar), CryptoError);
    }

    Bytes generator = unhex(generatorX963);
    EXPECT_EQ(P256PublicKey::fromX963(generator).x963(), generator);
    Bytes offCurve = generator;
    // Flipping the low bit of the last y byte moves the point off the curve.
    offCurve[64] ^= 0x01;
    Bytes compressedPrefix = generator;
    compressedPrefix[0] = 0x02;
    Bytes zeroPoint(65, 0);
    zeroPoint[0] = 0x04;
    Bytes compressed(generator.begin(), generator.begin() + 33);
    // The compressed encoding of a valid point is prefixed 02 or 03 by the parity of y and is
    // still refused, as are 64 bytes with no prefix and empty input.
    compressed[0] = 0x02 | (generator[64] & 1);
    const Bytes badPoints[] = {offCurve, compressedPrefix, zeroPoint, compressed, Bytes(64, 4), {}};
    for (const auto& point : badPoints) {
        SCOPED_TRACE(hex(point));
        EXPECT_THROW(P256PublicKey::fromX963(point), CryptoError);
    }
}

TEST(Crypto, compactRepresentableKeysHaveTheSmallerY) {
    // Half of all keys break the rule, so twenty draws would catch a generator that ignores it.
    for (int i = 0; i < 20; ++i) {
        auto key = P256PrivateKey::generate(true);
        auto x963 = key.publicKey().x963();
        // y is the last 32 of the 65 bytes, after the 0x04 prefix and the 32-byte x.
        ByteView y(x963.data() + 33, 32);
        auto other = primeMinus(y);
        // For equal-length big-endian bytes, lexicographic order is numeric order, so this checks
        // that y is no greater than p minus y.
        EXPECT_TRUE(std::lexicographical_compare(y.begin(), y.end(), other.begin(), other.end()) ||
                    std::equal(y.begin(), y.end(), other.begin()))
            << hex(x963);
        auto data = toBytes("compact");
        EXPECT_TRUE(key.publicKey().isValidSignature(key.sign(data), data));
    }
}

TEST(Crypto, ed25519VerifiesKnownSignaturesAndRefusesMalformedInput) {
    // Test vectors 1 and 2 of RFC 8032 section 7.1.
    struct Case {
        std::string publicKey, message, signature;
    };
    const Case cases[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
         "e2"
         "4655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
         "ae"
         "eb00d291612bb0c00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.publicKey);
        // The first message is empty and the second is a single byte.
        Bytes key = unhex(c.publicKey), message = unhex(c.message), signature = unhex(c.signature);
        EXPECT_TRUE(ed25519Verify(key, signature, message));

        auto flipped = signature;
        // Flipping the top bit of byte 10 changes the first half of the signature.
        flipped[10] ^= 0x80;
        EXPECT_FALSE(ed25519Verify(key, flipped, message));
        auto longerMessage = message;
        longerMessage.push_back(0);
        EXPECT_FALSE(ed25519Verify(key, signature, longerMessage));
        // A key one byte short, a signature one byte short, an all-zero signature, and an empty
        // key and signature must all fail rather than throw.
        EXPECT_FALSE(ed25519Verify(Bytes(key.begin(), key.end() - 1), signature, message));
        EXPECT_FALSE(ed25519Verify(key, Bytes(signature.begin(), signature.end() - 1), message));
        EXPECT_FALSE(ed25519Verify(key, Bytes(64, 0), message));
        EXPECT_FALSE(ed25519Verify({}, {}, message));
    }
}
