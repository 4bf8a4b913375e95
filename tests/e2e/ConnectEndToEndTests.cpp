// Connect end to end: the application model, headless, against the fake deployed backend (whose
// session credentials come from the test PKI), the real tunnel service in the test bed's client
// namespace, and Debian's OpenVPN 2.6 server in the server namespace. Everything runs on the real
// clock, as the service checks the credentials' expiry against it. Needs root.
#include <gtest/gtest.h>

#include "tests/Platform/app/AppTestSupport.h"
#include "tests/e2e/ConnectFixture.h"

namespace kelvo {
namespace {

TEST_F(ConnectEndToEnd, ConnectCarriesPingDisconnectEndsTheSessionAndAKilledServerIsRecovered) {
    test::await(model->handleAppActivation());
    EXPECT_EQ(model->serverStatusLabel(), "Off");

    connectAndWait();
    EXPECT_EQ(model->statusTitle(), "Connected");
    EXPECT_TRUE(pingsThroughTheTunnel());
    EXPECT_TRUE(credentialsStored());
    auto sessionId = *model->session().sessionId;

    test::await(model->disconnect());
    EXPECT_EQ(tunnelState(), TunnelState::disconnected);
    EXPECT_FALSE(credentialsStored());
    EXPECT_EQ(backend->requests("DELETE", QByteArray::fromStdString("/session/" + sessionId)).size(), 1);
    EXPECT_EQ(model->message(), std::nullopt);

    // Connected again, the server is killed outright and comes back: the tunnel recovers.
    connectAndWait();
    ASSERT_TRUE(testbed->killServer());
    ASSERT_TRUE(test::spinUntil([&] { return tunnelState() == TunnelState::reconnecting; }, 20));
    ASSERT_TRUE(testbed->startServer());
    ASSERT_TRUE(test::spinUntil([&] { return tunnelState() == TunnelState::connected; }, 60)) << service->log();
    EXPECT_TRUE(pingsThroughTheTunnel());
    test::await(model->disconnect());
}

// scripts/bench runs this with KELVO_BENCH_CONNECTS=N: N connects from a stopped server, each of
// which writes the model's "VPN_STARTUP_CONNECTED duration=" line to standard output.
TEST_F(ConnectEndToEnd, ConnectTimes) {
    test::await(model->handleAppActivation());
    const int runs = std::max(1, std::atoi(std::getenv("KELVO_BENCH_CONNECTS")));
    for (int i = 0; i < runs; ++i) {
        connectAndWait();
        test::await(model->disconnect());
        ASSERT_EQ(tunnelState(), TunnelState::disconnected);
    }
}

}  // namespace
}  // namespace kelvo
