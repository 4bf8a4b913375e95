// Failure paths against Debian's OpenVPN 2.6 server in network namespaces: a server that never
// answers (connection time-out, fatal or paused), an expired server certificate, a server killed
// in the middle of a session, and a route to the server that vanishes and comes back.
#include "InteropSupport.h"

namespace openvpn {
namespace {

using namespace std::chrono_literals;
using testing::countEvents;
using testing::echoThroughTunnel;
using testing::engineConfig;
using testing::Interop;
using testing::logged;
using testing::RecordingClient;
using testing::RunningSession;
using testing::waitForCount;
using testing::waitForLog;

const ClientAPI::Event* findEvent(const std::vector<ClientAPI::Event>& events, const std::string& name) {
    for (auto& e : events)
        if (e.name == name) return &e;
    return nullptr;
}

// The profile pointed at an address of the server's link where nothing answers (no host: the
// packets vanish), or at a port where nothing listens (the kernel answers "port unreachable").
std::string unreachableProfile(const testing::Testbed& bed, bool noHost) {
    auto profile = bed.profile();
    auto at = profile.find("remote 192.0.2.1 1194");
    if (at == std::string::npos) throw std::runtime_error("unexpected profile");
    profile.replace(at, 21, noHost ? "remote 192.0.2.77 1194" : "remote 192.0.2.1 1195");
    return profile;
}

TEST_F(Interop, AnUnreachableServerEndsInAFatalConnectionTimeout) {
    testing::Testbed bed;
    for (bool noHost : {true, false}) {
        SCOPED_TRACE(noHost ? "no host" : "no listener");
        RecordingClient client;
        auto config = engineConfig(unreachableProfile(bed, noHost));
        config.connTimeout = 3;
        ASSERT_FALSE(client.eval_config(config).error);
        std::promise<ClientAPI::Status> done;
        auto started = std::chrono::steady_clock::now();
        std::thread runner([&] {
            bed.enterClientNamespace();
            done.set_value(client.connect());
        });
        auto result = done.get_future();
        bool ended = result.wait_for(10s) == std::future_status::ready;
        if (!ended) client.stopObject.stop();
        runner.join();
        ASSERT_TRUE(ended) << "connect returned by itself";
        auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_GE(elapsed, 2800ms);
        auto status = result.get();
        EXPECT_TRUE(status.error);
        EXPECT_EQ(status.status, "CONNECTION_TIMEOUT");
        auto events = client.events();
        auto timeout = findEvent(events, "CONNECTION_TIMEOUT");
        ASSERT_TRUE(timeout);
        EXPECT_TRUE(timeout->error);
        EXPECT_TRUE(timeout->fatal);
        EXPECT_FALSE(findEvent(events, "CONNECTING")) << "nothing ever answered";
        EXPECT_FALSE(findEvent(events, "PAUSE"));
        EXPECT_EQ(events.back().name, "DISCONNECTED");
        EXPECT_TRUE(client.calls().empty());
    }
}

// A client that asks for it is paused by the time-out instead: connect keeps running, a resume
// starts over (and times out again), and the stop object still ends it.
TEST_F(Interop, AConnectionTimeoutPausesWhenTheClientAsks) {
    testing::Testbed bed;
    RecordingClient client;
    client.stopOnConnected = false;
    client.pauseOnTimeout = true;
    auto config = engineConfig(unreachableProfile(bed, true));
    config.connTimeout = 2;
    ASSERT_FALSE(client.eval_config(config).error);
    RunningSession session(bed, client);
    ASSERT_TRUE(waitForCount(client, "PAUSE", 1, 6s));
    auto events = client.events();
    auto timeout = findEvent(events, "CONNECTION_TIMEOUT");
    ASSERT_TRUE(timeout);
    EXPECT_FALSE(timeout->fatal);
    EXPECT_FALSE(session.result(1s)) << "connect keeps running while paused";
    int waits = countEvents(client, "WAIT");

    client.resume();
    ASSERT_TRUE(waitForCount(client, "RESUME", 1, 3s));
    EXPECT_TRUE(waitForCount(client, "WAIT", waits + 1, 3s)) << "a resume starts a new attempt";
    EXPECT_TRUE(waitForCount(client, "PAUSE", 2, 6s)) << "which times out again";

    client.stopObject.stop();
    auto status = session.result(5s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->error) << status->status;
    EXPECT_EQ(client.events().back().name, "DISCONNECTED");
}

TEST_F(Interop, RefusesAnExpiredServerCertificate) {
    testing::Testbed bed("expired-server");
    RecordingClient client;
    auto started = std::chrono::steady_clock::now();
    auto status = connectIn(bed, client, bed.profile());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a refused certificate ends the session at once";
    EXPECT_TRUE(status.error);
    EXPECT_EQ(status.status, "CERT_VERIFY_FAIL");
    auto failure = findEvent(client.events(), "CERT_VERIFY_FAIL");
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->fatal);
    EXPECT_NE(failure->info.find("expired"), std::string::npos) << failure->info;
    EXPECT_FALSE(client.sawEvent("CONNECTED"));
    EXPECT_TRUE(client.calls().empty()) << "no tunnel is built";
}

// Killed outright, the server says nothing: the client notices by the silence (ping-restart),
// keeps trying while nothing answers, and connects again once the server is back.
TEST_F(Interop, ReconnectsAfterTheServerIsKilledAndComesBack) {
    testing::Testbed bed("server", "keepalive 1 3");
    RecordingClient client;
    client.stopOnConnected = false;
    auto config = engineConfig(bed.profile());
    config.connTimeout = 120;
    ASSERT_FALSE(client.eval_config(config).error);
    RunningSession session(bed, client);
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 1, 20s));
    int fd = client.tunnelPeer();
    ASSERT_TRUE(echoThroughTunnel(fd, "10.8.0.2", "10.8.0.1", 1));

    ASSERT_TRUE(bed.killServer());
    EXPECT_TRUE(waitForCount(client, "RECONNECTING", 1, 10s));
    EXPECT_TRUE(logged(client, "ping-restart"));
    EXPECT_FALSE(client.sawEvent("CLIENT_RESTART")) << "a killed server sends no notice";
    EXPECT_TRUE(waitForCount(client, "WAIT", 2, 5s)) << "a new attempt starts";
    std::this_thread::sleep_for(3s);  // resets into the void (port unreachable)
    EXPECT_EQ(countEvents(client, "CONNECTED"), 1);

    ASSERT_TRUE(bed.startServer());
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 2, 40s));
    EXPECT_TRUE(echoThroughTunnel(fd, "10.8.0.2", "10.8.0.1", 100));
    for (auto& e : client.events()) EXPECT_FALSE(e.fatal) << e.name;
}

