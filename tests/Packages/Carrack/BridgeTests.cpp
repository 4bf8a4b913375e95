#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "Packages/Carrack/CRKPacketBridge.h"
#include "tests/Platform/tunnel/fakes/FakePacketFlow.h"

using namespace kelvo;
using kelvo::carrack::CRKPacketBridge;
using kelvo::fakes::FakePacketFlow;

namespace {

Bytes packet(std::uint8_t firstByte, std::size_t size) {
    Bytes bytes;
    if (size == 0) return bytes;
    bytes.push_back(firstByte);
    bytes.resize(size, 0x5a);
    return bytes;
}
Bytes ipv4(std::size_t size = 40) {
    return packet(0x45, size);
}
Bytes ipv6(std::size_t size = 60) {
    return packet(0x60, size);
}

Bytes datagram(std::uint32_t family, const Bytes& payload) {
    Bytes bytes;
    bytes.reserve(4 + payload.size());
    for (int shift : {24, 16, 8, 0}) bytes.push_back(std::uint8_t(family >> shift));
    for (auto byte : payload) bytes.push_back(byte);
    return bytes;
}

struct BridgeFixture : ::testing::Test {
    std::shared_ptr<FakePacketFlow> flow = std::make_shared<FakePacketFlow>();
    std::shared_ptr<CRKPacketBridge> bridge = CRKPacketBridge::initWithFlow(flow);
    int core = -1;

    void SetUp() override {
        ASSERT_TRUE(bridge);
        core = bridge->coreDescriptor();
        ASSERT_GE(core, 0);
        // The test reads the core's end without blocking forever.
        fcntl(core, F_SETFL, fcntl(core, F_GETFL) | O_NONBLOCK);
    }

