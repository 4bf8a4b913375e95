// The tunnel service end to end: the real service process in a client network namespace, Debian's
// OpenVPN 2.6 server in another (scripts/ovpn-testbed), credentials from the test CA. Started
// through the socket it connects and carries ping through the kernel's routes and its TUN
// device; stopped or killed, it leaves the namespace's routes and resolv.conf as they were; a
// server that goes away and comes back gives reconnecting, then connected.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/core/Crypto.h"
#include "tests/KelvoTunnel/ServiceProcess.h"
#include "tests/Packages/OpenVPNClientCore/Testbed.h"
#include "tests/Platform/tunnel/service/SocketClient.h"

namespace kelvo {
namespace {

using openvpn::testing::readFile;
using openvpn::testing::Testbed;
using tunnel::testing::Client;
using tunnel::testing::Json;
namespace fs = std::filesystem;

class ServiceInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Testbed::available()) GTEST_SKIP() << "needs root and Debian's openvpn";
        testbed_ = std::make_unique<Testbed>();
        char templ[] = "/tmp/kelvo-service-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir_ = templ;
        fs::create_directories(dir_ / "group");
        std::ofstream(dir_ / "resolv.conf") << "nameserver 192.0.2.53\n";
        routesBefore_ = routes();
        service_ = std::make_unique<ServiceProcess>(*testbed_, dir_);
        service_->start();
    }
    void TearDown() override {
        service_.reset();
        testbed_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Every route of the client namespace, both families, every table; without the link-local
    // ones, which the kernel adds by itself whenever the veth's address is ready.
    std::string routes() const {
        auto out = dir_ / "routes.txt";
        testbed_->inClient("sh -c '{ ip -4 route show table all; ip -6 route show table all; } | grep -v fe80:' > " +
                           out.string());
        return readFile(out.string());
    }

    std::string credentials(double expiresAt) const {
        auto block = [&](const char* name, const char* file) {
            auto body = readFile(testbed_->pki() + "/" + file);
            return std::string("<") + name + ">\n" + body + (body.ends_with("\n") ? "" : "\n") + "</" + name + ">\n";
        };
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
        Json configuration = {
            {"localizedDescription", "Brindle VPN · Oregon"},
            {"isEnabled", true},
            {"isOnDemandEnabled", false},
            {"protocolConfiguration",
             {{"providerBundleIdentifier", "org.brindlevpn.BrindleVPN.tunnel"},
              {"serverAddress", testbed_->value("SERVER_IP")},
              {"disconnectOnSleep", false},
              {"includeAllNetworks", false},
              {"enforceRoutes", false},
              {"excludeLocalNetworks", false},
              {"providerConfiguration", {{"address", testbed_->value("SERVER_IP")}, {"sessionId", "S1"}}}}}};
        auto saved = client.request("save", {{"configuration", configuration}});
        EXPECT_EQ(client.request("subscribe")["result"], Json::object());
        return saved["result"]["configuration"]["id"];
    }
    Json start(Client& client, const std::string& id, double expiresAt) {
        auto data = crypto::base64(asBytes(credentials(expiresAt)));
        return client.request("start",
                              {{"configurationId", id}, {"options", {{"KelvoSessionCredentials", {{"data", data}}}}}});
    }
    // The statuses pushed until `last` arrives (or none comes for the time-out).
    static std::vector<int> statusesUntil(Client& client, int last) {
        std::vector<int> seen;
        for (;;) {
            auto event = client.nextEvent();
            if (event.is_null()) return seen;
            seen.push_back(event["status"]);
            if (seen.back() == last) return seen;
        }
    }
    static double now() { return static_cast<double>(std::time(nullptr)); }

    std::unique_ptr<Testbed> testbed_;
    fs::path dir_;
    std::string routesBefore_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceInteropTest, ConnectsCarriesPingAndStopsBackToTheSameRoutes) {
    Client app(service_->socket());
    app.setTimeout(30);
    auto id = prepare(app);

    // Expired credentials: the start fails with the sentence the application knows.
    EXPECT_EQ(start(app, id, now() - 5)["result"], Json::object());
    EXPECT_EQ(statusesUntil(app, 1), (std::vector<int>{2, 5, 1}));
    EXPECT_EQ(app.request("lastError", {{"configurationId", id}})["result"]["error"]["message"],
              "Session expired. Reconnect in Brindle VPN.");
    EXPECT_EQ(routes(), routesBefore_);

    EXPECT_EQ(start(app, id, now() + 600)["result"], Json::object());
    ASSERT_EQ(statusesUntil(app, 3), (std::vector<int>{2, 3})) << service_->log();
    EXPECT_EQ(testbed_->inClient("ping -c 2 -W 3 " + testbed_->value("TUN_SERVER_IP") + " >/dev/null"), 0);
    EXPECT_NE(routes().find("dev tunbvpn"), std::string::npos);
    EXPECT_EQ(readFile(service_->resolvConf().string()).find("nameserver 10.8.0.1\n") != std::string::npos, true);
    auto diagnostics = readFile(service_->diagnostics().string());
    EXPECT_NE(diagnostics.find("\"provider_connected\""), std::string::npos);
    EXPECT_NE(diagnostics.find("\"core.CONNECTED fatal=0\""), std::string::npos);

    // Sleep and wake as logind would announce them: the engine pauses and comes back.
    EXPECT_EQ(app.request("sleep")["result"], Json::object());
    EXPECT_EQ(app.request("wake")["result"], Json::object());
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
    EXPECT_EQ(routes(), routesBefore_) << service_->log();
    EXPECT_EQ(readFile(service_->resolvConf().string()), "nameserver 192.0.2.53\n");
    EXPECT_NE(readFile(service_->diagnostics().string()).find("\"provider_stopped\""), std::string::npos);
    EXPECT_TRUE(service_->stop(SIGTERM));
}