// The client namespace loses its routes to the server (the link stays up): sends fail with
// "network unreachable", the session restarts and retries, and it connects again once the
// routes are back.
TEST_F(Interop, SurvivesTheRouteToTheServerVanishingAndReturning) {
    testing::Testbed bed("server", "keepalive 1 3");
    RecordingClient client;
    client.stopOnConnected = false;
    auto config = engineConfig(bed.profile());
    config.connTimeout = 120;
    ASSERT_FALSE(client.eval_config(config).error);
    RunningSession session(bed, client);
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 1, 20s));
    int fd = client.tunnelPeer();
    ASSERT_TRUE(echoThroughTunnel(fd, "10.8.0.2", "10.8.0.1", 1));

    auto link = bed.clientLink();
    ASSERT_EQ(bed.inClient("ip route flush dev " + link), 0);
    ASSERT_NE(bed.inClient("ip route get 192.0.2.1 >/dev/null 2>&1"), 0) << "no route left";
    auto request = testing::echoRequest("10.8.0.2", "10.8.0.1", 1, 1);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(waitForLog(client, "UDP send exception:", 5s));
    EXPECT_TRUE(waitForCount(client, "RECONNECTING", 1, 10s));
    std::this_thread::sleep_for(3s);  // attempts without a route
    EXPECT_EQ(countEvents(client, "CONNECTED"), 1);

    ASSERT_EQ(bed.inClient("ip route add 192.0.2.0/24 dev " + link + " src 192.0.2.2"), 0);
    ASSERT_EQ(bed.inClient("ip route add default via 192.0.2.1 dev " + link), 0);
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 2, 40s));
    EXPECT_TRUE(echoThroughTunnel(fd, "10.8.0.2", "10.8.0.1", 100));
    for (auto& e : client.events()) EXPECT_FALSE(e.fatal) << e.name;
}

}  // namespace
}  // namespace openvpn
