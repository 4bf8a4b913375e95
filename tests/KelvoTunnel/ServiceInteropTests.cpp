// The tunnel service end to end: the real service process in a client network namespace, Debian's
// OpenVPN 2.6 server in another (scripts/ovpn-testbed), credentials from the test CA. Started
// through the socket it connects and carries ping through the kernel's routes and its TUN
// device; stopped or killed, it leaves the namespace's routes and resolv.conf as they were; a
// server that goes away and comes back gives reconnecting, then connected.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/core/Crypto.h"
#include "tests/KelvoTunnel/ServiceProcess.h"
#include "tests/Packages/OpenVPNClientCore/Testbed.h"
#include "tests/Platform/tunnel/service/SocketClient.h"
#include "tests/Platform/tunnel/service/WireConfiguration.h"

namespace kelvo {
namespace {

using openvpn::testing::readFile;
using openvpn::testing::Testbed;
using tunnel::testing::Client;
using tunnel::testing::Json;
namespace fs = std::filesystem;

// Each test gets the namespace testbed and a temporary directory with a group folder and a
// resolv.conf holding one known nameserver. It also gets a snapshot of the client namespace's
// routes taken before the service starts, and a service process running in the testbed.
class ServiceInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Testbed::available()) GTEST_SKIP() << "needs root and Debian's openvpn";
        testbed_ = std::make_unique<Testbed>();
        char templ[] = "/tmp/kelvo-service-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir_ = templ;
        fs::create_directories(dir_ / "group");
        // A fixed resolv.conf lets the tests compare the file byte for byte after a stop, a kill
        // or a failed start.
        std::ofstream(dir_ / "resolv.conf") << "nameserver 192.0.2.53\n";
        // The baseline is taken before the service runs, so any route it leaves behind shows up in
        // a later comparison.
        routesBefore_ = routes();
        service_ = std::make_unique<ServiceProcess>(*testbed_, dir_);
        service_->start();
    }
    void TearDown() override {
        // The service goes before the testbed, whose namespaces it runs in.
        service_.reset();
        testbed_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Every route of the client namespace, both families, every table; without the link-local
    // ones, which the kernel adds by itself whenever the veth's address is ready.
    std::string routes() const {
        auto out = dir_ / "routes.txt";
        // The listing is written to a file in dir_ from inside the client namespace and read back
        // from here; dropping fe80 lines drops the link-local routes the kernel adds by itself.
        testbed_->inClient("sh -c '{ ip -4 route show table all; ip -6 route show table all; } | grep -v fe80:' > " +
                           out.string());
        return readFile(out.string());
    }

    std::string credentials(double expiresAt) const {
        // Wraps a PKI file in its tag and ends the body with a newline if it lacks one: a body "X"
        // becomes "<ca>\nX\n</ca>\n".
        auto block = [&](const char* name, const char* file) {
            auto body = readFile(testbed_->pki() + "/" + file);
            return std::string("<") + name + ">\n" + body + (body.ends_with("\n") ? "" : "\n") + "</" + name + ">\n";
        };
        // Session "S1" and SERVER_IP as the address match what prepare puts in the configuration,
        // so these credentials pass the provider's checks and only expiresAt decides.
        Json credentials = {{"sessionId", "S1"},
                            {"credentialId", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
                            {"expiresAt", expiresAt},
                            {"credentials", block("ca", "ca.crt") + block("cert", "client.crt") +
                                                block("key", "client.key") + block("tls-crypt", "tc.key")},
                            {"address", testbed_->value("SERVER_IP")}};
        return credentials.dump();
    }

    // Saves the configuration the application would write and subscribes; returns its id.
    std::string prepare(Client& client) {
        const auto server = testbed_->value("SERVER_IP");
        // The configuration carries the same address and session id the credentials name.
        Json configuration = tunnel::testing::wireConfiguration(server, {{"address", server}, {"sessionId", "S1"}});
        auto saved = client.request("save", {{"configuration", configuration}});
        // Subscribing makes the service push this client the status events that statusesUntil
        // reads.
        EXPECT_EQ(client.request("subscribe")["result"], Json::object());
        return saved["result"]["configuration"]["id"];
    }
    Json start(Client& client, const std::string& id, double expiresAt) {
        // The credentials travel over the socket as base64 under "data", inside the options key
        // the provider looks for.
        auto data = crypto::base64(asBytes(credentials(expiresAt)));
        return client.request("start",
                              {{"configurationId", id}, {"options", {{"KelvoSessionCredentials", {{"data", data}}}}}});
    }
    // The statuses pushed until `last` arrives (or none comes for the time-out).
    static std::vector<int> statusesUntil(Client& client, int last) {
        // On a time-out the statuses seen so far are returned, so a comparison with the full
        // sequence fails showing what did arrive.
        std::vector<int> seen;
        for (;;) {
            auto event = client.nextEvent();
            if (event.is_null()) return seen;
            seen.push_back(event["status"]);
            if (seen.back() == last) return seen;
        }
    }
    // Wall-clock seconds, because the service checks expiry against real time rather than a manual
    // clock.
    static double now() { return static_cast<double>(std::time(nullptr)); }

    std::unique_ptr<Testbed> testbed_;
    fs::path dir_;
    std::string routesBefore_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceInteropTest, ConnectsCarriesPingAndStopsBackToTheSameRoutes) {
    Client app(service_->socket());
    // Thirty seconds per event leaves room for a real OpenVPN handshake.
    app.setTimeout(30);
    auto id = prepare(app);

    // Expired credentials: the start fails with the sentence the application knows.
    EXPECT_EQ(start(app, id, now() - 5)["result"], Json::object());
    // The expired start is accepted by the socket, then ends with the same 2, 5, 1 sequence
    // RefusedStart expects.
    EXPECT_EQ(statusesUntil(app, 1), (std::vector<int>{2, 5, 1}));
    EXPECT_EQ(app.request("lastError", {{"configurationId", id}})["result"]["error"]["message"],
              "Session expired. Reconnect in Brindle VPN.");
    // A refused start touches no routes.
    EXPECT_EQ(routes(), routesBefore_);

    EXPECT_EQ(start(app, id, now() + 600)["result"], Json::object());
    ASSERT_EQ(statusesUntil(app, 3), (std::vector<int>{2, 3})) << service_->log();
    // The ping goes through the kernel's routes into the TUN device and across the tunnel to the
    // server's tunnel address.
    EXPECT_EQ(testbed_->inClient("ping -c 2 -W 3 " + testbed_->value("TUN_SERVER_IP") + " >/dev/null"), 0);
    EXPECT_NE(routes().find("dev tunbvpn"), std::string::npos);
    // The tunnel's DNS server is written into the namespace's resolv.conf while connected.
    EXPECT_EQ(readFile(service_->resolvConf().string()).find("nameserver 10.8.0.1\n") != std::string::npos, true);
    auto diagnostics = readFile(service_->diagnostics().string());
    EXPECT_NE(diagnostics.find("\"provider_connected\""), std::string::npos);
    EXPECT_NE(diagnostics.find("\"core.CONNECTED fatal=0\""), std::string::npos);

    // Sleep and wake as logind would announce them: the engine pauses and comes back.
    EXPECT_EQ(app.request("sleep")["result"], Json::object());
    EXPECT_EQ(app.request("wake")["result"], Json::object());
    // After wake the engine takes a while to pass traffic again, so up to 20 one-second pings are
    // tried.
    bool back = false;
    for (int i = 0; i < 20 && !back; ++i)
        back = testbed_->inClient("ping -c 1 -W 1 " + testbed_->value("TUN_SERVER_IP") + " >/dev/null") == 0;
    EXPECT_TRUE(back);
    auto afterWake = readFile(service_->diagnostics().string());
    EXPECT_NE(afterWake.find("\"provider_sleep\""), std::string::npos);
    EXPECT_NE(afterWake.find("\"provider_wake\""), std::string::npos);

    EXPECT_EQ(app.request("stop", {{"configurationId", id}})["result"], Json::object());
    auto down = statusesUntil(app, 1);
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(down.back(), 1);
    // After the stop, routes and resolv.conf must match the snapshot and original content exactly.
    EXPECT_EQ(routes(), routesBefore_) << service_->log();
    EXPECT_EQ(readFile(service_->resolvConf().string()), "nameserver 192.0.2.53\n");
    EXPECT_NE(readFile(service_->diagnostics().string()).find("\"provider_stopped\""), std::string::npos);
    EXPECT_TRUE(service_->stop(SIGTERM));
}

// Runs `work` on a thread that lives in the named network namespace.
template <typename Work>
std::thread inNamespace(const std::string& name, Work work) {
    // setns changes the namespace of the calling thread only, so each piece of work runs on its
    // own thread; work learns whether it entered and can give up otherwise.
    return std::thread([name, work]() mutable {
        int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        work(entered);
    });
}

// Each byte depends only on its offset in the stream, so sender and receiver compute the same
// sequence independently and the receiver checks every byte against the value for its offset.
std::uint8_t patternByte(std::size_t i) {
    return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

// Bulk TCP through the tunnel from `sender` to `receiver` (the server namespace listens on its
// tunnel address either way); the number of bytes that arrived intact and in order.
std::size_t bulkTransfer(const Testbed& testbed, bool upload, std::size_t size, int port) {
    // The client waits on this so it connects only after the server listens or has given up.
    std::atomic<bool> listening{false};
    // Only the receiving side writes intact: it counts bytes received and checked in order up to
    // the last chunk that matched.
    std::size_t intact = 0;
    auto stream = [&](int fd, bool send) {
        // Twenty-second socket time-outs make a stalled tunnel end the transfer instead of hanging
        // the test.
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::vector<std::uint8_t> buffer(256 * 1024);
        std::size_t done = 0;
        while (done < size) {
            if (send) {
                // Each chunk, up to 256 KiB, is filled for its absolute offsets; a partial send
                // advances done only by what was sent, and the next chunk is refilled from there.
                std::size_t n = std::min(buffer.size(), size - done);
                for (std::size_t i = 0; i < n; ++i) buffer[i] = patternByte(done + i);
                ssize_t sent = ::send(fd, buffer.data(), n, MSG_NOSIGNAL);
                if (sent <= 0) return;
                done += static_cast<std::size_t>(sent);
            } else {
                ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (got <= 0) break;
                for (ssize_t i = 0; i < got; ++i)
                    if (buffer[std::size_t(i)] != patternByte(done + std::size_t(i))) return;
                done += static_cast<std::size_t>(got);
                intact = done;
            }
        }
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, testbed.value("TUN_SERVER_IP").c_str(), &address.sin_addr);
    // The server listens on its tunnel address in the server namespace. If socket, bind or listen
    // fails it still sets listening, so the client does not spin forever; its connect then fails
    // and the count stays 0.
    auto server = inNamespace(testbed.value("NS_SERVER"), [&](bool entered) {
        int listener = entered ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        int one = 1;
        if (listener >= 0) setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0) {
            listening = true;
            if (listener >= 0) ::close(listener);
            return;
        }
        listening = true;
        timeval limit{20, 0};
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The receive time-out set on the listener also bounds the wait for the client to connect.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (fd < 0) return;
        // The server sends on a download and receives on an upload.
        stream(fd, !upload);
        ::close(fd);
    });
    while (!listening) std::this_thread::yield();
    auto client = inNamespace(testbed.value("NS_CLIENT"), [&](bool entered) {
        int fd = entered ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        if (fd < 0) return;
        // After sending, shutting down the write side lets the receiver's recv return 0 and its
        // loop end.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            stream(fd, upload);
            ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
    });
    // Both threads are joined before intact is read, since either one may have written it.
    client.join();
    server.join();
    return intact;
}

TEST_F(ServiceInteropTest, CarriesBulkTcpBothWaysIntact) {
    // Bulk TCP makes the kernel hand the TUN device large segments to cut and the tunnel
    // deliver runs of segments it may join: every byte must still arrive once and in order.
    Client app(service_->socket());
    app.setTimeout(30);
    auto id = prepare(app);
    EXPECT_EQ(start(app, id, now() + 600)["result"], Json::object());
    ASSERT_EQ(statusesUntil(app, 3), (std::vector<int>{2, 3})) << service_->log();
    // 8 << 20 is 8,388,608 bytes each way; separate ports keep the second listener apart from the
    // first transfer's socket.
    const std::size_t size = 8 << 20;
    EXPECT_EQ(bulkTransfer(*testbed_, true, size, 5301), size) << "upload";
    EXPECT_EQ(bulkTransfer(*testbed_, false, size, 5302), size) << "download";
    EXPECT_EQ(app.request("stop", {{"configurationId", id}})["result"], Json::object());
    statusesUntil(app, 1);
    EXPECT_TRUE(service_->stop(SIGTERM));
}

TEST_F(ServiceInteropTest, AKilledServiceLeavesNothingAfterItsNextStartButWhatChangedSince) {
    struct Case {
        const char* what;
        const char* rewrite;  // what another program writes to resolv.conf while the service is down
        const char* after;    // resolv.conf after the next start
    };
    const Case cases[] = {
        {"nothing changed", nullptr, "nameserver 192.0.2.53\n"},
        {"another network's DNS", "nameserver 198.51.100.53\n", "nameserver 198.51.100.53\n"},
    };
    // Configurations persist across restarts, so the expected count grows with each case: 1 after
    // the first, 2 after the second.
    std::size_t configurations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts from the same resolv.conf, whatever the previous round left in it.
        std::ofstream(service_->resolvConf()) << "nameserver 192.0.2.53\n";
        {
            // The client is closed at the end of this scope, before the kill.
            Client app(service_->socket());
            app.setTimeout(30);
            auto id = prepare(app);
            ++configurations;
            start(app, id, now() + 600);
            ASSERT_EQ(statusesUntil(app, 3), (std::vector<int>{2, 3})) << service_->log();
        }
        // SIGKILL gives the service no chance to clean up, leaving its host route and resolv.conf
        // as they were while connected.
        service_->stop(SIGKILL);
        // The TUN device went with the process; the host route and resolv.conf did not.
        EXPECT_NE(routes(), routesBefore_);
        EXPECT_NE(readFile(service_->resolvConf().string()), "nameserver 192.0.2.53\n");
        // Stands in for another program writing the file while the service is down.
        if (c.rewrite) std::ofstream(service_->resolvConf()) << c.rewrite;

        // On the next start the service takes down what it left behind; it puts back resolv.conf
        // only if the file is still what the service wrote, and otherwise leaves the other
        // program's content and logs why.
        service_->start();
        EXPECT_EQ(routes(), routesBefore_);
        EXPECT_EQ(readFile(service_->resolvConf().string()), c.after);
        if (c.rewrite) {
            EXPECT_NE(service_->log().find("was changed since the tunnel service wrote it; leaving it as it is"),
                      std::string::npos)
                << service_->log();
        }
        // The stored configurations outlived the crash.
        Client again(service_->socket());
        EXPECT_EQ(again.request("loadAll")["result"]["configurations"].size(), configurations);
    }
}

