// The data channel cipher against independently computed packets, and its refusals.
#include <gtest/gtest.h>

#include "tests/Packages/OpenVPNClientCore/TestHex.h"

#include "Packages/OpenVPNClientCore/DataCipher.h"

namespace openvpn {
namespace {

using test::fromHex;

Bytes exportedKeys() {
    Bytes keys(256);
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return keys;
}

const Bytes kPing = fromHex("2a187bf3641eb4cb07ed2d0a981fc748");

TEST(DataCipher, MatchesIndependentlyComputedPackets) {
    // AES-256-GCM with key bytes 0..31 and implicit IV bytes 64..71 of the export, nonce =
    // packet id | IV, tag before the ciphertext; AAD = V2 header and packet id (V1: packet id).
    struct Case {
        std::uint8_t keyId;
        std::optional<std::uint32_t> peerId;
        const char* hex;
    };
    const Case cases[] = {
        {0, 5, "4800000500000001ee5b08909d323892459e6c3b146820bac54236f1f239fee311c1823fb6dba626"},
        {1, std::nullopt, "31000000014e1fad1c171ad93c44c4a366521a2d22c54236f1f239fee311c1823fb6dba626"},
    };
    for (const auto& c : cases) {
        DataCipher client(exportedKeys(), c.keyId, c.peerId);
        std::uint8_t out[128];
        auto n = client.encrypt(kPing, out, sizeof out);
        EXPECT_EQ(Bytes(out, out + n), fromHex(c.hex));
    }
}

TEST(DataCipher, RoundTripsBetweenTheTwoSidesAndRefusesForgeriesAndReplays) {
    DataCipher client(exportedKeys(), 2, 0x123456);
    DataCipher server(exportedKeys(), 2, 0x123456, false);
    Bytes payload(1400, 0x45);
    std::uint8_t wire[1500], plain[1500];
    auto n = client.encrypt(payload, wire, sizeof wire);
    ASSERT_EQ(n, payload.size() + DataCipher::kMaxOverhead);
    EXPECT_EQ(wire[0], 0x4A);
    EXPECT_EQ(wire[1], 0x12);
    for (std::size_t i : {std::size_t{0}, std::size_t{3}, std::size_t{7}, std::size_t{10}, n - 1}) {
        Bytes forged(wire, wire + n);
        forged[i] ^= 0x80;
        EXPECT_FALSE(server.decrypt(forged, plain, sizeof plain)) << "byte " << i;
    }
    auto got = server.decrypt(ByteView(wire, n), plain, sizeof plain);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(plain, plain + *got), payload);
    EXPECT_FALSE(server.decrypt(ByteView(wire, n), plain, sizeof plain)) << "replayed";
    // a packet of the wrong direction, of another key id, or too short
    EXPECT_FALSE(client.decrypt(ByteView(wire, n), plain, sizeof plain));
    DataCipher otherKey(exportedKeys(), 3, 0x123456, false);
    auto second = client.encrypt(payload, wire, sizeof wire);
    EXPECT_FALSE(otherKey.decrypt(ByteView(wire, second), plain, sizeof plain));
    EXPECT_FALSE(server.decrypt(ByteView(wire, 20), plain, sizeof plain));
    EXPECT_FALSE(server.decrypt(ByteView(wire, second), plain, 10)) << "no room";
    EXPECT_TRUE(server.decrypt(ByteView(wire, second), plain, sizeof plain));
    // server to client
    auto back = server.encrypt(kPing, wire, sizeof wire);
    auto pong = client.decrypt(ByteView(wire, back), plain, sizeof plain);
    ASSERT_TRUE(pong);
    EXPECT_EQ(Bytes(plain, plain + *pong), kPing);
    EXPECT_EQ(client.encrypt(payload, wire, 100), 0u) << "no room";
}

}  // namespace
}  // namespace openvpn
