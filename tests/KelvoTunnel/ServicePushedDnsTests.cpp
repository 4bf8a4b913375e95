// A member's tunnel to a server that pushes thousands of DNS servers: the real service process
// (root, in the test bed's client namespace, DNS by the file at a resolv.conf path of the test's
// own), Debian's OpenVPN server in its namespace, members who are real users made by the test.
// The tunnel comes up with what the resolver reads; the machine's resolv.conf comes back byte for
// byte when the tunnel ends and after the service is killed and started again; and the next
// tunnel, another user's, comes up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/Crypto.h"
#include "tests/KelvoTunnel/ServiceProcess.h"
#include "tests/Packages/OpenVPNClientCore/Testbed.h"
#include "tests/Platform/tunnel/service/SocketClient.h"
#include "tests/Platform/tunnel/service/TestAccounts.h"
#include "tests/Platform/tunnel/service/WireConfiguration.h"

namespace kelvo {
namespace {

using openvpn::testing::readFile;
using openvpn::testing::Testbed;
using tunnel::testing::Client;
using tunnel::testing::Json;
using tunnel::testing::runAs;
using tunnel::testing::TestGroup;
using tunnel::testing::TestUser;
namespace fs = std::filesystem;

// The servers the test bed's server pushes besides its own.
constexpr int pushedServers = 3000;

std::string pushedServer(int i) {
    return "10.200." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

class ServicePushedDnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Testbed::available()) GTEST_SKIP() << "needs root and Debian's openvpn";
        char templ[] = "/tmp/kelvo-pushed-dns-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir_ = templ;
        ::chmod(dir_.c_str(), 0755);
        // The server's configuration takes the pushes from a file of their own.
        std::ofstream pushes(dir_ / "pushes.conf");
        for (int i = 0; i < pushedServers; ++i) pushes << "push \"dhcp-option DNS " << pushedServer(i) << "\"\n";
        pushes.close();
        testbed_ = std::make_unique<Testbed>("server", "config " + (dir_ / "pushes.conf").string());
        group_ = std::make_unique<TestGroup>();
        ASSERT_TRUE(group_->made());
        member_ = std::make_unique<TestUser>("m", group_->name());
        otherMember_ = std::make_unique<TestUser>("o", group_->name());
        ASSERT_TRUE(member_->made() && otherMember_->made());
        fs::create_directories(dir_ / "group");
        ASSERT_EQ(::chown((dir_ / "group").c_str(), 0, group_->gid()), 0);
        ASSERT_EQ(::chmod((dir_ / "group").c_str(), 03770), 0);
        std::ofstream(dir_ / "resolv.conf") << original;
        service_ = std::make_unique<ServiceProcess>([this] { testbed_->enterClientNamespace(); }, dir_, group_->name());
        service_->start();
    }
    void TearDown() override {
        service_.reset();
        testbed_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
        otherMember_.reset();
        member_.reset();
        group_.reset();
    }

