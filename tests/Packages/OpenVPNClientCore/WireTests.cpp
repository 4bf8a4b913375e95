// Framing, address texts, tls-crypt and the key-method-2 message.
#include <gtest/gtest.h>

#include "tests/Packages/OpenVPNClientCore/TestHex.h"

#include "Packages/OpenVPNClientCore/AddressText.h"
#include "Packages/OpenVPNClientCore/ControlPacket.h"
#include "Packages/OpenVPNClientCore/KeyMethod2.h"
#include "Packages/OpenVPNClientCore/ReplayWindow.h"
#include "Packages/OpenVPNClientCore/TlsCrypt.h"

namespace openvpn {
namespace {

using test::fromHex;

// Builds the static key file text: the header lines, each key byte as two lowercase hex digits, a
// line break after every 16th byte, then the end line. A byte 0x1f gives "1f".
std::string staticKeyText(const StaticKey& key) {
    static const char* digits = "0123456789abcdef";
    std::string text = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
    for (std::size_t i = 0; i < key.size(); ++i) {
        text += digits[key[i] >> 4];
        text += digits[key[i] & 15];
        if (i % 16 == 15) text += '\n';
    }
    return text + "-----END OpenVPN Static key V1-----\n";
}

// Byte i holds i truncated to eight bits, so byte 0 is 0x00 and byte 16 is 0x10.
StaticKey countingKey() {
    StaticKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// Each field is read as decimal, so leading zeros change nothing: "08.09.0255.00000001" gives 8,
// 9, 255 and 1, which is 0x0809FF01. Fields over 255, too few or too many fields, empty fields,
// spaces, signs and hex prefixes are all refused.
TEST(AddressText, ReadsIPv4AsDecimalWithLeadingZeros) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"10.0.0.1", 0x0A000001},
        {"010.000.000.001", 0x0A000001},  // decimal, not octal
        {"08.09.0255.00000001", 0x0809FF01},
        {"255.255.255.255", 0xFFFFFFFF},
        {"10.0.0.256", std::nullopt},
        {"10.0.0", std::nullopt},
        {"10.0.0.1.5", std::nullopt},
        {"10..0.1", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {" 10.0.0.1", std::nullopt},
        {"10.0.0.-1", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"0x0a.0.0.1", std::nullopt},
        {"99999999999999999999.0.0.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIPv4(c.text), c.value) << c.text;
    EXPECT_EQ(formatIPv4(0x0A000001), "10.0.0.1");
}

TEST(AddressText, NetmaskPrefixNeedsContiguousMask) {
    EXPECT_EQ(netmaskPrefix("255.255.255.0"), 24);
    EXPECT_EQ(netmaskPrefix("0.0.0.0"), 0);
    EXPECT_EQ(netmaskPrefix("255.255.255.255"), 32);
    EXPECT_EQ(netmaskPrefix("255.255.255.252"), 30);
    EXPECT_EQ(netmaskPrefix("255.0.255.0"), std::nullopt);
    EXPECT_EQ(netmaskPrefix("255.255.255.1"), std::nullopt);
    auto v6 = parseIPv6Prefix("fd42:8::1000/64");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->address, "fd42:8::1000");
    EXPECT_EQ(v6->prefixLength, 64);
    EXPECT_FALSE(parseIPv6Prefix("fd42:8::1000/129"));
    EXPECT_FALSE(parseIPv6Prefix("10.0.0.1/24"));
}

// The opcode sits in the top five bits and the key id in the low three. 0x38 is 7<<3, 0x48 is
// 9<<3, and 0x27 is 4<<3 | 7, so keyIdOf(0x27) is 7.
TEST(ControlPacket, OpcodeByteHoldsOpcodeAndKeyId) {
    EXPECT_EQ(opcodeByte(ControlHardResetClientV2, 0), 0x38);
    EXPECT_EQ(opcodeByte(DataV2, 0), 0x48);
    EXPECT_EQ(opcodeByte(ControlV1, 7), 0x27);
    EXPECT_EQ(opcodeOf(0x27), ControlV1);
    EXPECT_EQ(keyIdOf(0x27), 7);
    EXPECT_FALSE(isControlOpcode(1));  // the old key-method-1 resets
    EXPECT_FALSE(isControlOpcode(DataV2));
    EXPECT_TRUE(isReliableOpcode(ControlSoftResetV1));
    EXPECT_FALSE(isReliableOpcode(AckV1));
}

// The body starts with one ack-count byte and then each ack as a big-endian u32. The peer session
// id follows only when there are acks. Then comes a u32 message id, which a bare AckV1 leaves out,
// and then the payload.
TEST(ControlPacket, BodyLayoutsEncodeAndDecode) {
    const SessionId peer{9, 9, 9, 9, 9, 9, 9, 9};
    struct Case {
        const char* name;
        ControlPacket packet;
        std::string hex;  // the body on the wire
    };
    std::vector<Case> cases;
    {
        ControlPacket p;  // the first hard reset: no acks, so no peer session id
        p.opcode = ControlHardResetClientV2;
        p.messageId = 0;
        cases.push_back({"reset", p,
                         "00"
                         "00000000"});
    }
    {
        ControlPacket p;  // a bare ack: peer session id, no message id
        p.opcode = AckV1;
        p.acks = {2, 1};
        p.remoteSessionId = peer;
        cases.push_back({"ack", p,
                         "02"
                         "00000002"
                         "00000001"
                         "0909090909090909"});
    }
    {
        ControlPacket p;  // a piggy-backed ack with payload
        p.opcode = ControlV1;
        p.acks = {0};
        p.remoteSessionId = peer;
        p.messageId = 1;
        p.payload = {0x16, 0x03, 0x01};
        cases.push_back({"control", p,
                         "01"
                         "00000000"
                         "0909090909090909"
                         "00000001"
                         "160301"});
    }
    // Each body must match its hex exactly and decode back to the same fields. The opcode is set
    // before decoding because it decides whether a message id is read.
    for (auto& c : cases) {
        auto body = encodeControlBody(c.packet);
        ASSERT_TRUE(body) << c.name;
        EXPECT_EQ(*body, fromHex(c.hex)) << c.name;
        ControlPacket decoded;
        decoded.opcode = c.packet.opcode;
        ASSERT_TRUE(decodeControlBody(*body, decoded)) << c.name;
        EXPECT_EQ(decoded.acks, c.packet.acks) << c.name;
        EXPECT_EQ(decoded.messageId, c.packet.messageId) << c.name;
        EXPECT_EQ(decoded.payload, c.packet.payload) << c.name;
        // The peer session id is on the wire only after acks, so it is only compared then.
        if (!c.packet.acks.empty()) {
            EXPECT_EQ(decoded.remoteSessionId, peer) << c.name;
        }
    }
}

// Each body is cut inside a different field. "00000000" for ControlV1 is an ack count of 0
// followed by only three of the four message-id bytes.
TEST(ControlPacket, MalformedBodiesAreRefused) {
    struct Case {
        std::uint8_t opcode;
        const char* hex;
    };
    const Case cases[] = {
        {ControlV1, ""},                            // no ack count
        {ControlV1, "0200000001"},                  // second ack missing
        {ControlV1, "010000000109090909"},          // peer session id cut short
        {ControlV1, "01000000010909090909090909"},  // no message id
        {ControlV1, "00000000"},                    // message id cut short
        {AckV1, "00"},                              // an ack packet without acks
    };
    for (const auto& c : cases) {
        ControlPacket p;
        p.opcode = c.opcode;
        EXPECT_FALSE(decodeControlBody(fromHex(c.hex), p)) << c.hex;
    }
    // A ControlV1 with no message id set cannot be encoded.
    ControlPacket missingId;
    missingId.opcode = ControlV1;
    EXPECT_FALSE(encodeControlBody(missingId));
}

TEST(TlsCrypt, ParsesTheStaticKeyFile) {
    auto key = countingKey();
    // Only the part between the BEGIN and END lines is read; text around it is skipped.
    auto parsed = parseStaticKey("text before is ignored\n" + staticKeyText(key) + "and after\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, key);

    auto text = staticKeyText(key);
    auto shorter = text;
    // The last key line ends "XY\n" just before "-----END", so three back from it is X. Erasing
    // two characters there drops the last byte.
    shorter.erase(shorter.find("-----END") - 3, 2);  // one byte short
    EXPECT_FALSE(parseStaticKey(shorter));
    auto longer = text;
    // One extra byte before the end line is also refused: the key must have its exact length.
    longer.insert(longer.find("-----END"), "ab\n");
    EXPECT_FALSE(parseStaticKey(longer));
    auto notHex = text;
    // The BEGIN line with its newline is 38 characters, so offset 40 is the first digit of the
    // second key byte.
    notHex[notHex.find("-----BEGIN") + 40] = 'g';
    EXPECT_FALSE(parseStaticKey(notHex));
    EXPECT_FALSE(parseStaticKey("-----BEGIN OpenVPN Static key V1-----\n00\n"));  // no end line
}

TEST(TlsCrypt, ClientWrapMatchesAnIndependentComputation) {
    // Computed separately from the documented layout: HMAC-SHA256 with bytes 192..223 over
    // header | body, AES-256-CTR with bytes 128..159 and the tag's first 16 bytes as IV.
    TlsCrypt client(countingKey(), true);
    // The time is written into the header as 5f000000. The expected wire starts with 0x20
    // (ControlV1, key 0), the session id, packet id 1 and that time, so the header is 17 bytes.
    // The tag follows, then the encrypted body.
    client.setTime(0x5f000000);
    ControlPacket p;
    p.opcode = ControlV1;
    p.sessionId = {1, 2, 3, 4, 5, 6, 7, 8};
    p.acks = {0};
    p.remoteSessionId = {9, 9, 9, 9, 9, 9, 9, 9};
    p.messageId = 1;
    p.payload = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(client.wrap(p),
              fromHex("200102030405060708000000015f000000a518bbfa6a80ce414027e7d854aabbd4c2abec0bd8be7a62fd46b92aa7a"
                      "1f1ec1f263fffcbbb1aa2a13708df11efffacbc0002da0c67"));
}

TEST(TlsCrypt, UnwrapChecksDirectionTamperingAndReplay) {
    TlsCrypt client(countingKey(), true);
    TlsCrypt server(countingKey(), false);
    ControlPacket p;
    p.opcode = ControlHardResetServerV2;
    p.keyId = 0;
    p.sessionId = {8, 7, 6, 5, 4, 3, 2, 1};
    p.messageId = 0;
    auto wire = server.wrap(p);
    // This body has no acks, so it is the ack-count byte plus a four-byte message id: 5 bytes, as
    // in the "reset" case above.
    ASSERT_EQ(wire.size(), TlsCrypt::kOverhead + 5);
    // Offset 9 skips the opcode byte and the eight-byte session id, which lands on the packet id.
    EXPECT_EQ(readU32(wire.data() + 9), 1u);  // packet ids start at 1

    // every single-bit change anywhere is refused
    for (std::size_t i = 0; i < wire.size(); ++i) {
        auto bad = wire;
        bad[i] ^= 0x01;
        // A new client for each try keeps one refused packet from changing the replay state the
        // next try sees.
        TlsCrypt fresh(countingKey(), true);
        EXPECT_FALSE(fresh.unwrap(bad)) << "byte " << i;
    }
    // a packet in the client's own direction is not the server's
    TlsCrypt other(countingKey(), true);
    EXPECT_FALSE(other.unwrap(client.wrap(p)));

    auto got = client.unwrap(wire);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->opcode, ControlHardResetServerV2);
    EXPECT_EQ(got->sessionId, p.sessionId);
    EXPECT_EQ(got->messageId, 0u);
    // The same packet id a second time is refused by the replay check.
    EXPECT_FALSE(client.unwrap(wire)) << "replayed";
    // Each wrap takes the next packet id, so the server's second packet carries 2.
    EXPECT_EQ(readU32(server.wrap(p).data() + 9), 2u);
    // Twenty bytes is shorter than the header plus the tag.
    EXPECT_FALSE(client.unwrap(ByteView(wire.data(), 20))) << "truncated";
}

// The window keeps 64 ids behind the highest one seen. After 100, id 36 is refused and id 37 is
// taken once.
TEST(ReplayWindow, AcceptsEachIdOnceWithinTheWindow) {
    ReplayWindow w;
    EXPECT_TRUE(w.accept(5));
    EXPECT_FALSE(w.accept(5));
    EXPECT_TRUE(w.accept(3));  // late but inside the window
    EXPECT_TRUE(w.accept(100));
    EXPECT_FALSE(w.accept(3));
    EXPECT_FALSE(w.accept(100 - 64));  // just outside
    EXPECT_TRUE(w.accept(100 - 63));   // just inside
    EXPECT_FALSE(w.accept(100 - 63));
    // After 1<<40 the window has moved so far that 101 lies behind it.
    EXPECT_TRUE(w.accept(std::uint64_t{1} << 40));  // a new sender time moves the window far ahead
    EXPECT_FALSE(w.accept(101));
}

// The layout is a zero u32, method byte 2, then the 112 random bytes. After that come
// length-prefixed strings: options ("V4,x" plus NUL is 5), user name, password, and peer info
// ("IV_VER=1\n" plus NUL is 10).
TEST(KeyMethod2, ClientMessageLayout) {
    Bytes random(112, 0xAB);
    auto message = makeClientKeyMethod2(random, "V4,x", "IV_VER=1\n");
    Reader r(message);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u8(), 2);
    EXPECT_TRUE(r.take(112));
    EXPECT_EQ(r.u16(), 5);  // "V4,x" and its NUL
    auto options = r.take(5);
    ASSERT_TRUE(options);
    EXPECT_EQ((*options)[4], 0);
    EXPECT_EQ(r.u16(), 0);  // empty user name: a zero length and nothing else
    EXPECT_EQ(r.u16(), 0);  // empty password
    EXPECT_EQ(r.u16(), 10);
    EXPECT_TRUE(r.take(10));
    EXPECT_EQ(r.left(), 0u);
}

// The three flags combine to IV_PROTO=14. Compression keys never appear, and an empty GUI version
// drops IV_GUI_VER entirely.
TEST(KeyMethod2, PeerInfoAdvertisesOnlyWhatIsImplemented) {
    auto info = makePeerInfo({"1.0.0", "Carrack 0.1", 1600}, ProtoDataV2 | ProtoRequestPush | ProtoTlsKeyExport);
    EXPECT_NE(info.find("IV_PROTO=14\n"), std::string::npos);
    EXPECT_NE(info.find("IV_CIPHERS=AES-256-GCM\n"), std::string::npos);
    EXPECT_NE(info.find("IV_GUI_VER=Carrack 0.1\n"), std::string::npos);
    EXPECT_NE(info.find("IV_MTU=1600\n"), std::string::npos);
    EXPECT_EQ(info.find("IV_LZO"), std::string::npos);
    EXPECT_EQ(info.find("IV_COMP"), std::string::npos);
    EXPECT_EQ(makePeerInfo({"1.0.0", "", 1600}, 2).find("IV_GUI_VER"), std::string::npos);
}

// The server's message has 64 random bytes and no peer-info text. parsed->size is where the
// message ends, so the bytes after it (the PUSH_REPLY) are left for the caller.
TEST(KeyMethod2, ParsesTheServerMessageAndWhatFollowsIt) {
    Bytes m;
    putU32(m, 0);
    putU8(m, 2);
    m.insert(m.end(), 64, 0x11);
    std::string options = "V4,dev-type tun,tls-server";
    putU16(m, static_cast<std::uint16_t>(options.size() + 1));
    putBytes(m, asBytes(options));
    putU8(m, 0);
    putU16(m, 0);
    putU16(m, 0);
    putU16(m, 0);
    auto size = m.size();
    putBytes(m, asBytes(std::string_view("PUSH_REPLY,x\0", 13)));
    auto parsed = parseServerKeyMethod2(m);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->options, options);
    EXPECT_EQ(parsed->size, size);
    // The cuts land right after the zero u32, right after the 64 random bytes (4+1+64 = 69), and
    // one byte before the end.
    for (std::size_t cut : {std::size_t{4}, std::size_t{69}, size - 1})
        EXPECT_FALSE(parseServerKeyMethod2(ByteView(m.data(), cut))) << cut;
    auto wrongMethod = m;
    // Byte 4 is the key method; anything but 2 is refused.
    wrongMethod[4] = 1;
    EXPECT_FALSE(parseServerKeyMethod2(wrongMethod));
}

}  // namespace
}  // namespace openvpn