TEST_F(ServiceInteropTest, AKilledServiceLeavesNothingAfterItsNextStart) {
    {
        Client app(service_->socket());
        app.setTimeout(30);
        auto id = prepare(app);
        start(app, id, now() + 600);
        ASSERT_EQ(statusesUntil(app, 3), (std::vector<int>{2, 3})) << service_->log();
    }
    service_->stop(SIGKILL);
    // The TUN device went with the process; the host route and resolv.conf did not.
    EXPECT_NE(routes(), routesBefore_);
    EXPECT_NE(readFile(service_->resolvConf().string()), "nameserver 192.0.2.53\n");

    service_->start();
    EXPECT_EQ(routes(), routesBefore_);
    EXPECT_EQ(readFile(service_->resolvConf().string()), "nameserver 192.0.2.53\n");
    // The stored configuration outlived the crash.
    Client again(service_->socket());
    EXPECT_EQ(again.request("loadAll")["result"]["configurations"].size(), 1u);
}

TEST_F(ServiceInteropTest, AServerThatGoesAwayAndReturnsGivesReconnectingThenConnected) {
    Client app(service_->socket());
    app.setTimeout(60);
    auto id = prepare(app);
    start(app, id, now() + 600);
    ASSERT_EQ(statusesUntil(app, 3), (std::vector<int>{2, 3})) << service_->log();

    ASSERT_TRUE(testbed_->stopServer());
    auto event = app.nextEvent();
    ASSERT_FALSE(event.is_null());
    EXPECT_EQ(event["status"], 4);

    // The same server again, with the same configuration and keys.
    auto workdir = fs::path(testbed_->value("PROFILE")).parent_path();
    ASSERT_EQ(std::system(("ip netns exec " + testbed_->value("NS_SERVER") + " openvpn --config " +
                           (workdir / "server.conf").string() + " --daemon kelvo-test-server </dev/null")
                              .c_str()),
              0);
    auto seen = statusesUntil(app, 3);
    ASSERT_FALSE(seen.empty()) << service_->log();
    EXPECT_EQ(seen.back(), 3);
    EXPECT_EQ(testbed_->inClient("ping -c 1 -W 3 " + testbed_->value("TUN_SERVER_IP") + " >/dev/null"), 0);

    // Stopping the service with the tunnel up takes the tunnel down with it.
    EXPECT_TRUE(service_->stop(SIGTERM));
    EXPECT_EQ(routes(), routesBefore_);
    EXPECT_EQ(readFile(service_->resolvConf().string()), "nameserver 192.0.2.53\n");
}

TEST(TunnelServicePrivileges, WithoutThemTheServiceSaysSoAndDoesNotStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop its privileges";
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output[1], 2);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        std::string binary = KELVO_TUNNEL_BINARY;
        char* argv[] = {binary.data(), const_cast<char*>("--socket"), const_cast<char*>("/tmp/kelvo-unprivileged.sock"),
                        nullptr};
        ::execv(binary.c_str(), argv);
        ::_exit(127);
    }
    ::close(output[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    ::close(output[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 77);
    EXPECT_NE(message.find("CAP_NET_ADMIN"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists("/tmp/kelvo-unprivileged.sock"));
}

}  // namespace
}  // namespace kelvo
