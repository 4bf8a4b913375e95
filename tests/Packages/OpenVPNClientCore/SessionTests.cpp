// A session against a silent peer on 127.0.0.1: the first packet on the wire, its resends, the
// connection time-out, and the stop object.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Packages/OpenVPNClientCore/TlsCrypt.h"
#include "TestPki.h"

namespace openvpn {
namespace {

using namespace std::chrono_literals;

class EventClient : public ClientAPI::OpenVPNClient {
public:
    Stop stopObject;
    bool pauseOnTimeout = false;

    std::vector<ClientAPI::Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void event(const ClientAPI::Event& e) override {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
    }
    void log(const ClientAPI::LogInfo&) override {}
    bool pause_on_connection_timeout() override { return pauseOnTimeout; }
    Stop* get_async_stop() override { return &stopObject; }

private:
    std::mutex mutex_;
    std::vector<ClientAPI::Event> events_;
};

// A UDP socket on 127.0.0.1 that never answers.
class SilentPeer {
public:
    SilentPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentPeer() { ::close(fd_); }
    int port() const { return port_; }
    std::optional<Bytes> receive(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        Bytes data(2048);
        auto n = ::recv(fd_, data.data(), data.size(), 0);
        if (n < 0) return std::nullopt;
        data.resize(static_cast<std::size_t>(n));
        return data;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class Session : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = testing::testPki("ec"); }

    ClientAPI::Config config(int port, int timeout) {
        auto profile = testing::fixedProfileFrom(pki_, "127.000.000.001");
        profile.replace(profile.find(" 1194\n"), 6, " " + std::to_string(port) + "\n");
        ClientAPI::Config c;
        c.content = profile;
        c.connTimeout = timeout;
        return c;
    }
    static std::string pki_;
};
std::string Session::pki_;

TEST_F(Session, SendsTheHardResetAndResendsItUntilTheConnectionTimesOut) {
    SilentPeer peer;
    EventClient client;
    ASSERT_FALSE(client.eval_config(config(peer.port(), 3)).error);
    auto started = std::chrono::steady_clock::now();
    std::thread runner([&] { client.connect(); });

    // The server's view: unwrap with the server's half of the static key.
    auto key = parseStaticKey(testing::readFile(pki_ + "/tc.key"));
    ASSERT_TRUE(key);
    TlsCrypt server(*key, false);
    std::vector<ControlPacket> resets;
    std::vector<std::chrono::milliseconds> at;
    while (std::chrono::steady_clock::now() - started < 3500ms) {
        auto datagram = peer.receive(100ms);
        if (!datagram) continue;
        EXPECT_EQ(datagram->size(), 54u);  // header 17, tag 32, no acks, message id
        auto packet = server.unwrap(*datagram);
        ASSERT_TRUE(packet) << "every resend carries a new tls-crypt packet id";
        resets.push_back(*packet);
        at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    }
    runner.join();
    ASSERT_EQ(resets.size(), 2u);  // at once, then after 2 s; the 3 s time-out ends it before 6 s
    for (auto& p : resets) {
        EXPECT_EQ(p.opcode, ControlHardResetClientV2);
        EXPECT_EQ(p.keyId, 0);
        EXPECT_TRUE(p.acks.empty());
        EXPECT_EQ(p.messageId, 0u);
        EXPECT_TRUE(p.payload.empty());
        EXPECT_EQ(p.sessionId, resets[0].sessionId);
    }
    EXPECT_GE(at[1] - at[0], 1800ms);

    auto events = client.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().name, "WAIT");
    EXPECT_EQ(events[events.size() - 2].name, "CONNECTION_TIMEOUT");
    EXPECT_TRUE(events[events.size() - 2].fatal);
    EXPECT_EQ(events.back().name, "DISCONNECTED");
}

TEST_F(Session, ConnectionTimeoutPausesWhenTheClientAsks) {
    SilentPeer peer;
    EventClient client;
    client.pauseOnTimeout = true;
    ASSERT_FALSE(client.eval_config(config(peer.port(), 1)).error);
    ClientAPI::Status status;
    std::thread runner([&] { status = client.connect(); });
    auto until = std::chrono::steady_clock::now() + 5s;
    auto paused = [&] {
        for (auto& e : client.events())
            if (e.name == "PAUSE") return true;
        return false;
    };
    while (!paused() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(paused());
    client.stopObject.stop();
    runner.join();
    EXPECT_FALSE(status.error);
    EXPECT_EQ(client.events().back().name, "DISCONNECTED");
}

TEST_F(Session, AStopBeforeConnectEndsItAtOnce) {
    SilentPeer peer;
    EventClient client;
    ASSERT_FALSE(client.eval_config(config(peer.port(), 10)).error);
    client.stopObject.stop();
    auto started = std::chrono::steady_clock::now();
    auto status = client.connect();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(status.error);
    EXPECT_EQ(client.events().back().name, "DISCONNECTED");
    // controls without a running connect do nothing
    client.pause("x");
    client.resume();
    client.reconnect(0);
}

}  // namespace
}  // namespace openvpn
