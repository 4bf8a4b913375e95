#include <gtest/gtest.h>

#include <cstring>

#include "Platform/tunnel/linux/TunOffload.h"

using namespace kelvo;
using namespace kelvo::tunnel::linuxnet;

namespace {

// A plain 16-bit-at-a-time ones' complement sum, to check the segmenter's faster one against.
std::uint16_t referenceSum(const std::vector<ByteView>& pieces) {
    std::uint32_t sum = 0;
    Bytes all;
    for (auto piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    if (all.size() % 2) all.push_back(0);
    for (std::size_t i = 0; i < all.size(); i += 2) sum += (all[i] << 8) | all[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t u16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v >> 8);
    b[at + 1] = std::uint8_t(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, std::uint16_t(v >> 16));
    put16(b, at + 2, std::uint16_t(v));
}

Bytes read(std::uint8_t flags, std::uint8_t gsoType, std::uint16_t gsoSize, std::uint16_t start, std::uint16_t offset,
           const Bytes& packet) {
    VirtioNetHeader header{};
    header.flags = flags;
    header.gsoType = gsoType;
    header.gsoSize = gsoSize;
    header.checksumStart = start;
    header.checksumOffset = offset;
    Bytes bytes(virtioHeaderSize);
    std::memcpy(bytes.data(), &header, virtioHeaderSize);
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    return bytes;
}

Bytes payload(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 7 + 3);
    return bytes;
}

// IPv4 or IPv6 with a 32-byte TCP header (12 bytes of options) and the payload.
Bytes tcpPacket(int version, std::uint8_t flags, std::uint32_t sequence, const Bytes& data) {
    const std::size_t ip = version == 4 ? 20 : 40;
    Bytes p(ip + 32, 0);
    if (version == 4) {
        p[0] = 0x45;
        put16(p, 2, std::uint16_t(p.size() + data.size()));
        put16(p, 4, 0xfffe);  // identification; wraps while counting up
        p[6] = 0x40;          // don't fragment
        p[8] = 64;
        p[9] = 6;
        put32(p, 12, 0x0a080001);
        put32(p, 16, 0x0a080002);
    } else {
        p[0] = 0x60;
        put16(p, 4, std::uint16_t(32 + data.size()));
        p[6] = 6;
        p[7] = 64;
        for (int i = 0; i < 16; ++i) p[8 + i] = std::uint8_t(0xfd + i), p[24 + i] = std::uint8_t(0x20 + i);
    }
    put16(p, ip, 40000);
    put16(p, ip + 2, 5201);
    put32(p, ip + 4, sequence);
    put32(p, ip + 8, 77);
    p[ip + 12] = 8 << 4;
    p[ip + 13] = flags;
    put16(p, ip + 14, 512);
    for (int i = 0; i < 12; ++i) p[ip + 20 + i] = std::uint8_t(1);  // NOP options
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The TCP checksum over the pseudo-header verifies (sums to all ones) for this packet.
bool tcpChecksumValid(const Bytes& p) {
    const bool v4 = (p[0] >> 4) == 4;
    const std::size_t ip = v4 ? 20 : 40;
    const std::size_t tcp = p.size() - ip;
    const std::uint8_t tail[4] = {0, 6, std::uint8_t(tcp >> 8), std::uint8_t(tcp)};
    ByteView all(p);
    return referenceSum({v4 ? all.subspan(12, 8) : all.subspan(8, 32), ByteView(tail, 4), all.subspan(ip)}) == 0xffff;
}

TEST(TunOffload, ChecksumMatchesAPlainSumForEveryLengthAndSplit) {
    // RFC 1071's example words first.
    const Bytes example = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(finishChecksum(addChecksum(0, example)), 0x220d);
    Bytes data = payload(1500);
    std::fill(data.begin() + 100, data.begin() + 400, 0xff);  // long runs of carries
    for (std::size_t length : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 64u, 1499u, 1500u}) {
        ByteView bytes(data.data(), length);
        EXPECT_EQ(finishChecksum(addChecksum(0, bytes)), std::uint16_t(~referenceSum({bytes}))) << length;
        // Continued from an even split, as the segmenter adds the pseudo-header first.
        std::size_t half = (length / 2) & ~std::size_t(1);
        EXPECT_EQ(addChecksum(addChecksum(0, bytes.first(half)), bytes.subspan(half)) % 0xffff,
                  addChecksum(0, bytes) % 0xffff)
            << length;
    }
}

TEST(TunOffload, CutsATcpSuperPacketIntoSegmentsAsTheWireWouldCarryThem) {
    for (int version : {4, 6}) {
        SCOPED_TRACE(version);
        const Bytes data = payload(3000);
        const std::uint8_t flags = 0x80 | 0x10 | 0x08 | 0x01;  // CWR ACK PSH FIN
        const Bytes super = tcpPacket(version, flags, 0xfffffa00, data);
        const std::size_t ip = version == 4 ? 20 : 40;
        std::vector<Bytes> packets = {Bytes{0x45}};  // what was there stays
        ASSERT_TRUE(appendOffloadedPackets(
            read(virtio::needsChecksum, version == 4 ? virtio::gsoTcpV4 : virtio::gsoTcpV6 | virtio::gsoEcn, 1400,
                 std::uint16_t(ip), 16, super),
            packets));
        ASSERT_EQ(packets.size(), 4u);
        EXPECT_EQ(packets[0], Bytes{0x45});
        const std::size_t sizes[] = {1400, 1400, 200};
        const std::uint8_t expectedFlags[] = {0x80 | 0x10, 0x10, 0x10 | 0x08 | 0x01};
        Bytes joined;
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const Bytes& p = packets[i + 1];
            ASSERT_EQ(p.size(), ip + 32 + sizes[i]);
            // Only the fields that differ between segments differ from the original's headers.
            Bytes expected(super.begin(), super.begin() + std::ptrdiff_t(ip + 32));
            if (version == 4) {
                put16(expected, 2, std::uint16_t(p.size()));
                put16(expected, 4, std::uint16_t(0xfffe + i));
                put16(expected, 10, u16(p, 10));
                EXPECT_EQ(referenceSum({ByteView(p).first(20)}), 0xffff);  // header checksum
            } else {
                put16(expected, 4, std::uint16_t(32 + sizes[i]));
            }
            put32(expected, ip + 4, std::uint32_t(0xfffffa00u + i * 1400));  // wraps past zero
            expected[ip + 13] = expectedFlags[i];
            put16(expected, ip + 16, u16(p, ip + 16));
            EXPECT_EQ(Bytes(p.begin(), p.begin() + std::ptrdiff_t(ip + 32)), expected);
            EXPECT_TRUE(tcpChecksumValid(p));
            joined.insert(joined.end(), p.begin() + std::ptrdiff_t(ip + 32), p.end());
        }
        EXPECT_EQ(joined, data);
    }
}

