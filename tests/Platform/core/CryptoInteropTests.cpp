// Our crypto layer against the openssl command-line tool and coreutils as outside peers.
#include "Platform/core/Crypto.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace kelvo;
using namespace kelvo::crypto;

namespace {

// SubjectPublicKeyInfo of an uncompressed P-256 key, up to the key's 65 bytes.
const std::string p256SpkiPrefix = "3059301306072a8648ce3d020106082a8648ce3d030107034200";

// value() throws on text that is not valid hex, so a mistyped constant stops the test loudly.
Bytes unhex(std::string_view text) {
    return fromHex(text).value();
}

// DER INTEGER of an unsigned big-endian number: leading zeros dropped, one put back when the
// top bit would read as a sign.
Bytes derInteger(ByteView number) {
    // Leading zero bytes are skipped, but at least one byte is always kept, so an all-zero number
    // becomes a single 0x00.
    std::size_t start = 0;
    while (start + 1 < number.size() && number[start] == 0) ++start;
    bool sign = (number[start] & 0x80) != 0;
    // A single length byte is used, so the contents must stay under 128 bytes. A 32-byte number
    // starting with 0x80 gets length 33 with a 0x00 pad. One starting 0x00 0x7f becomes 31 bytes
    // with no pad.
    Bytes out{0x02, static_cast<std::uint8_t>(number.size() - start + (sign ? 1 : 0))};
    if (sign) out.push_back(0);
    out.insert(out.end(), number.begin() + static_cast<std::ptrdiff_t>(start), number.end());
    return out;
}

// Splits a 64-byte raw signature into r (first 32 bytes) and s (the rest) and wraps both INTEGERs
// in a SEQUENCE. Each INTEGER is at most 35 bytes, so the single-byte SEQUENCE length always fits.
Bytes derFromRaw(ByteView raw) {
    Bytes r = derInteger(raw.first(32));
    Bytes s = derInteger(raw.subspan(32));
    Bytes out{0x30, static_cast<std::uint8_t>(r.size() + s.size())};
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Reads SEQUENCE { INTEGER r, INTEGER s } (short lengths, as P-256 signatures always have).
Bytes rawFromDer(const Bytes& der) {
    // Eight bytes is the smallest possible: a two-byte SEQUENCE header plus two INTEGERs of a
    // two-byte header and one content byte each.
    EXPECT_GE(der.size(), 8u);
    EXPECT_EQ(der[0], 0x30);
    // The short-form SEQUENCE length must cover exactly the rest of the buffer.
    EXPECT_EQ(der[1], der.size() - 2);
    Bytes raw;
    std::size_t at = 2;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(der.at(at), 0x02);
        std::size_t length = der.at(at + 1);
        Bytes number(der.begin() + static_cast<std::ptrdiff_t>(at + 2),
                     der.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        while (number.size() > 32 && number[0] == 0) number.erase(number.begin());
        EXPECT_LE(number.size(), 32u);
        // Left-pads short numbers so the raw result is always 64 bytes: a 31-byte r gets one zero
        // in front.
        raw.insert(raw.end(), 32 - number.size(), 0);
        raw.insert(raw.end(), number.begin(), number.end());
        at += 2 + length;
    }
    // Nothing may follow s.
    EXPECT_EQ(at, der.size());
    return raw;
}

class CryptoInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place and creates the folder, so pattern then names the
        // folder the test uses.
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-crypto-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // Removes the folder with every file the test wrote into it.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    void write(const std::string& name, ByteView data) const {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }

    Bytes read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs a shell command in the folder; returns its exit status and collects its output.
    int run(const std::string& command, std::string* output = nullptr) const {
        // Running inside the folder lets commands use bare file names. stderr goes to a file, so a
        // failure can report it, while stdout comes back through the pipe.
        std::string full = "cd '" + dir_.string() + "' && " + command + " 2>stderr.txt";
        FILE* pipe = popen(full.c_str(), "r");
        if (!pipe) return -1;
        std::string text;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        int status = pclose(pipe);
        if (output) *output = text;
        // A command ended by a signal counts as -1, not as an exit code.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Any non-zero exit records a test failure, so run() is only for commands that are
        // expected to succeed.
        if (code != 0) ADD_FAILURE() << command << " failed: " << toString(read("stderr.txt"));
        return code;
    }

    // Same, for a command expected to fail.
    int runQuietly(const std::string& command) const {
        // Output is thrown away and no failure is recorded; the caller checks that the status is
        // non-zero.
        std::string full = "cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1";
        int status = std::system(full.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path dir_;
};

}  // namespace

TEST_F(CryptoInterop, ourP256SignaturesVerifyWithOpenssl) {
    auto key = P256PrivateKey::generate();
    Bytes spki = unhex(p256SpkiPrefix);
    auto x963 = key.publicKey().x963();
    // The fixed prefix followed by the 65-byte uncompressed key makes a DER public key that
    // openssl can read.
    spki.insert(spki.end(), x963.begin(), x963.end());
    write("pub.der", spki);
    ASSERT_EQ(run("openssl pkey -pubin -inform DER -in pub.der -out pub.pem"), 0);

    // Several signatures, so r and s with a leading zero or a high top bit turn up now and then.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        Bytes message = toBytes("kelvo-control-v1\nmessage " + std::to_string(i));
        auto signature = key.sign(message);
        ASSERT_EQ(signature.size(), 64u);
        write("msg.bin", message);
        // Our signatures are raw 64-byte r then s, and openssl expects DER, so they are converted
        // first.
        write("sig.der", derFromRaw(signature));
        EXPECT_EQ(run("openssl dgst -sha256 -verify pub.pem -signature sig.der msg.bin"), 0);

        auto flipped = signature;
        // Byte 40 lies inside s.
        flipped[40] ^= 0x04;
        write("bad.der", derFromRaw(flipped));
        EXPECT_NE(runQuietly("openssl dgst -sha256 -verify pub.pem -signature bad.der msg.bin"), 0);
    }
}

TEST_F(CryptoInterop, opensslKeysAndSignaturesWorkInOurLayer) {
    ASSERT_EQ(run("openssl ecparam -name prime256v1 -genkey -noout -out key.pem"), 0);
    ASSERT_EQ(run("openssl ec -in key.pem -outform DER -out key.der"), 0);
    ASSERT_EQ(run("openssl ec -in key.pem -pubout -outform DER -out pub.der"), 0);

    // SEC1 ECPrivateKey: SEQUENCE { INTEGER 1, OCTET STRING (32) d, ... }.
    Bytes sec1 = read("key.der");
    ASSERT_GE(sec1.size(), 39u);
    // This assumes a one-byte SEQUENCE length. The five bytes from offset 2 are the version
    // INTEGER and the OCTET STRING header, so the scalar takes offsets 7 to 38.
    ASSERT_EQ(hex(ByteView(sec1).subspan(2, 5)), "0201010420");
    Bytes scalar(sec1.begin() + 7, sec1.begin() + 39);
    Bytes spki = read("pub.der");
    // 91 bytes is the 26-byte prefix plus the 65-byte uncompressed key that follows it.
    ASSERT_EQ(spki.size(), 91u);
    ASSERT_EQ(hex(ByteView(spki).first(26)), p256SpkiPrefix);
    Bytes x963(spki.begin() + 26, spki.end());

    // The tool's private key imported raw derives the tool's public key.
    EXPECT_EQ(P256PrivateKey::fromRaw(scalar).publicKey().x963(), x963);

    auto publicKey = P256PublicKey::fromX963(x963);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        Bytes message = toBytes("signed by the tool " + std::to_string(i));
        write("msg.bin", message);
        ASSERT_EQ(run("openssl dgst -sha256 -sign key.pem -out sig.der msg.bin"), 0);
        // openssl writes DER, so the signature is turned into the fixed 64-byte form our verifier
        // takes.
        Bytes raw = rawFromDer(read("sig.der"));
        ASSERT_EQ(raw.size(), 64u);
        EXPECT_TRUE(publicKey.isValidSignature(raw, message));
        // Byte 5 lies inside r.
        raw[5] ^= 0x10;
        EXPECT_FALSE(publicKey.isValidSignature(raw, message));
    }
}

