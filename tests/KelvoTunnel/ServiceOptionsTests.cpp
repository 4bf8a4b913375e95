// The service's command line: overrides for private instances, and what it refuses.
#include <gtest/gtest.h>

#include "KelvoTunnel/ServiceOptions.h"

namespace kelvo {
namespace {

TEST(ServiceOptions, DefaultsAndOverrides) {
    // Parsing no arguments must give ServiceOptions rather than an error string; container and
    // dnsBackend are checked as holding no value, and sleep is followed unless turned off.
    auto defaults = std::get<ServiceOptions>(parseServiceOptions({}));
    EXPECT_EQ(defaults.socketPath, "/run/brindlevpn/tunnel.sock");
    EXPECT_EQ(defaults.stateDirectory, "/var/lib/brindlevpn");
    EXPECT_FALSE(defaults.container);
    EXPECT_FALSE(defaults.dnsBackend);
    EXPECT_TRUE(defaults.followSleep);

    // Every option at once, in the same form ServiceProcess passes them to the real binary.
    auto custom = std::get<ServiceOptions>(parseServiceOptions(
        {"--socket", "/tmp/t/s.sock", "--state-dir", "/tmp/t/state", "--container", "/tmp/t/group", "--group", "wheel",
         "--dns", "file", "--resolv-conf", "/tmp/t/resolv.conf", "--no-sleep-monitor"}));
    EXPECT_EQ(custom.socketPath, "/tmp/t/s.sock");
    EXPECT_EQ(custom.stateDirectory, "/tmp/t/state");
    EXPECT_EQ(custom.container, std::filesystem::path("/tmp/t/group"));
    EXPECT_EQ(custom.group, "wheel");
    EXPECT_EQ(custom.dnsBackend, tunnel::linuxnet::DnsBackend::file);
    EXPECT_EQ(custom.resolvConf, "/tmp/t/resolv.conf");
    EXPECT_FALSE(custom.followSleep);
    // "auto" leaves the backend unset, the same as giving no --dns at all.
    EXPECT_FALSE(std::get<ServiceOptions>(parseServiceOptions({"--dns", "auto"})).dnsBackend);
}

TEST(ServiceOptions, Refusals) {
    // Each list must be refused: a flag without its value, a relative socket path, an empty state
    // directory, an unknown DNS backend, and an unknown flag.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"--socket"},
                                                                       {"--socket", "relative.sock"},
                                                                       {"--state-dir", ""},
                                                                       {"--dns", "hosts"},
                                                                       {"--group"},
                                                                       {"--verbose"}}) {
        auto parsed = parseServiceOptions(arguments);
        // The first argument names the failing case in the message.
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << arguments[0];
        EXPECT_FALSE(std::get<std::string>(parsed).empty());
    }
}

}  // namespace
}  // namespace kelvo