TEST(TunOffload, FinishesAChecksumLeftToTheDeviceAndPassesPlainPacketsAsTheyAre) {
    // UDP over IPv4 whose checksum field holds only the pseudo-header's sum.
    Bytes udp(20 + 8, 0);
    udp[0] = 0x45;
    put16(udp, 2, 28 + 5);
    udp[9] = 17;
    put32(udp, 12, 0x0a080001);
    put32(udp, 16, 0x0a080002);
    put16(udp, 20, 5353);
    put16(udp, 22, 53);
    put16(udp, 24, 8 + 5);
    for (std::uint8_t b : {'h', 'e', 'l', 'l', 'o'}) udp.push_back(b);
    const std::uint8_t tail[4] = {0, 17, 0, 13};
    put16(udp, 26, referenceSum({ByteView(udp).subspan(12, 8), ByteView(tail, 4)}));
    std::vector<Bytes> packets;
    ASSERT_TRUE(appendOffloadedPackets(read(virtio::needsChecksum, 0, 0, 20, 6, udp), packets));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(referenceSum({ByteView(packets[0]).subspan(12, 8), ByteView(tail, 4), ByteView(packets[0]).subspan(20)}),
              0xffff);
    EXPECT_EQ(Bytes(packets[0].begin(), packets[0].begin() + 26), Bytes(udp.begin(), udp.begin() + 26));

    // A plain packet (and a TCP packet without payload marked for segmentation) as it is.
    const Bytes echo = {0x45, 0, 0, 20, 1, 2, 3, 4, 64, 1, 0, 0, 10, 8, 0, 1, 10, 8, 0, 2};
    ASSERT_TRUE(appendOffloadedPackets(read(0, 0, 0, 0, 0, echo), packets));
    EXPECT_EQ(packets.back(), echo);
}

