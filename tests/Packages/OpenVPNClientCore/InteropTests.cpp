// The core against Debian's OpenVPN 2.6 server in network namespaces: the fixed profile reaches
// "CONNECTED" with exactly what the server pushed; a wrong CA or a wrongly named server fails.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "IcmpPackets.h"
#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Testbed.h"

namespace openvpn {
namespace {

using namespace std::chrono_literals;

class RecordingClient : public ClientAPI::OpenVPNClient {
public:
    ~RecordingClient() override {
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }

    Stop stopObject;
    bool stopOnConnected = true;

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<ClientAPI::Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    bool sawEvent(const std::string& name) {
        for (auto& e : events())
            if (e.name == name) return true;
        return false;
    }

    bool tun_builder_new() override { return note("new"); }
    bool tun_builder_set_layer(int layer) override { return note("layer " + std::to_string(layer)); }
    bool tun_builder_set_remote_address(const std::string& a, bool ipv6) override {
        return note("remote " + a + (ipv6 ? " ipv6" : ""));
    }
    bool tun_builder_add_address(const std::string& a, int prefix, const std::string& gw, bool ipv6,
                                 bool net30) override {
        return note("address " + a + "/" + std::to_string(prefix) + " gw " + gw + (ipv6 ? " ipv6" : "") +
                    (net30 ? " net30" : ""));
    }
    bool tun_builder_reroute_gw(bool v4, bool v6, unsigned flags) override {
        return note("reroute ipv4=" + std::to_string(v4) + " ipv6=" + std::to_string(v6) +
                    " flags=" + std::to_string(flags));
    }
    bool tun_builder_add_route(const std::string& a, int prefix, int metric, bool ipv6) override {
        return note("route " + a + "/" + std::to_string(prefix) + " " + std::to_string(metric) + (ipv6 ? " ipv6" : ""));
    }
    bool tun_builder_exclude_route(const std::string& a, int prefix, int, bool) override {
        return note("exclude " + a + "/" + std::to_string(prefix));
    }
    bool tun_builder_set_dns_options(const DnsOptions& dns) override {
        std::string text = "dns";
        for (auto& [priority, server] : dns.servers)
            for (auto& a : server.addresses) text += " " + a.address + ":" + std::to_string(a.port);
        return note(text);
    }
    bool tun_builder_set_mtu(int mtu) override { return note("mtu " + std::to_string(mtu)); }
    bool tun_builder_set_session_name(const std::string& name) override { return note("session " + name); }
    int tun_builder_establish() override {
        note("establish");
        std::lock_guard lock(mutex_);
        if (fds_[0] < 0 && ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_) != 0) return -1;
        return fds_[0];
    }
    bool tun_builder_persist() override {
        note("persist");
        return false;
    }
    void event(const ClientAPI::Event& e) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        }
        if (e.name == "CONNECTED" && stopOnConnected) stopObject.stop();
    }
    void log(const ClientAPI::LogInfo& info) override {
        std::lock_guard lock(mutex_);
        logs_.push_back(info.text);
    }
    Stop* get_async_stop() override { return &stopObject; }

    // Our end of the tunnel descriptor's socket pair (-1 before establish).
    int tunnelPeer() {
        std::lock_guard lock(mutex_);
        return fds_[1];
    }
    bool waitFor(const std::string& name, std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (sawEvent(name)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    bool note(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        return true;
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<ClientAPI::Event> events_;
    std::vector<std::string> logs_;
    int fds_[2] = {-1, -1};
};

ClientAPI::Config engineConfig(const std::string& profile) {
    ClientAPI::Config config;
    config.content = profile;
    config.guiVersion = "Carrack 0.1";
    config.connTimeout = 15;
    config.compressionMode = "no";
    config.tlsVersionMinOverride = "tls_1_2";
    config.tlsCertProfileOverride = "preferred";
    return config;
}

// Runs connect in the client namespace on a thread of its own; stops it if it outlives `limit`.
ClientAPI::Status connectIn(const testing::Testbed& bed, RecordingClient& client, const std::string& profile,
                            std::chrono::seconds limit = 30s) {
    auto eval = client.eval_config(engineConfig(profile));
    if (eval.error) throw std::runtime_error("evaluation failed: " + eval.message);
    std::promise<ClientAPI::Status> done;
    auto result = done.get_future();
    std::thread runner([&] {
        bed.enterClientNamespace();
        done.set_value(client.connect());
    });
    if (result.wait_for(limit) != std::future_status::ready) client.stopObject.stop();
    runner.join();
    return result.get();
}

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::Testbed::available()) GTEST_SKIP() << "needs root and openvpn";
    }
};