    void coreWrites(const Bytes& bytes) {
        ASSERT_EQ(::send(core, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }

    // Everything the bridge sent to the core so far. sendPackets works on the bridge's queue; a
    // marker packet sent last tells when it is done.
    std::vector<Bytes> coreReads() {
        const Bytes marker = ipv4(7);
        bridge->sendPackets({marker}, {2});
        std::vector<Bytes> all;
        std::vector<std::uint8_t> buffer(70000);
        for (int spins = 0; spins < 100000; ++spins) {
            ssize_t n = ::recv(core, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                std::this_thread::yield();
                continue;
            }
            Bytes got(buffer.begin(), buffer.begin() + n);
            if (got == datagram(2, marker)) return all;
            all.push_back(std::move(got));
        }
        ADD_FAILURE() << "the marker never arrived";
        return all;
    }
};

TEST_F(BridgeFixture, SendsEachValidPacketAsOneDatagramBehindItsBigEndianFamily) {
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        std::vector<int> protocols;
        std::vector<Bytes> expected;
    };
    const std::vector<Case> cases = {
        {"ipv4 and ipv6", {ipv4(), ipv6()}, {2, 30}, {datagram(2, ipv4()), datagram(30, ipv6())}},
        {"largest packet", {ipv4(65535)}, {2}, {datagram(2, ipv4(65535))}},
        {"one byte", {ipv6(1)}, {30}, {datagram(30, ipv6(1))}},
        {"too large, empty, foreign protocol and mismatched version skipped, the rest sent",
         {ipv4(65536), Bytes{}, ipv4(), ipv6(), ipv4(), ipv4(33)},
         {2, 2, 17, 2, 30, 2},
         {datagram(2, ipv4(33))}},
        {"lists of different lengths send nothing", {ipv4(), ipv4()}, {2}, {}},
        {"empty lists send nothing", {}, {}, {}},
        {"a packet whose version is neither 4 nor 6", {packet(0x55, 20)}, {2}, {}},
    };
    for (const auto& c : cases) {
        bridge->sendPackets(c.packets, c.protocols);
        EXPECT_EQ(coreReads(), c.expected) << c.name;
    }
}

TEST_F(BridgeFixture, DeliversDatagramsFromTheCoreAndDropsMalformedOnes) {
    coreWrites(datagram(2, ipv4(20)));
    coreWrites(datagram(2, ipv6(40)));           // family 2, version 6: skipped
    coreWrites(datagram(30, ipv4(40)));          // family 30, version 4: skipped
    coreWrites(datagram(17, ipv4(40)));          // unknown family: skipped
    coreWrites(datagram(0x02000000, ipv4(40)));  // family in the wrong byte order: skipped
    coreWrites(datagram(30, ipv6(1280)));
    coreWrites(datagram(2, ipv4(65535)));
    ASSERT_TRUE(flow->waitForWritten(3));
    EXPECT_EQ(flow->written(),
              (std::vector<FakePacketFlow::Packet>{{ipv4(20), 2}, {ipv6(1280), 30}, {ipv4(65535), 2}}));
}

TEST_F(BridgeFixture, AHeaderOnlyDatagramEndsADrainButLaterDatagramsStillArrive) {
    coreWrites(datagram(2, ipv4()));
    coreWrites(datagram(2, {}));
    coreWrites(datagram(30, ipv6()));
    ASSERT_TRUE(flow->waitForWritten(2));
    EXPECT_EQ(flow->written(), (std::vector<FakePacketFlow::Packet>{{ipv4(), 2}, {ipv6(), 30}}));
    for (auto size : flow->batchSizes()) EXPECT_EQ(size, 1u);  // never both in one drain
}

TEST_F(BridgeFixture, AnOversizedDatagramIsDroppedNotDeliveredCutShort) {
    coreWrites(datagram(2, ipv4(65537)));  // 65541 bytes: more than the receive buffer
    coreWrites(datagram(2, ipv4(100)));
    ASSERT_TRUE(flow->waitForWritten(1));
    EXPECT_EQ(flow->written(), (std::vector<FakePacketFlow::Packet>{{ipv4(100), 2}}));
}

TEST_F(BridgeFixture, DrainsAtMost64DatagramsPerFlowWrite) {
    for (int i = 0; i < 200; ++i) coreWrites(datagram(2, ipv4()));
    ASSERT_TRUE(flow->waitForWritten(200));
    for (auto size : flow->batchSizes()) EXPECT_LE(size, 64u);
}

TEST_F(BridgeFixture, EachDrainDeliversExactlyItsOwnPackets) {
    // The bridge keeps its packet buffers from one drain to the next: a short packet after a
    // long one must not carry the long one's tail, nor its bytes.
    Bytes first = ipv4(1400);
    Bytes second = ipv4(60);
    std::fill(second.begin() + 1, second.end(), 0xc3);
    coreWrites(datagram(2, first));
    ASSERT_TRUE(flow->waitForWritten(1));
    coreWrites(datagram(2, second));
    coreWrites(datagram(30, ipv6(1280)));
    ASSERT_TRUE(flow->waitForWritten(3));
    EXPECT_EQ(flow->written(), (std::vector<FakePacketFlow::Packet>{{first, 2}, {second, 2}, {ipv6(1280), 30}}));
}

TEST_F(BridgeFixture, AFullSocketDropsWhatDoesNotFitWithoutHoldingUpTheQueue) {
    // The core reads nothing meanwhile: the socket fills and the rest is dropped, as a congested
    // link would. close() waits for the bridge's queue, so it returns only once the send is over.
    int coreCopy = ::dup(core);
    std::vector<Bytes> packets(4000, ipv4(1400));
    std::vector<int> protocols(packets.size(), 2);
    bridge->sendPackets(packets, protocols);
    bridge->close();
    std::size_t arrived = 0;
    std::vector<std::uint8_t> buffer(2000);
    for (ssize_t n; (n = ::recv(coreCopy, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0; ++arrived)
        ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + n), datagram(2, ipv4(1400)));
    EXPECT_GT(arrived, 0u);
    EXPECT_LT(arrived, packets.size());
    ::close(coreCopy);
}

TEST_F(BridgeFixture, CloseClosesBothEndsOnceAndStopsAllTraffic) {
    int peerProbe = ::dup(core);  // keeps the pair's far side alive so sends would succeed
    bridge->close();
    EXPECT_EQ(bridge->coreDescriptor(), -1);
    EXPECT_EQ(::fcntl(core, F_GETFD), -1);  // the core's end is closed by the bridge
    bridge->close();                        // twice: nothing more is closed
    EXPECT_EQ(::fcntl(peerProbe, F_GETFD), 0);

    bridge->sendPackets({ipv4()}, {2});
    char byte;
    // The bridge's end is gone: the pair is broken, nothing arrives and nothing is written.
    EXPECT_LE(::recv(peerProbe, &byte, 1, MSG_DONTWAIT), 0);
    bridge->drain();
    EXPECT_TRUE(flow->written().empty());
    ::close(peerProbe);
}

TEST(Bridge, SetsTheSocketOptionsTheCoreRelies) {
    auto flow = std::make_shared<FakePacketFlow>();
    auto bridge = CRKPacketBridge::initWithFlow(flow);
    ASSERT_TRUE(bridge);
    const int core = bridge->coreDescriptor();
    EXPECT_TRUE(::fcntl(core, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(core, F_GETFL) & O_NONBLOCK);  // the core's end is left as it is
    int type = 0, size = 0;
    socklen_t length = sizeof type;
    getsockopt(core, SOL_SOCKET, SO_TYPE, &type, &length);
    EXPECT_EQ(type, SOCK_DGRAM);
    length = sizeof size;
    getsockopt(core, SOL_SOCKET, SO_SNDBUF, &size, &length);
    // Granted in full when the process may force it (the service runs as root).
    if (geteuid() == 0) {
        EXPECT_GE(size, CRKPacketBridge::socketBuffer);
    }
}

}  // namespace
