// A session against a silent peer on 127.0.0.1: the first packet on the wire, its resends, the
// connection time-out, and the stop object.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Packages/OpenVPNClientCore/TlsCrypt.h"
#include "SharedLoop.h"
#include "TestPki.h"

namespace openvpn {
namespace {

using namespace std::chrono_literals;

class EventClient : public ClientAPI::OpenVPNClient {
public:
    Stop stopObject;
    bool pauseOnTimeout = false;
    std::shared_ptr<asio::io_context> loop;                // what session_event_loop gives
    std::function<void(const ClientAPI::Event&)> onEvent;  // called after the event is recorded

    std::set<std::thread::id> eventThreads() {
        std::lock_guard lock(mutex_);
        return eventThreads_;
    }

    std::vector<ClientAPI::Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    void event(const ClientAPI::Event& e) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            eventThreads_.insert(std::this_thread::get_id());
        }
        if (onEvent) onEvent(e);
    }
    void log(const ClientAPI::LogInfo& info) override {
        std::lock_guard lock(mutex_);
        logs_.push_back(info.text);
    }
    bool pause_on_connection_timeout() override { return pauseOnTimeout; }
    Stop* get_async_stop() override { return &stopObject; }
    std::shared_ptr<asio::io_context> session_event_loop() override { return loop; }

private:
    std::mutex mutex_;
    std::set<std::thread::id> eventThreads_;
    std::vector<ClientAPI::Event> events_;
    std::vector<std::string> logs_;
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
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        data.resize(static_cast<std::size_t>(n));
        client_ = from;
        return data;
    }
    // Sends to whoever sent the last datagram received.
    void send(ByteView datagram) {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
    }

private:
    int fd_ = -1;
    int port_ = 0;
    sockaddr_in client_{};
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

// What anyone on the path can send, and a replay of an authentic packet: each is dropped with a
// note in the log, and the session carries on with the handshake as if nothing had come.
TEST_F(Session, DropsJunkAndReplaysAndCarriesOn) {
    SilentPeer peer;
    EventClient client;
    ASSERT_FALSE(client.eval_config(config(peer.port(), 10)).error);
    std::thread runner([&] { client.connect(); });

    auto key = parseStaticKey(testing::readFile(pki_ + "/tc.key"));
    ASSERT_TRUE(key);
    TlsCrypt server(*key, false);
    auto reset = peer.receive(2000ms);
    ASSERT_TRUE(reset);
    auto clientReset = server.unwrap(*reset);
    ASSERT_TRUE(clientReset);

    Bytes forged = *reset;
    forged[0] = opcodeByte(ControlHardResetServerV2, 0);
    forged[30] ^= 1;
    const Bytes junk[] = {
        {},                                                  // empty datagram
        {opcodeByte(DataV2, 0)},                             // a data opcode alone
        {opcodeByte(DataV2, 0), 0, 0, 0, 0, 0, 0, 1},        // data packet cut short
        Bytes(100, opcodeByte(DataV1, 3)),                   // data packet of no key
        {opcodeByte(ControlHardResetServerV2, 0), 1, 2, 3},  // control packet cut short
        Bytes(60, 0xff),                                     // unknown opcode
        forged,                                              // flipped bit in the tag
        Bytes(1500, opcodeByte(ControlV1, 0)),               // large and unauthenticated
    };
    for (const auto& datagram : junk) peer.send(datagram);

    // The server's answer, authentic, then the same datagram again.
    ControlPacket answer;
    answer.opcode = ControlHardResetServerV2;
    answer.sessionId = {1, 2, 3, 4, 5, 6, 7, 8};
    answer.acks = {0};
    answer.remoteSessionId = clientReset->sessionId;
    answer.messageId = 0;
    auto wire = server.wrap(answer);
    peer.send(wire);
    peer.send(wire);

    // The handshake goes on: the client's TLS hello arrives.
    std::optional<ControlPacket> hello;
    auto until = std::chrono::steady_clock::now() + 3s;
    while (!hello && std::chrono::steady_clock::now() < until) {
        auto datagram = peer.receive(100ms);
        if (!datagram) continue;
        auto packet = server.unwrap(*datagram);
        if (packet && packet->opcode == ControlV1) hello = packet;
    }
    client.stopObject.stop();
    runner.join();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->messageId, 1u);
    EXPECT_EQ(hello->acks, (std::vector<std::uint32_t>{0}));

    int connecting = 0;
    for (auto& e : client.events()) {
        connecting += e.name == "CONNECTING";
        EXPECT_FALSE(e.error) << e.name << " " << e.info;
    }
    EXPECT_EQ(connecting, 1) << "the replayed answer changed nothing";
    int dropNotes = 0;
    for (auto& line : client.logs()) dropNotes += line.starts_with("dropped ");
    EXPECT_GE(dropNotes, 1);
    EXPECT_LE(dropNotes, 2) << "a burst of drops is noted once per hundred";
    EXPECT_EQ(client.events().back().name, "DISCONNECTED");
}

// With no descriptor left the session cannot even make its event loop: connect reports an
// error instead of letting the exception out.
TEST_F(Session, ConnectReportsASessionThatCannotStart) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors (a pipe to probe memory) and misreport without.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    SilentPeer peer;
    EventClient client;
    ASSERT_FALSE(client.eval_config(config(peer.port(), 10)).error);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int next = ::dup(0);  // the lowest free descriptor: every one below it is taken
    ASSERT_GE(next, 0);
    ::close(next);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    ClientAPI::Status status;
    bool escaped = false;
    try {
        status = client.connect();
    } catch (...) {
        escaped = true;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(escaped);
    EXPECT_TRUE(status.error);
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

// On a loop its host runs, a session's events arrive on the loop's thread, and controls from
// other threads that race the session's end find it gone: the loop runs on for the host after
// connect returns, and nothing the session left queued there touches it. Each round also sends
// controls at the last moment they reach the session (its final event), while the loop is held
// until connect has returned, so they run only once the session is gone.
TEST_F(Session, OnASharedLoopControlsRacingTheEndFindTheSessionGone) {
    SilentPeer peer;
    testing::SharedLoop loop;
    for (int round = 0; round < 20; ++round) {
        EventClient client;
        client.loop = loop.context();
        std::promise<void> returned;
        auto connectReturned = returned.get_future().share();
        client.onEvent = [&](const ClientAPI::Event& e) {
            if (e.name != "DISCONNECTED") return;
            asio::post(*loop.context(), [connectReturned] { connectReturned.wait(); });
            client.pause("late");
            client.resume();
            client.reconnect(0);
        };
        ASSERT_FALSE(client.eval_config(config(peer.port(), 10)).error);
        std::atomic<bool> racing{true};
        std::thread racer([&] {
            while (racing) {
                client.pause("sleep");
                client.resume();
                client.reconnect(0);
                // Paced below what the loop can serve, so the stop is not queued behind a
                // growing backlog.
                std::this_thread::sleep_for(50us);
            }
        });
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + round));
            client.stopObject.stop();
        });
        auto status = client.connect();
        returned.set_value();
        stopper.join();
        std::this_thread::sleep_for(2ms);
        racing = false;
        racer.join();

        EXPECT_FALSE(status.error) << status.message;
        auto events = client.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "DISCONNECTED");
        EXPECT_EQ(client.eventThreads(), std::set<std::thread::id>{loop.threadId()});
        EXPECT_TRUE(loop.answersWithin(1s)) << "round " << round;
    }
}

}  // namespace
}  // namespace openvpn
