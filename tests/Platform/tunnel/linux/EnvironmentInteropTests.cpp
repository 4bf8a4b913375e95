// The Linux environment on a real kernel, in a network namespace of the test's own (unshared, so
// nothing outside it is touched): a server off the local link gets its host route through the
// old gateway, excluded routes go the same way, the default route is split onto the TUN device,
// the host route follows a new gateway, and removing the settings restores the routes exactly.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>
#include "Platform/tunnel/TunnelError.h"
#include "Platform/tunnel/linux/LinuxTunnelEnvironment.h"
#include "Platform/tunnel/linux/NetlinkPathMonitor.h"
#include "Platform/tunnel/linux/NetlinkSocket.h"

namespace kelvo::tunnel::linuxnet {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    return out;
}

std::string routes() {
    return run("{ ip -4 route show table all; ip -6 route show table all; } | grep -v fe80:");
}

class RecordingDns final : public DnsConfigurator {
public:
    explicit RecordingDns(std::vector<DnsRequest>& log) : log_(log) {}
    void apply(const DnsRequest& request) override { log_.push_back(request); }
    void revert() noexcept override {}

private:
    std::vector<DnsRequest>& log_;
};

class EnvironmentInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
        // Threads made from here on (the environment's queues) share this namespace.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(std::system("ip link set lo up && ip link add kd0 type veth peer name kd1 && ip link set kd1 up && "
                              "ip link set kd0 up && "
                              "ip addr add 198.51.100.2/24 dev kd0 && ip route add default via 198.51.100.1 dev kd0"),
                  0);
        char templ[] = "/tmp/kelvo-environment-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir_ = templ;
        journal_ = std::make_shared<ChangeJournal>(dir_ / "journal.json");
        before_ = routes();
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::shared_ptr<LinuxTunnelEnvironment> environment() {
        LinuxTunnelEnvironment::Options options;
        options.journal = journal_;
        options.dns = [this] { return std::make_unique<RecordingDns>(dns_); };
        options.pathMonitors = netlinkRouteChanges();
        return std::make_shared<LinuxTunnelEnvironment>(options);
    }

    static PacketTunnelNetworkSettings settings() {
        PacketTunnelNetworkSettings s;
        s.tunnelRemoteAddress = "203.0.113.9";
        s.ipv4Settings = IPv4Settings{
            {"10.8.0.2"}, {"255.255.255.0"}, {IPv4Route::defaultRoute()}, {{"192.0.2.0", "255.255.255.0"}}};
        s.ipv6Settings = IPv6Settings{{"fd42:6b65:6c76:6f::2"}, {64}, {IPv6Route::defaultRoute()}, {}};
        s.dnsSettings = DNSSettings{{"10.8.0.1"}, std::vector<std::string>{""}, true};
        s.mtu = 1400;
        return s;
    }

    fs::path dir_;
    std::shared_ptr<ChangeJournal> journal_;
    std::vector<DnsRequest> dns_;
    std::string before_;
};

TEST_F(EnvironmentInteropTest, RoutesAroundAndIntoTheTunnelAndBackAgain) {
    auto env = environment();
    env->applySettings(settings());
    auto name = env->interfaceName();
    ASSERT_TRUE(name);
    auto table = routes();
    EXPECT_NE(table.find("203.0.113.9 via 198.51.100.1 dev kd0 proto 211"), std::string::npos) << table;
    EXPECT_NE(table.find("192.0.2.0/24 via 198.51.100.1 dev kd0 proto 211"), std::string::npos) << table;
    EXPECT_NE(table.find("0.0.0.0/1 dev " + *name + " proto 211"), std::string::npos) << table;
    EXPECT_NE(table.find("128.0.0.0/1 dev " + *name + " proto 211"), std::string::npos) << table;
    EXPECT_NE(table.find("8000::/1 dev " + *name + " proto 211"), std::string::npos) << table;
    EXPECT_NE(table.find("default via 198.51.100.1 dev kd0"), std::string::npos);  // the machine's own stays
    EXPECT_NE(run("ip link show " + *name).find("mtu 1400"), std::string::npos);
    EXPECT_NE(run("ip -6 addr show dev " + *name).find("fd42:6b65:6c76:6f::2/64"), std::string::npos);
    ASSERT_EQ(dns_.size(), 1u);
    EXPECT_EQ(dns_[0].interfaceName, *name);
    EXPECT_EQ(dns_[0].servers, std::vector<std::string>{"10.8.0.1"});
    EXPECT_EQ(journal_->entries().size(), 2u);  // the host route and the excluded route

    // A new gateway: the host route follows it.
    ASSERT_EQ(std::system("ip route replace default via 198.51.100.254 dev kd0"), 0);
    bool followed = false;
    for (int i = 0; i < 100 && !followed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        followed = routes().find("203.0.113.9 via 198.51.100.254 dev kd0 proto 211") != std::string::npos;
    }
    EXPECT_TRUE(followed) << routes();
    ASSERT_EQ(std::system("ip route replace default via 198.51.100.1 dev kd0"), 0);

    env->applySettings(std::nullopt);
    EXPECT_FALSE(env->interfaceName());
    EXPECT_EQ(routes(), before_);
    EXPECT_TRUE(journal_->entries().empty());
}