TEST(TunOffload, RefusesMalformedReadsAndAppendsNothing) {
    const Bytes v4 = tcpPacket(4, 0x10, 1, payload(3000));
    const Bytes v6 = tcpPacket(6, 0x10, 1, payload(3000));
    Bytes shortTcpHeader = v4;
    shortTcpHeader[20 + 12] = 4 << 4;
    Bytes notTcp = v4;
    notTcp[9] = 17;
    Bytes headersOnly(v4.begin(), v4.begin() + 52);
    struct Case {
        const char* name;
        Bytes read;
    };
    const std::vector<Case> cases = {
        {"header only", Bytes(virtioHeaderSize, 0)},
        {"nothing at all", {}},
        {"IPv6 packet marked as TCPv4", read(0, virtio::gsoTcpV4, 1400, 0, 0, v6)},
        {"segment size zero", read(0, virtio::gsoTcpV4, 0, 0, 0, v4)},
        {"UDP segmentation was never offered", read(0, virtio::gsoUdp, 1400, 0, 0, v4)},
        {"TCP header length below 20", read(0, virtio::gsoTcpV4, 1400, 0, 0, shortTcpHeader)},
        {"TCPv4 segmentation of a UDP packet", read(0, virtio::gsoTcpV4, 1400, 0, 0, notTcp)},
        {"TCP segmentation without payload", read(0, virtio::gsoTcpV4, 1400, 0, 0, headersOnly)},
        {"checksum start past the end", read(virtio::needsChecksum, 0, 0, 4000, 16, v4)},
        {"checksum field past the end", read(virtio::needsChecksum, 0, 0, 20, 2999 + 32, v4)},
        {"truncated IPv4 header", read(0, virtio::gsoTcpV4, 1400, 0, 0, Bytes(v4.begin(), v4.begin() + 30))},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> packets;
        EXPECT_FALSE(appendOffloadedPackets(c.read, packets)) << c.name;
        EXPECT_TRUE(packets.empty()) << c.name;
    }
}

// A segment as it arrives from the tunnel: IPv4 identification counting up, checksums valid.
Bytes wireSegment(int version, std::uint32_t sequence, std::size_t size, std::uint8_t flags, std::uint16_t id,
                  std::uint16_t port = 40000) {
    Bytes data = payload(size + sequence % 97);
    data.erase(data.begin(), data.begin() + sequence % 97);  // payload bytes depend on the position
    Bytes p = tcpPacket(version, flags, sequence, data);
    const std::size_t ip = version == 4 ? 20 : 40;
    put16(p, ip, port);
    if (version == 4) {
        put16(p, 4, id);
        put16(p, 10, 0);
        put16(p, 10, std::uint16_t(~referenceSum({ByteView(p).first(20)})));
    }
    const std::size_t tcp = p.size() - ip;
    const std::uint8_t tail[4] = {0, 6, std::uint8_t(tcp >> 8), std::uint8_t(tcp)};
    put16(p, ip + 16, 0);
    ByteView all(p);
    put16(p, ip + 16,
          std::uint16_t(~referenceSum(
              {version == 4 ? all.subspan(12, 8) : all.subspan(8, 32), ByteView(tail, 4), all.subspan(ip)})));
    return p;
}