TEST_F(Interop, ConnectsWithTheFixedProfileAndBuildsWhatTheServerPushed) {
    testing::Testbed bed;
    RecordingClient client;
    // leading zeros in the server address are decimal
    auto profile = bed.profile();
    auto remote = profile.find("remote 192.0.2.1 ");
    ASSERT_NE(remote, std::string::npos);
    profile.replace(remote, 17, "remote 192.000.002.001 ");
    auto status = connectIn(bed, client, profile);
    EXPECT_FALSE(status.error) << status.status << " " << status.message;
    ASSERT_TRUE(client.sawEvent("CONNECTED"));

    // The server's own record of what it pushed.
    auto log = bed.serverLog();
    auto at = log.find("PUSH_REPLY,");
    ASSERT_NE(at, std::string::npos);
    auto reply = log.substr(at, log.find('\'', at) - at);
    for (const char* pushed : {"ifconfig 10.8.0.2 255.255.255.0", "topology subnet", "route-gateway 10.8.0.1",
                               "ifconfig-ipv6 fd42:8::1000/64 fd42:8::1", "redirect-gateway def1 ipv6",
                               "dhcp-option DNS 10.8.0.1", "tun-mtu 1500"})
        EXPECT_NE(reply.find(pushed), std::string::npos) << pushed << " not in " << reply;

    EXPECT_EQ(client.calls(), (std::vector<std::string>{
                                  "new",
                                  "layer 3",
                                  "remote 192.0.2.1",
                                  "address 10.8.0.2/24 gw 10.8.0.1",
                                  "address fd42:8::1000/64 gw fd42:8::1 ipv6",
                                  "reroute ipv4=1 ipv6=1 flags=1",
                                  "dns 10.8.0.1:0",
                                  "mtu 1500",
                                  "session 192.0.2.1",
                                  "establish",
                                  "persist",
                              }));
    // the server saw a full, truthful peer-info and no warnings about it
    EXPECT_NE(log.find("peer info: IV_PROTO=654"), std::string::npos);
    // (the server logs spaces of peer-info values as underscores)
    EXPECT_NE(log.find("peer info: IV_GUI_VER=Carrack_0.1"), std::string::npos);
    // events in order, ending with DISCONNECTED after the stop
    auto events = client.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "DISCONNECTED");
    for (auto& e : events) EXPECT_FALSE(e.error) << e.name << " " << e.info;
}

