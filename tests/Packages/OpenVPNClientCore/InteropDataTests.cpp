// The data channel and the session's life against Debian's OpenVPN 2.6 server: pings through the
// tunnel descriptor, pause/resume/reconnect, renegotiations, keepalive, and the server leaving.
#include <atomic>

#include "InteropSupport.h"
#include "SharedLoop.h"

namespace openvpn::testing {
namespace {

// The data channel end to end: echo requests written to the tunnel descriptor reach the server's
// tunnel addresses and the replies come back, across pause/resume and a forced reconnect; a
// stop tells the server that the client left.
TEST_F(Interop, CarriesPingsThroughTheTunnelAcrossPauseResumeAndReconnect) {
    Testbed bed;
    RecordingClient client;
    client.stopOnConnected = false;
    auto eval = client.eval_config(engineConfig(bed.profile()));
    ASSERT_FALSE(eval.error) << eval.message;
    RunningSession session(bed, client);

    ASSERT_TRUE(waitForCount(client, "CONNECTED", 1, 20s));
    int fd = client.tunnelPeer();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoThroughTunnel(fd, "10.8.0.2", "10.8.0.1", 1));
    EXPECT_TRUE(echoThroughTunnel(fd, "fd42:8::1000", "fd42:8::1", 1));

    client.pause("device sleep");
    ASSERT_TRUE(waitForCount(client, "PAUSE", 1, 5s));
    client.resume();
    ASSERT_TRUE(waitForCount(client, "RESUME", 1, 5s));
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 2, 20s));
    EXPECT_TRUE(echoThroughTunnel(fd, "10.8.0.2", "10.8.0.1", 100));

    client.reconnect(0);
    ASSERT_TRUE(waitForCount(client, "RECONNECTING", 1, 5s));
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 3, 20s));
    EXPECT_TRUE(echoThroughTunnel(fd, "fd42:8::1000", "fd42:8::1", 200));

    client.stopObject.stop();
    auto status = session.result(10s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->error) << status->message;
    EXPECT_EQ(client.events().back().name, "DISCONNECTED");
    // the descriptor was never closed by the core
    EXPECT_GE(::fcntl(client.tunnelPeer(), F_GETFD), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(bed.serverLog().find("exit message received by peer"), std::string::npos)
        << "the server heard the exit notification";
}

// The server renegotiates every few seconds: the session stays up, new keys take over, and
// traffic keeps flowing through each switch.
TEST_F(Interop, FollowsServerRenegotiations) {
    Testbed bed("server", "reneg-sec 4");
    RecordingClient client;
    client.stopOnConnected = false;
    auto eval = client.eval_config(engineConfig(bed.profile()));
    ASSERT_FALSE(eval.error) << eval.message;
    RunningSession session(bed, client);
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 1, 20s));
    // renegotiations run under the tls-crypt key derived from the first TLS session
    EXPECT_TRUE(logged(client, "dynamic tls-crypt"));
    int fd = client.tunnelPeer();
    for (int key = 1; key <= 2; ++key) {
        auto until = std::chrono::steady_clock::now() + 15s;
        std::string ready = "data channel keys ready (key id " + std::to_string(key) + ")";
        while (!logged(client, ready) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(logged(client, ready)) << "renegotiation " << key;
        EXPECT_TRUE(echoThroughTunnel(fd, "10.8.0.2", "10.8.0.1", static_cast<std::uint16_t>(key * 10)));
    }
    EXPECT_EQ(countEvents(client, "CONNECTED"), 1);
    EXPECT_EQ(countEvents(client, "RECONNECTING"), 0);
}