TEST_F(CryptoInterop, opensslEd25519SignaturesVerifyInOurLayer) {
    ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out ed.pem"), 0);
    ASSERT_EQ(run("openssl pkey -in ed.pem -pubout -outform DER -out edpub.der"), 0);
    Bytes spki = read("edpub.der");
    ASSERT_EQ(spki.size(), 44u);
    // The raw Ed25519 key is the last 32 bytes of the 44-byte DER public key.
    Bytes publicKey(spki.end() - 32, spki.end());

    Bytes message = toBytes("BrindleVPN-1.2.3.tar.gz contents\n");
    // A zero byte and 0xff make sure the message is handled as raw bytes, not as text.
    message.push_back(0);
    message.push_back(0xff);
    write("msg.bin", message);
    // -rawin makes openssl sign the message itself rather than a digest of it.
    ASSERT_EQ(run("openssl pkeyutl -sign -rawin -inkey ed.pem -in msg.bin -out sig.bin"), 0);
    Bytes signature = read("sig.bin");
    ASSERT_EQ(signature.size(), 64u);

    EXPECT_TRUE(ed25519Verify(publicKey, signature, message));
    auto flipped = signature;
    // Byte 33 lies in the second half of the signature.
    flipped[33] ^= 0x01;
    EXPECT_FALSE(ed25519Verify(publicKey, flipped, message));
    auto changed = message;
    changed[0] ^= 0x01;
    EXPECT_FALSE(ed25519Verify(publicKey, signature, changed));
}

TEST_F(CryptoInterop, sha256AndBase64urlAgreeWithCoreutils) {
    Bytes everyByte(256);
    for (int i = 0; i < 256; ++i) everyByte[i] = static_cast<std::uint8_t>(i);
    // Lengths 0 to 3 cover every padding remainder. 0xfb 0xff brings out the two characters that
    // differ between alphabets, and everyByte covers all 256 byte values.
    const Bytes inputs[] = {
        {},          toBytes("a"), toBytes("ab"),     toBytes("abc"),  Bytes{0xfb, 0xff},
        Bytes{0x00}, everyByte,    randomBytes(1000), randomBytes(65),
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        write("in.bin", input);
        std::string sum, encoded;
        ASSERT_EQ(run("sha256sum in.bin", &sum), 0);
        // sha256sum prints the digest before the file name, so its first 64 characters are the
        // lowercase hex digest.
        EXPECT_EQ(sum.substr(0, 64), sha256Hex(input));
        ASSERT_EQ(run("basenc --base64url -w0 in.bin", &encoded), 0);
        // basenc pads with '=' and the pipe adds a newline; both are stripped because our
        // base64url emits neither.
        encoded.erase(encoded.find_last_not_of("=\n") + 1);
        EXPECT_EQ(base64url(input), encoded);
        EXPECT_EQ(fromBase64url(encoded), input);
    }
}