void expectCertificateFailure(const testing::Testbed& bed, const std::string& profile) {
    RecordingClient client;
    auto started = std::chrono::steady_clock::now();
    auto status = connectIn(bed, client, profile);
    EXPECT_TRUE(status.error);
    EXPECT_EQ(status.status, "CERT_VERIFY_FAIL");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a refused certificate ends the session at once";
    EXPECT_FALSE(client.sawEvent("CONNECTED"));
    EXPECT_TRUE(client.calls().empty()) << "no tunnel is built";
    bool fatalError = false;
    for (auto& e : client.events())
        if (e.name == "CERT_VERIFY_FAIL" && e.error && e.fatal) fatalError = true;
    EXPECT_TRUE(fatalError);
    bool logged = false;
    for (auto& line : client.logs())
        if (line.find("CERT_VERIFY_FAIL") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(Interop, RefusesAServerOfAnotherCA) {
    testing::Testbed bed;
    expectCertificateFailure(bed, testing::fixedProfileFrom(bed.pki(), "192.0.2.1", "other-ca"));
}

TEST_F(Interop, RefusesAServerCertificateNamedOtherwise) {
    testing::Testbed bed("wrongname-server");
    expectCertificateFailure(bed, bed.profile());
}

// Sends echo requests into the tunnel descriptor until the reply comes back (or `tries` run out).
bool echoThroughTunnel(int fd, const std::string& source, const std::string& destination, std::uint16_t sequence,
                       int tries = 5) {
    for (int attempt = 0; attempt < tries; ++attempt) {
        auto seq = static_cast<std::uint16_t>(sequence + attempt);
        auto request = testing::echoRequest(source, destination, 0x4b56, seq);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            std::vector<std::uint8_t> datagram(65536);
            auto n = ::recv(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
            if (n <= 0) continue;
            datagram.resize(static_cast<std::size_t>(n));
            if (testing::isEchoReply(datagram, destination, 0x4b56, seq)) return true;
        }
    }
    return false;
}

int countEvents(RecordingClient& client, const std::string& name) {
    int n = 0;
    for (auto& e : client.events()) n += e.name == name;
    return n;
}

bool waitForCount(RecordingClient& client, const std::string& name, int count, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (countEvents(client, name) >= count) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The data channel end to end: echo requests written to the tunnel descriptor reach the server's
// tunnel addresses and the replies come back, across pause/resume and a forced reconnect; a
// stop tells the server that the client left.
TEST_F(Interop, CarriesPingsThroughTheTunnelAcrossPauseResumeAndReconnect) {
    testing::Testbed bed;
    RecordingClient client;
    client.stopOnConnected = false;
    auto eval = client.eval_config(engineConfig(bed.profile()));
    ASSERT_FALSE(eval.error) << eval.message;
    std::promise<ClientAPI::Status> done;
    auto result = done.get_future();
    std::thread runner([&] {
        bed.enterClientNamespace();
        done.set_value(client.connect());
    });
    struct Joiner {
        RecordingClient& client;
        std::thread& thread;
        ~Joiner() {
            client.stopObject.stop();
            thread.join();
        }
    } joiner{client, runner};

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
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto status = result.get();
    EXPECT_FALSE(status.error) << status.message;
    EXPECT_EQ(client.events().back().name, "DISCONNECTED");
    // the descriptor was never closed by the core
    EXPECT_GE(::fcntl(client.tunnelPeer(), F_GETFD), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(bed.serverLog().find("exit message received by peer"), std::string::npos)
        << "the server heard the exit notification";
}

bool logged(RecordingClient& client, const std::string& text) {
    for (auto& line : client.logs())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The server renegotiates every few seconds: the session stays up, new keys take over, and
// traffic keeps flowing through each switch.
TEST_F(Interop, FollowsServerRenegotiations) {
    testing::Testbed bed("server", "reneg-sec 4");
    RecordingClient client;
    client.stopOnConnected = false;
    auto eval = client.eval_config(engineConfig(bed.profile()));
    ASSERT_FALSE(eval.error) << eval.message;
    std::thread runner([&] {
        bed.enterClientNamespace();
        client.connect();
    });
    struct Joiner {
        RecordingClient& client;
        std::thread& thread;
        ~Joiner() {
            client.stopObject.stop();
            thread.join();
        }
    } joiner{client, runner};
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

bool waitForLog(RecordingClient& client, const std::string& text, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!logged(client, text) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return logged(client, text);
}

// Pings keep a quiet session alive; a dead link shows as failed sends and, once nothing arrives
// for the pushed ping-restart time, as a reconnect that succeeds when the link returns.
TEST_F(Interop, KeepaliveHoldsAndADeadLinkRestarts) {
    testing::Testbed bed("server", "keepalive 1 3");
    RecordingClient client;
    client.stopOnConnected = false;
    auto config = engineConfig(bed.profile());
    config.connTimeout = 60;
    auto eval = client.eval_config(config);
    ASSERT_FALSE(eval.error) << eval.message;
    std::thread runner([&] {
        bed.enterClientNamespace();
        client.connect();
    });
    struct Joiner {
        RecordingClient& client;
        std::thread& thread;
        ~Joiner() {
            client.stopObject.stop();
            thread.join();
        }
    } joiner{client, runner};
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 1, 20s));
    std::this_thread::sleep_for(5s);  // well past ping-restart 3 with nothing but pings
    EXPECT_EQ(countEvents(client, "RECONNECTING"), 0);

    ASSERT_TRUE(bed.setClientLink(false));
    int fd = client.tunnelPeer();
    auto request = testing::echoRequest("10.8.0.2", "10.8.0.1", 1, 1);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(waitForLog(client, "UDP send exception:", 3s));
    EXPECT_TRUE(waitForCount(client, "RECONNECTING", 1, 8s));
    EXPECT_TRUE(logged(client, "ping-restart"));

    ASSERT_TRUE(bed.setClientLink(true));
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 2, 30s));
    EXPECT_TRUE(echoThroughTunnel(fd, "10.8.0.2", "10.8.0.1", 50));
}

// A server that is slow to answer (its client-connect script takes a while) gets PUSH_REQUEST.
TEST_F(Interop, AsksForTheOptionsWhenTheServerDoesNotPushThem) {
    testing::Testbed bed("server", "script-security 2\nclient-connect \"/bin/sh -c 'sleep 3' sh\"");
    RecordingClient client;
    auto status = connectIn(bed, client, bed.profile());
    EXPECT_FALSE(status.error) << status.message;
    EXPECT_TRUE(client.sawEvent("CONNECTED"));
    EXPECT_NE(bed.serverLog().find("Received control message: 'PUSH_REQUEST'"), std::string::npos);
}

// A server that shuts down tells its clients to restart; the client goes looking for it again.
TEST_F(Interop, ReconnectsWhenTheServerShutsDown) {
    testing::Testbed bed;
    RecordingClient client;
    client.stopOnConnected = false;
    auto eval = client.eval_config(engineConfig(bed.profile()));
    ASSERT_FALSE(eval.error) << eval.message;
    std::thread runner([&] {
        bed.enterClientNamespace();
        client.connect();
    });
    struct Joiner {
        RecordingClient& client;
        std::thread& thread;
        ~Joiner() {
            client.stopObject.stop();
            thread.join();
        }
    } joiner{client, runner};
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 1, 20s));
    ASSERT_TRUE(bed.stopServer());
    EXPECT_TRUE(waitForCount(client, "CLIENT_RESTART", 1, 5s));
    EXPECT_TRUE(waitForCount(client, "RECONNECTING", 1, 5s));
    EXPECT_TRUE(waitForCount(client, "WAIT", 2, 5s)) << "a new attempt starts";
}

}  // namespace
}  // namespace openvpn