// Pings keep a quiet session alive; a dead link shows as failed sends and, once nothing arrives
// for the pushed ping-restart time, as a reconnect that succeeds when the link returns.
TEST_F(Interop, KeepaliveHoldsAndADeadLinkRestarts) {
    Testbed bed("server", "keepalive 1 3");
    RecordingClient client;
    client.stopOnConnected = false;
    auto config = engineConfig(bed.profile());
    config.connTimeout = 60;
    auto eval = client.eval_config(config);
    ASSERT_FALSE(eval.error) << eval.message;
    RunningSession session(bed, client);
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 1, 20s));
    std::this_thread::sleep_for(5s);  // well past ping-restart 3 with nothing but pings
    EXPECT_EQ(countEvents(client, "RECONNECTING"), 0);

    ASSERT_TRUE(bed.setClientLink(false));
    int fd = client.tunnelPeer();
    auto request = echoRequest("10.8.0.2", "10.8.0.1", 1, 1);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(waitForLog(client, "UDP send exception:", 3s));
    EXPECT_TRUE(waitForCount(client, "RECONNECTING", 1, 8s));
    EXPECT_TRUE(logged(client, "ping-restart"));

    ASSERT_TRUE(bed.setClientLink(true));
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 2, 30s));
    EXPECT_TRUE(echoThroughTunnel(fd, "10.8.0.2", "10.8.0.1", 50));
}

// A server that shuts down tells its clients to restart; the client goes looking for it again.
TEST_F(Interop, ReconnectsWhenTheServerShutsDown) {
    Testbed bed("server", "reneg-sec 3");
    RecordingClient client;
    client.stopOnConnected = false;
    auto eval = client.eval_config(engineConfig(bed.profile()));
    ASSERT_FALSE(eval.error) << eval.message;
    RunningSession session(bed, client);
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 1, 20s));
    // after a renegotiation, so the notice travels under the renegotiated key
    ASSERT_TRUE(waitForLog(client, "data channel keys ready (key id 1)", 10s));
    ASSERT_TRUE(bed.stopServer());
    EXPECT_TRUE(waitForCount(client, "CLIENT_RESTART", 1, 5s));
    EXPECT_TRUE(waitForCount(client, "RECONNECTING", 1, 5s));
    EXPECT_TRUE(waitForCount(client, "WAIT", 2, 5s)) << "a new attempt starts";
}

// On a loop its host runs (as the service runs it on its packet queue), the session carries the
// tunnel's packets there while the tunnel builder's calls stay on the connect thread: an
// establish that waits holds up nothing on the loop, a stop during that wait ends the session
// once establish returns, and the loop runs on for its host afterwards.
TEST_F(Interop, OnASharedLoopAnEstablishThatWaitsHoldsUpNothing) {
    Testbed bed;
    SharedLoop loop([&bed] { bed.enterClientNamespace(); });
    RecordingClient client;
    client.stopOnConnected = false;
    client.loop = loop.context();
    std::promise<void> firstGate, thirdGate;
    auto first = firstGate.get_future().share();
    auto third = thirdGate.get_future().share();
    std::atomic<int> establishes{0};
    client.beforeEstablish = [&] {
        int n = establishes++;
        if (n == 0) first.wait();
        if (n == 2) third.wait();
    };
    auto eval = client.eval_config(engineConfig(bed.profile()));
    ASSERT_FALSE(eval.error) << eval.message;
    RunningSession session(bed, client);

    ASSERT_TRUE(waitForCount(client, "ASSIGN_IP", 1, 20s));
    EXPECT_TRUE(loop.answersWithin(500ms)) << "the loop waits with establish";
    firstGate.set_value();
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 1, 10s));
    int fd = client.tunnelPeer();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoThroughTunnel(fd, "10.8.0.2", "10.8.0.1", 1));
    EXPECT_TRUE(echoThroughTunnel(fd, "fd42:8::1000", "fd42:8::1", 1));

    client.reconnect(0);
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 2, 20s));
    EXPECT_TRUE(echoThroughTunnel(fd, "10.8.0.2", "10.8.0.1", 100));

    client.reconnect(0);
    ASSERT_TRUE(waitForCount(client, "ASSIGN_IP", 3, 20s));
    client.stopObject.stop();
    EXPECT_TRUE(loop.answersWithin(500ms));
    EXPECT_FALSE(session.result(1s)) << "connect returned while establish still ran";
    thirdGate.set_value();
    auto status = session.result(10s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->error) << status->message;
    EXPECT_EQ(countEvents(client, "CONNECTED"), 2);
    EXPECT_EQ(client.events().back().name, "DISCONNECTED");

    EXPECT_EQ(client.builderThreads(), std::set<std::thread::id>{session.threadId()});
    EXPECT_EQ(client.eventThreads(), std::set<std::thread::id>{loop.threadId()});
    EXPECT_TRUE(loop.answersWithin(1s));
}

}  // namespace
}  // namespace openvpn::testing