TEST_F(ServiceInteropTest, AServerThatGoesAwayAndReturnsGivesReconnectingThenConnected) {
    Client app(service_->socket());
    app.setTimeout(60);
    auto id = prepare(app);
    start(app, id, now() + 600);
    ASSERT_EQ(statusesUntil(app, 3), (std::vector<int>{2, 3})) << service_->log();

    // Stopping the server makes the next pushed status 4.
    ASSERT_TRUE(testbed_->stopServer());
    auto event = app.nextEvent();
    ASSERT_FALSE(event.is_null());
    EXPECT_EQ(event["status"], 4);

    // The same server again, with the same configuration and keys.
    auto workdir = fs::path(testbed_->value("PROFILE")).parent_path();
    // Starts the server again inside the server namespace from the same server.conf as a daemon,
    // with stdin from /dev/null so it keeps nothing of the test's input open.
    ASSERT_EQ(std::system(("ip netns exec " + testbed_->value("NS_SERVER") + " openvpn --config " +
                           (workdir / "server.conf").string() + " --daemon kelvo-test-server </dev/null")
                              .c_str()),
              0);
    // The client comes back to 3 by itself, without a new start request.
    auto seen = statusesUntil(app, 3);
    ASSERT_FALSE(seen.empty()) << service_->log();
    EXPECT_EQ(seen.back(), 3);
    EXPECT_EQ(testbed_->inClient("ping -c 1 -W 3 " + testbed_->value("TUN_SERVER_IP") + " >/dev/null"), 0);

    // Stopping the service with the tunnel up takes the tunnel down with it.
    EXPECT_TRUE(service_->stop(SIGTERM));
    // A SIGTERM with the tunnel up restores the routes and resolv.conf just as a stop request
    // does.
    EXPECT_EQ(routes(), routesBefore_);
    EXPECT_EQ(readFile(service_->resolvConf().string()), "nameserver 192.0.2.53\n");
}