// A run of segments continuing each other, `sizes` bytes of payload each; PSH on the last.
std::vector<Bytes> run(int version, const std::vector<std::size_t>& sizes) {
    std::vector<Bytes> packets;
    std::uint32_t sequence = 0xffff0000u;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        packets.push_back(
            wireSegment(version, sequence, sizes[i], i + 1 == sizes.size() ? 0x18 : 0x10, std::uint16_t(0xfff0 + i)));
        sequence += std::uint32_t(sizes[i]);
    }
    return packets;
}

TEST(TunOffload, JoinsARunOfSegmentsThatTheSegmenterCutsBackIntoTheSameSegments) {
    for (int version : {4, 6}) {
        SCOPED_TRACE(version);
        const auto packets = run(version, {1400, 1400, 1400, 1400, 300});
        const std::vector<int> protocols(packets.size(), version == 4 ? 2 : 30);
        auto joined = joinSegments(packets, protocols, 0);
        ASSERT_EQ(joined.count, packets.size());
        // The write as the device gets it.
        Bytes write(virtioHeaderSize);
        std::memcpy(write.data(), &joined.header, virtioHeaderSize);
        write.insert(write.end(), joined.headers, joined.headers + joined.headerLength);
        for (const auto& p : packets)
            write.insert(write.end(), p.begin() + std::ptrdiff_t(joined.headerLength), p.end());
        EXPECT_EQ(joined.header.gsoType, version == 4 ? virtio::gsoTcpV4 : virtio::gsoTcpV6);
        EXPECT_EQ(joined.header.gsoSize, 1400);
        std::vector<Bytes> again;
        ASSERT_TRUE(appendOffloadedPackets(write, again));
        EXPECT_EQ(again, packets);
    }
}

TEST(TunOffload, JoinsOnlyWhatContinuesOneStreamUnchanged) {
    auto with = [](std::vector<Bytes> packets, std::size_t at, auto change) {
        change(packets[at]);
        return packets;
    };
    const auto base = run(4, {1400, 1400, 1400, 1400});
    const std::size_t tcp = 20;
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        std::size_t expected;
    };
    auto longRun = run(4, std::vector<std::size_t>(50, 1400));
    const std::vector<Case> cases = {
        {"one packet", {base[0]}, 1},
        {"a push ends the run", run(4, {1400, 1400, 1400}), 3},
        {"a push first joins nothing", {wireSegment(4, 0, 1400, 0x18, 1), wireSegment(4, 1400, 1400, 0x10, 2)}, 1},
        {"a sequence gap", with(base, 2, [&](Bytes& p) { p = wireSegment(4, 0xffff0000u + 2801, 1400, 0x10, 0xfff2); }),
         2},
        {"another acknowledgement", with(base, 1, [&](Bytes& p) { p[tcp + 11] ^= 1; }), 1},
        {"a damaged checksum", with(base, 2, [&](Bytes& p) { p.back() ^= 0x40; }), 2},
        {"a damaged IPv4 header checksum", with(base, 1, [&](Bytes& p) { p[10] ^= 1; }), 1},
        {"another connection between",
         with(base, 1, [&](Bytes& p) { p = wireSegment(4, 0xffff0000u + 1400, 1400, 0x10, 0xfff1, 40001); }), 1},
        {"a FIN", {wireSegment(4, 0, 1400, 0x11, 1), wireSegment(4, 1400, 1400, 0x10, 2)}, 1},
        {"a larger segment after a smaller one", run(4, {1000, 1400}), 1},
        {"a short segment ends the run", run(4, {1400, 800, 1400}), 2},
        {"at most 64 KiB", longRun, (65535 - 52) / 1400},
        {"different options", with(base, 1, [&](Bytes& p) { p[tcp + 20] = 2; }), 1},
    };
    for (const auto& c : cases) {
        const std::vector<int> protocols(c.packets.size(), 2);
        EXPECT_EQ(joinSegments(c.packets, protocols, 0).count, c.expected) << c.name;
    }
    // A packet whose protocol number does not match its version joins nothing.
    EXPECT_EQ(joinSegments(base, {30, 2, 2, 2}, 0).count, 1u);
}

}  // namespace