    // The start options the application sends for the server at `address`.
    Json startOptions(const std::string& address) const {
        auto block = [&](const char* name, const char* file) {
            auto body = readFile(testbed_->pki() + "/" + file);
            return std::string("<") + name + ">\n" + body + (body.ends_with("\n") ? "" : "\n") + "</" + name + ">\n";
        };
        Json credentials = {{"sessionId", "S1"},
                            {"credentialId", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
                            {"expiresAt", static_cast<double>(std::time(nullptr) + 600)},
                            {"credentials", block("ca", "ca.crt") + block("cert", "client.crt") +
                                                block("key", "client.key") + block("tls-crypt", "tc.key")},
                            {"address", address}};
        return {{"KelvoSessionCredentials", {{"data", crypto::base64(asBytes(credentials.dump()))}}}};
    }

    // The user saves a configuration for the server at `address`, starts it and waits until it is
    // connected; then `whileUp` checks the machine, and the tunnel is stopped unless `keepUp`. 0
    // when all went as it should, else the step that failed (4: the check).
    int tunnelAs(const TestUser& user, const std::string& address, const std::function<bool()>& whileUp,
                 bool keepUp = false) const {
        const auto options = startOptions(address);
        const auto socket = service_->socket();
        return runAs(user, [&] {
            Client client(socket);
            client.setTimeout(60);
            const Json configuration =
                tunnel::testing::wireConfiguration(address, {{"address", address}, {"sessionId", "S1"}});
            const std::string id =
                client.request("save", {{"configuration", configuration}})["result"]["configuration"]["id"];
            if (client.request("subscribe")["result"] != Json::object()) return 1;
            if (client.request("start", {{"configurationId", id}, {"options", options}})["result"] != Json::object())
                return 2;
            if (!statusReached(client, 3)) return 3;
            const bool asItShouldBe = whileUp();
            if (keepUp) return asItShouldBe ? 0 : 4;
            if (client.request("stop", {{"configurationId", id}})["result"] != Json::object()) return 5;
            if (!statusReached(client, 1)) return 6;
            return asItShouldBe ? 0 : 4;
        });
    }
    static bool statusReached(Client& client, int status) {
        for (;;) {
            auto event = client.nextEvent();
            if (event.is_null()) return false;
            if (event["status"] == status) return true;
        }
    }
    std::string resolvConf() const { return readFile(service_->resolvConf().string()); }

    const std::string original = "# the machine's own\nnameserver 192.0.2.53\nsearch example.net\n";
    fs::path dir_;
    std::unique_ptr<Testbed> testbed_;
    std::unique_ptr<TestGroup> group_;
    std::unique_ptr<TestUser> member_;
    std::unique_ptr<TestUser> otherMember_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServicePushedDnsTest, AMembersTunnelTakesWhatTheResolverReadsAndTheMachinesFileComesBack) {
    const auto server = testbed_->value("SERVER_IP");
    // What the resolver reads: the server's own address, pushed first, and the next two.
    const auto holds = [&](const std::string& expected) {
        return [this, expected] {
            const auto text = resolvConf();
            if (text != expected) std::fprintf(stderr, "resolv.conf holds:\n%s\n", text.c_str());
            return text == expected;
        };
    };
    const std::string heading = "# Written by the Brindle VPN tunnel service for tunbvpn0\n";
    EXPECT_EQ(tunnelAs(*member_, server,
                       holds(heading + "nameserver " + testbed_->value("TUN_SERVER_IP") + "\nnameserver " +
                             pushedServer(0) + "\nnameserver " + pushedServer(1) + "\n")),
              0)
        << service_->log();
    EXPECT_EQ(resolvConf(), original) << service_->log();
    EXPECT_NE(
        service_->log().find("takes the first 3 of the tunnel's " + std::to_string(pushedServers + 1) + " DNS servers"),
        std::string::npos)
        << service_->log();

    // Killed with the member's tunnel up: the next start puts the machine's file back.
    ASSERT_EQ(tunnelAs(
                  *member_, server, [] { return true; }, true),
              0)
        << service_->log();
    ASSERT_NE(resolvConf(), original);
    service_->stop(SIGKILL);
    service_->start();
    EXPECT_EQ(resolvConf(), original) << service_->log();

    // Another user's tunnel, to a server of its own, comes up, and ends as well.
    ASSERT_TRUE(testbed_->startSecondServer());
    const auto second = testbed_->value("SERVER2_IP");
    EXPECT_EQ(
        tunnelAs(*otherMember_, second, holds(heading + "nameserver " + testbed_->value("TUN_SERVER2_IP") + "\n")), 0)
        << service_->log();
    EXPECT_EQ(resolvConf(), original) << service_->log();
    EXPECT_EQ(service_->log().find("larger than"), std::string::npos) << service_->log();
    EXPECT_TRUE(service_->stop(SIGTERM));
}

}  // namespace
}  // namespace kelvo