// A small file system of its own in place of a directory, unmounted when the object goes.
class SmallFileSystem {
public:
    // Mounts a tmpfs of the given size over the directory; if the mount fails, mounted_ stays
    // false and the destructor unmounts nothing.
    SmallFileSystem(const fs::path& where, const char* size) : where_(where) {
        fs::create_directories(where_);
        mounted_ =
            std::system(
                ("mount -t tmpfs -o size=" + std::string(size) + ",mode=0755 kelvo-test " + where_.string()).c_str()) ==
            0;
    }
    ~SmallFileSystem() {
        // A lazy unmount detaches even while something still has files open there.
        if (mounted_ && std::system(("umount -l " + where_.string()).c_str()) != 0) ADD_FAILURE() << "umount";
    }
    bool mounted() const { return mounted_; }
    // Writes a file until the file system is full.
    void fill() const {
        const int fd = ::open((where_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        // Writes 4 KiB blocks until write stops returning a positive count, which on a full tmpfs
        // is the no-space error.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    void makeRoom() const { fs::remove(where_ / "filler"); }

private:
    fs::path where_;
    bool mounted_ = false;
};

TEST_F(ServiceInteropTest, AFullDiskFailsTheStartNamingTheCauseAndChangesNothing) {
    // The service is stopped before the mount so that, once restarted, it writes its state into
    // the small file system rather than the directory underneath.
    service_->stop(SIGTERM);
    SmallFileSystem state(service_->stateDirectory(), "256k");
    ASSERT_TRUE(state.mounted());
    service_->start();
    Client app(service_->socket());
    app.setTimeout(30);
    // The configuration is saved while there is still room; only the start meets the full disk.
    auto id = prepare(app);

    state.fill();
    EXPECT_EQ(start(app, id, now() + 600)["result"], Json::object());
    auto seen = statusesUntil(app, 1);
    ASSERT_FALSE(seen.empty()) << service_->log();
    EXPECT_EQ(seen.back(), 1);
    // The start never reached 3.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 3), 0);
    auto error = app.request("lastError", {{"configurationId", id}})["result"]["error"];
    EXPECT_EQ(error, (Json{{"domain", "BrindleVPNService"},
                           {"code", 12},
                           {"message", "The service has no space left to write its state."}}))
        << service_->log();
    // The log carries the operating system's own error text as well as the service's sentence.
    EXPECT_NE(service_->log().find("No space left on device"), std::string::npos) << service_->log();
    EXPECT_EQ(routes(), routesBefore_);
    EXPECT_EQ(readFile(service_->resolvConf().string()), "nameserver 192.0.2.53\n");

    // With room again the same start goes through.
    state.makeRoom();
    // Once the filler is removed the same configuration and credentials connect.
    EXPECT_EQ(start(app, id, now() + 600)["result"], Json::object());
    EXPECT_EQ(statusesUntil(app, 3), (std::vector<int>{2, 3})) << service_->log();
    EXPECT_TRUE(service_->stop(SIGTERM));
    EXPECT_EQ(routes(), routesBefore_);
}

TEST(TunnelServicePrivileges, WithoutThemTheServiceSaysSoAndDoesNotStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop its privileges";
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    pid_t pid = ::fork();
    // The child's stderr goes into the pipe. Groups, then gid, then uid are dropped in that order
    // because once the uid is no longer root the other two calls would fail.
    if (pid == 0) {
        ::dup2(output[1], 2);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        // The path of the service binary comes from the build as KELVO_TUNNEL_BINARY.
        std::string binary = KELVO_TUNNEL_BINARY;
        char* argv[] = {binary.data(), const_cast<char*>("--socket"), const_cast<char*>("/tmp/kelvo-unprivileged.sock"),
                        nullptr};
        ::execv(binary.c_str(), argv);
        ::_exit(127);
    }
    ::close(output[1]);
    std::string message;
    char buffer[512];
    // The parent closed its copy of the write end, so read returns 0 once the child exits and its
    // copy closes.
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    ::close(output[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 77);
    EXPECT_NE(message.find("CAP_NET_ADMIN"), std::string::npos) << message;
    // The service exits before it creates its socket.
    EXPECT_FALSE(fs::exists("/tmp/kelvo-unprivileged.sock"));
}

}  // namespace
}  // namespace kelvo
