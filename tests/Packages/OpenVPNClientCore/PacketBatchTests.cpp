// The data path's batches on a local datagram socket pair: datagrams keep their order and
// boundaries both ways, an oversized one is reported truncated rather than passed on, a full
// batch asks to be sent first, and a full socket drops the rest when told not to wait.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Packages/OpenVPNClientCore/PacketBatch.h"

namespace openvpn {
namespace {

struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, ends), 0); }
    ~SocketPair() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int ends[2] = {-1, -1};
};

void gather(SendBatch& batch, std::size_t size, std::uint8_t fill) {
    std::uint8_t* room = batch.reserve(size);
    ASSERT_NE(room, nullptr);
    std::fill(room, room + size, fill);
    batch.commit(size);
}

TEST(PacketBatch, DatagramsKeepOrderAndBoundariesAndOversizedOnesAreMarked) {
    SocketPair pair;
    SendBatch out(8, 4096);
    const std::size_t sizes[] = {1, 1500, 0, 100, 600};
    for (std::size_t i = 0; i < std::size(sizes); ++i) gather(out, sizes[i], static_cast<std::uint8_t>(i + 1));
    auto sent = out.send(pair.ends[0], true);
    EXPECT_EQ(sent.failed, 0u);
    EXPECT_TRUE(out.empty());

    ReceiveBatch in(4, 512);  // fewer slots than datagrams, and slots smaller than some
    ASSERT_EQ(in.receive(pair.ends[1]), 4);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(in.truncated(i), sizes[i] > 512) << i;
        EXPECT_EQ(in.at(i).size(), std::min<std::size_t>(sizes[i], 512)) << i;
        for (auto byte : in.at(i)) ASSERT_EQ(byte, i + 1);
    }
    ASSERT_EQ(in.receive(pair.ends[1]), 1);
    EXPECT_EQ(in.at(0).size(), 512u);
    EXPECT_TRUE(in.truncated(0));
    EXPECT_EQ(in.receive(pair.ends[1]), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(PacketBatch, AFullBatchAsksToBeSentFirst) {
    SendBatch byCount(2, 4096);
    gather(byCount, 10, 1);
    gather(byCount, 10, 2);
    EXPECT_EQ(byCount.reserve(1), nullptr);
    SendBatch byBytes(8, 100);
    gather(byBytes, 60, 1);
    EXPECT_EQ(byBytes.reserve(41), nullptr);
    EXPECT_NE(byBytes.reserve(40), nullptr);
    byBytes.discard();
    EXPECT_TRUE(byBytes.empty());
    EXPECT_NE(byBytes.reserve(100), nullptr);
}

TEST(PacketBatch, AFullSocketDropsTheRestWithoutWaiting) {
    SocketPair pair;
    const int small = 4096;
    ASSERT_EQ(::setsockopt(pair.ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    SendBatch out(64, 64 * 2048);
    for (int i = 0; i < 64; ++i) gather(out, 2000, 7);
    auto result = out.send(pair.ends[0], false);  // returns instead of blocking
    EXPECT_EQ(result.failed, 0u);                 // drops for a full socket are not refusals
    EXPECT_TRUE(out.empty());
    ReceiveBatch in(64, 2048);
    int received = in.receive(pair.ends[1]);
    EXPECT_GT(received, 0);
    EXPECT_LT(received, 64);
}

}  // namespace
}  // namespace openvpn