TEST_F(EnvironmentInteropTest, SettingsTheKernelRefusesLeaveNothingBehind) {
    auto env = environment();
    auto bad = settings();
    bad.ipv4Settings->subnetMasks = {"255.0.255.0"};
    EXPECT_THROW(env->applySettings(bad), tunnel::TunnelError);
    EXPECT_FALSE(env->interfaceName());
    EXPECT_EQ(routes(), before_);
    EXPECT_TRUE(journal_->entries().empty());

    // A server address with leading zeros is decimal.
    auto zeros = settings();
    zeros.tunnelRemoteAddress = "203.000.113.009";
    env->applySettings(zeros);
    EXPECT_NE(routes().find("203.0.113.9 via 198.51.100.1"), std::string::npos);
    env->teardown();
    EXPECT_EQ(routes(), before_);
}

// A server may push any number of routes: the tunnel comes up with the first of them, in the
// pushed order, so the machine's tables stay small; all of them go at the end.
TEST_F(EnvironmentInteropTest, APushPastTheRouteBoundBringsTheTunnelUpWithTheFirstRoutes) {
    auto pushed = settings();
    pushed.ipv4Settings->includedRoutes.clear();
    for (int i = 0; i < 1100; ++i)
        pushed.ipv4Settings->includedRoutes.push_back(
            {"10.99." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), "255.255.255.255"});
    auto env = environment();
    env->applySettings(pushed);
    const auto name = env->interfaceName();
    ASSERT_TRUE(name);
    const auto count = [](const std::string& table, const std::string& part) {
        std::size_t n = 0;
        for (auto at = table.find(part); at != std::string::npos; at = table.find(part, at + 1)) ++n;
        return n;
    };
    const auto table = run("ip -4 route show");
    EXPECT_EQ(count(table, "dev " + *name + " proto 211"), 1024u);
    EXPECT_NE(table.find("10.99.4.24 dev " + *name), std::string::npos);  // the 1024th
    EXPECT_EQ(table.find("10.99.4.25 dev " + *name), std::string::npos);
    env->teardown();
    EXPECT_EQ(routes(), before_);
    EXPECT_TRUE(journal_->entries().empty());
}

TEST_F(EnvironmentInteropTest, AJournalledRouteAnotherProgramChangedSinceStays) {
    // The host route to the server as the service adds it, journalled as a crash leaves it.
    Route route;
    route.family = AF_INET;
    route.destination = parseIPv4("203.0.113.9")->bytes;
    route.prefixLength = 32;
    route.gateway = parseIPv4("198.51.100.1")->bytes;
    route.outputInterface = static_cast<int>(::if_nametoindex("kd0"));
    struct Case {
        const char* what;
        const char* change;  // what another program does to the route afterwards
        const char* after;   // the route after the replay, or empty for none
    };
    const Case cases[] = {
        {"untouched", "true", ""},
        {"another gateway", "ip route replace 203.0.113.9 via 198.51.100.254 dev kd0",
         "203.0.113.9 via 198.51.100.254 dev kd0"},
        {"the same way, but the other program's", "ip route replace 203.0.113.9 via 198.51.100.1 dev kd0 proto static",
         "203.0.113.9 via 198.51.100.1 dev kd0 proto static"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system("ip route add 203.0.113.9 via 198.51.100.1 dev kd0 proto 211"), 0);
        journal_->record(routeChange(route, currentBootId()));
        ASSERT_EQ(std::system(c.change), 0);
        NetlinkSocket netlink;
        EXPECT_EQ(ChangeJournal(dir_ / "journal.json").replay([&](const nlohmann::ordered_json& change) {
            return undoRecordedChange(change, netlink, currentBootId(), std::nullopt);
        }),
                  0u);
        const auto table = run("ip -4 route show 203.0.113.9");
        if (*c.after)
            EXPECT_NE(table.find(c.after), std::string::npos) << table;
        else
            EXPECT_EQ(table, "");
        if (std::system("ip route del 203.0.113.9 2>/dev/null") != 0) {
        }  // gone with the replay
        journal_ = std::make_shared<ChangeJournal>(dir_ / "journal.json");
    }
}

}  // namespace
}  // namespace kelvo::tunnel::linuxnet
