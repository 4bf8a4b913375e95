// Shared pieces of the interop tests: a client that records what the core does, the engine's
// configuration, and helpers that run a session in the test bed's client namespace.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "IcmpPackets.h"
#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Testbed.h"

namespace openvpn::testing {

using namespace std::chrono_literals;

// Stands in for the platform side of the core: each tunnel builder call is recorded as a text
// line, and events, log lines and calling threads are recorded too, all under one mutex. The
// accessors return copies, so a test can poll them while connect runs on another thread. Establish
// hands out one end of a datagram socket pair in place of a tunnel device, and the test reads and
// writes the other end.
class RecordingClient : public ClientAPI::OpenVPNClient {
public:
    // Both ends are closed here, including the one handed to the core, which the tests expect the
    // core never to close.
    ~RecordingClient() override {
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }

    Stop stopObject;
    // When set, the first CONNECTED stops the session, so a blocking connect returns right after
    // connecting.
    bool stopOnConnected = true;
    bool pauseOnTimeout = false;             // what pause_on_connection_timeout answers
    std::shared_ptr<asio::io_context> loop;  // what session_event_loop gives
    std::function<void()> beforeEstablish;   // runs inside establish (it may wait there)

    // The threads the tunnel builder's calls and the events arrived on.
    std::set<std::thread::id> builderThreads() {
        std::lock_guard lock(mutex_);
        return builderThreads_;
    }
    std::set<std::thread::id> eventThreads() {
        std::lock_guard lock(mutex_);
        return eventThreads_;
    }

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

    // Every builder call succeeds; calls_ keeps the exact order in which the core made them, and
    // tests compare that order.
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
    // beforeEstablish runs outside the mutex, so it may block without stalling recording on other
    // threads. The socket pair is created only once, so every later establish (after a reconnect
    // or resume) returns the same descriptor and tests can keep one fd. It returns -1 if
    // socketpair fails.
    int tun_builder_establish() override {
        note("establish");
        if (beforeEstablish) beforeEstablish();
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
            eventThreads_.insert(std::this_thread::get_id());
        }
        // The stop runs after the lock is released.
        if (e.name == "CONNECTED" && stopOnConnected) stopObject.stop();
    }
    void log(const ClientAPI::LogInfo& info) override {
        std::lock_guard lock(mutex_);
        logs_.push_back(info.text);
    }
    Stop* get_async_stop() override { return &stopObject; }
    bool pause_on_connection_timeout() override { return pauseOnTimeout; }
    std::shared_ptr<asio::io_context> session_event_loop() override { return loop; }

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
    // Always returns true, so each recorded builder call reports success to the core.
    bool note(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        builderThreads_.insert(std::this_thread::get_id());
        return true;
    }
    std::mutex mutex_;
    std::set<std::thread::id> builderThreads_;
    std::set<std::thread::id> eventThreads_;
    std::vector<std::string> calls_;
    std::vector<ClientAPI::Event> events_;
    std::vector<std::string> logs_;
    int fds_[2] = {-1, -1};
};

// Tests override connTimeout where they need a longer or shorter time-out than 15.
inline ClientAPI::Config engineConfig(const std::string& profile) {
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
inline ClientAPI::Status connectIn(const Testbed& bed, RecordingClient& client, const std::string& profile,
                                   std::chrono::seconds limit = 30s) {
    auto eval = client.eval_config(engineConfig(profile));
    // This throws instead of asserting because gtest's ASSERT macros work only in functions that
    // return void.
    if (eval.error) throw std::runtime_error("evaluation failed: " + eval.message);
    std::promise<ClientAPI::Status> done;
    auto result = done.get_future();
    // The namespace switch happens on the runner thread, which then blocks in connect.
    std::thread runner([&] {
        bed.enterClientNamespace();
        done.set_value(client.connect());
    });
    // After a time-out the stop is sent and join then waits for connect to return; if connect
    // never returns, this blocks.
    if (result.wait_for(limit) != std::future_status::ready) client.stopObject.stop();
    runner.join();
    return result.get();
}

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Testbed::available()) GTEST_SKIP() << "needs root and openvpn";
    }
};

// Sends echo requests into the tunnel descriptor until the reply comes back (or `tries` run out).
inline bool echoThroughTunnel(int fd, const std::string& source, const std::string& destination, std::uint16_t sequence,
                              int tries = 5) {
    // Each attempt sends a new sequence number (for example 100 through 104 for sequence 100 and
    // five tries), so a late reply to an earlier attempt is not taken for the current one. The id
    // is fixed at 0x4b56.
    for (int attempt = 0; attempt < tries; ++attempt) {
        auto seq = static_cast<std::uint16_t>(sequence + attempt);
        auto request = echoRequest(source, destination, 0x4b56, seq);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            // The 200 ms poll lets the 2-second deadline be checked; any datagram that is not the
            // matching reply is read and dropped.
            if (::poll(&p, 1, 200) <= 0) continue;
            std::vector<std::uint8_t> datagram(65536);
            auto n = ::recv(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
            if (n <= 0) continue;
            datagram.resize(static_cast<std::size_t>(n));
            if (isEchoReply(datagram, destination, 0x4b56, seq)) return true;
        }
    }
    return false;
}

inline int countEvents(RecordingClient& client, const std::string& name) {
    int n = 0;
    // The bool comparison adds 0 or 1.
    for (auto& e : client.events()) n += e.name == name;
    return n;
}

inline bool waitForCount(RecordingClient& client, const std::string& name, int count, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // The test uses >= because counts only grow while a session runs.
        if (countEvents(client, name) >= count) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

inline bool logged(RecordingClient& client, const std::string& text) {
    for (auto& line : client.logs())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

inline bool waitForLog(RecordingClient& client, const std::string& text, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!logged(client, text) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    // The final check counts a line that arrives just at the deadline.
    return logged(client, text);
}

// A session running in the client namespace on a thread of its own; stopped and joined when
// the object ends.
class RunningSession {
public:
    // The shared_future lets result() be called more than once, since get() on a shared_future
    // does not consume it.
    RunningSession(const Testbed& bed, RecordingClient& client) : client_(client) {
        future_ = status_.get_future().share();
        thread_ = std::thread([this, &bed] {
            bed.enterClientNamespace();
            status_.set_value(client_.connect());
        });
    }
    ~RunningSession() {
        // The stop comes before the join, so a test that ends early (a failed ASSERT, for example)
        // still ends connect instead of hanging in join.
        client_.stopObject.stop();
        thread_.join();
    }
    // Tests compare this with the threads that builder calls arrived on.
    std::thread::id threadId() const { return thread_.get_id(); }
    // Waits for connect to return (after a stop, say); may be asked again.
    std::optional<ClientAPI::Status> result(std::chrono::seconds limit) {
        if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return future_.get();
    }

private:
    RecordingClient& client_;
    std::promise<ClientAPI::Status> status_;
    std::shared_future<ClientAPI::Status> future_;
    std::thread thread_;
};

}  // namespace openvpn::testing
