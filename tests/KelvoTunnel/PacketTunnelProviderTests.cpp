// The provider's side of the start contract: which credentials it accepts, the diagnostics each
// way through a start records, the settings it hands the platform, stop, sleep and its lifecycle
// monitoring.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "KelvoCore/SessionCredentials.h"
#include "KelvoTunnel/PacketTunnelProvider.h"
#include "tests/KelvoCore/Fixtures.h"
#include "tests/Platform/tunnel/fakes/Await.h"
#include "tests/Platform/tunnel/fakes/FakePathMonitor.h"
#include "tests/Platform/tunnel/service/ServiceFakes.h"

namespace kelvo {
namespace {

using Json = nlohmann::ordered_json;
using tunnel::StartOptions;
using tunnel::TunnelError;

// The manual clock starts at this value, so each credential's expiry is written as an offset from
// it: "ExpiresNow" uses exactly this time and "Expired" one second before it.
constexpr double start = 1'700'000'000.0;

class PacketTunnelProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable
        // array rather than a string literal.
        char templ[] = "/tmp/kelvo-provider-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir_ = templ;
        // The tests read dir_/tunnel.jsonl back, the file they expect this writer, named "tunnel",
        // to append to.
        diagnostics_ = std::make_unique<ConnectionDiagnostics>(dir_, "tunnel");
        PacketTunnelProvider::Services services;
        services.diagnostics = diagnostics_.get();
        services.timers = &timers_;
        services.lifecycleMonitors = monitors_.factory();
        provider_ = PacketTunnelProvider::make(services);
        attach("10.0.0.1", "S1");
    }
    void TearDown() override {
        // The provider goes first, while the directory it records into still exists.
        provider_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Builds the protocol configuration the platform would hand the provider; with
    // withProviderConfiguration false the providerConfiguration stays unset, which lets a test
    // show that good credentials are still rejected.
    void attach(const std::string& address, const std::string& sessionId, bool withProviderConfiguration = true) {
        tunnel::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = "org.brindlevpn.BrindleVPN.tunnel";
        if (withProviderConfiguration)
            protocol.providerConfiguration =
                tunnel::ProviderConfiguration{{"address", address}, {"sessionId", sessionId}};
        tunnel::PlatformPacketTunnelProvider::Host host;
        host.environment = environment_;
        host.protocolConfiguration = protocol;
        provider_->attach(host);
    }

    // Encodes a SessionCredentials with a fixed credential id and the test credentials text and
    // turns it into bytes, the value type the accepted cases put under "KelvoSessionCredentials".
    static Bytes credentials(const std::string& sessionId, const std::string& address, double expiresAt) {
        return toBytes(SessionCredentials(sessionId, "3F2504E0-4F89-41D3-9A0C-0305E82C3301", expiresAt,
                                          test::credentialsText(), address)
                           .encode());
    }

    // Starts and waits for the completion.
    std::optional<TunnelError> startWith(std::optional<StartOptions> options) {
        // The completion may run on another thread, so result and finished are only written inside
        // done.update and read through waitUntil.
        fakes::Signal done;
        bool finished = false;
        std::optional<TunnelError> result;
        provider_->startTunnel(std::move(options), [&](std::optional<TunnelError> error) {
            done.update([&] {
                result = std::move(error);
                finished = true;
            });
        });
        // On a time-out the expectation fails and the method returns an empty result, so the
        // caller's ASSERT_TRUE(error) stops the test instead of it hanging.
        EXPECT_TRUE(done.waitUntil([&] { return finished; }));
        return result;
    }

    // Parses every line of the JSON Lines file; a missing file opens as a failed stream, so
    // getline ends at once and the result is empty.
    std::vector<Json> lines() {
        std::vector<Json> out;
        std::ifstream in(dir_ / "tunnel.jsonl");
        std::string line;
        while (std::getline(in, line)) out.push_back(Json::parse(line));
        return out;
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& line : lines()) out.push_back(line["event"]);
        return out;
    }
    // Polls 500 times at 10 ms, about five seconds, because events set off by path monitors and
    // timers are recorded asynchronously.
    bool waitForEvent(const std::string& name) {
        for (int i = 0; i < 500; ++i) {
            for (const auto& e : events())
                if (e == name) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::filesystem::path dir_;
    std::unique_ptr<ConnectionDiagnostics> diagnostics_;
    // clock_ is declared before timers_ because timers_ takes it in its initializer, and members
    // are built in declaration order.
    ManualClock clock_{start};
    tunnel::ManualTimerDriver timers_{clock_};
    fakes::FakePathMonitorFactory monitors_;
    // The fake environment stands in for the platform and keeps every settings value the provider
    // applies, in order, in applied.
    std::shared_ptr<tunnel::testing::FakeEnvironment> environment_ =
        std::make_shared<tunnel::testing::FakeEnvironment>();
    std::shared_ptr<PacketTunnelProvider> provider_;
};

// The options are built by a function, so each case gets a fresh value and a case's name labels
// any failing expectation.
struct Rejection {
    const char* name;
    std::function<std::optional<StartOptions>()> options;
};

TEST_F(PacketTunnelProviderTest, EveryFailedCredentialCheckEndsTheStartWithOneSentence) {
    const std::vector<Rejection> cases{
        {"NoOptions", [] { return std::nullopt; }},
        {"NoCredentials",
         [] {
             // Options without the credentials key at all.
             return StartOptions{{"Other", std::string("x")}};
         }},
        {"CredentialsAsText",
         [] {
             // The right credentials, but as a string instead of bytes, so the value's type alone
             // decides the rejection.
             return StartOptions{
                 {"KelvoSessionCredentials", std::string(toString(credentials("S1", "10.0.0.1", start + 60)))}};
         }},
        {"NotJson",
         [] {
             return StartOptions{{"KelvoSessionCredentials", toBytes("{nope")}};
         }},
        {"OtherSession",
         [] {
             return StartOptions{{"KelvoSessionCredentials", credentials("S2", "10.0.0.1", start + 60)}};
         }},
        {"OtherAddress",
         [] {
             return StartOptions{{"KelvoSessionCredentials", credentials("S1", "10.0.0.2", start + 60)}};
         }},
        {"ExpiresNow",
         [] {
             // Expiry equal to the clock's current time is rejected: credentials must expire
             // strictly after the start.
             return StartOptions{{"KelvoSessionCredentials", credentials("S1", "10.0.0.1", start)}};
         }},
        {"Expired",
         [] {
             return StartOptions{{"KelvoSessionCredentials", credentials("S1", "10.0.0.1", start - 1)}};
         }},
    };
    for (const auto& c : cases) {
        // Removing the file before each case makes events() see only that case's lines.
        std::filesystem::remove(dir_ / "tunnel.jsonl");
        auto error = startWith(c.options());
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain(), "KelvoError") << c.name;
        EXPECT_EQ(error->description(), "Session expired. Reconnect in Brindle VPN.") << c.name;
        EXPECT_EQ(events(),
                  (std::vector<std::string>{"provider_start", "credentials_rejected", "provider_start_incomplete"}))
            << c.name;
        // A rejected start also cancels the lifecycle monitor it opened and leaves no timer armed.
        EXPECT_TRUE(monitors_.last()->cancelled()) << c.name;
        EXPECT_EQ(timers_.armedCount(), 0u) << c.name;  // no heartbeat left behind
    }

    // A configuration without the provider's entries rejects even good credentials.
    attach("", "", false);
    // Clears the loop's last case so the indexes below count from this start only.
    std::filesystem::remove(dir_ / "tunnel.jsonl");
    auto error = startWith(StartOptions{{"KelvoSessionCredentials", credentials("S1", "10.0.0.1", start + 60)}});
    ASSERT_TRUE(error);
    // Index 1 is the event after "provider_start".
    EXPECT_EQ(events()[1], "credentials_rejected");
}

TEST_F(PacketTunnelProviderTest, AProfileTheEngineRefusesIsAFailedStartWithTheEnginesCode) {
    // These credentials pass every check, so the start reaches the engine, which refuses the
    // profile built from the test credentials text. An expiry 90.5 seconds after the clock's time
    // is recorded as expiresInSeconds 90.5.
    auto error = startWith(StartOptions{{"KelvoSessionCredentials", credentials("S1", "10.0.0.1", start + 90.5)}});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "Carrack");
    EXPECT_EQ(error->code(), 2);
    auto recorded = lines();
    // Exactly four lines: provider_start, credentials_loaded, provider_start_failed and
    // provider_start_incomplete.
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[1]["event"], "credentials_loaded");
    EXPECT_EQ(recorded[1]["values"]["expiresInSeconds"], 90.5);
    EXPECT_EQ(recorded[2]["event"], "provider_start_failed");
    EXPECT_EQ(recorded[2]["values"]["code"], 2);
    EXPECT_EQ(recorded[3]["event"], "provider_start_incomplete");
}

TEST_F(PacketTunnelProviderTest, AnAddressNoProfileCanHoldFailsBeforeTheEngine) {
    // "1.2.3" matches in both the configuration and the credentials, so the credentials are
    // accepted; the start fails while building the profile and records no provider_start_failed.
    attach("1.2.3", "S1");
    auto error = startWith(StartOptions{{"KelvoSessionCredentials", credentials("S1", "1.2.3", start + 60)}});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The server returned an invalid IPv4 address.");
    EXPECT_EQ(events(),
              (std::vector<std::string>{"provider_start", "credentials_loaded", "provider_start_incomplete"}));
}

TEST_F(PacketTunnelProviderTest, SettingsCarryAllIPv6AndEveryDomainIntoTheTunnel) {
    // Settings as a server might push them: IPv4 with a default route, one DNS server and one
    // search domain, and no IPv6.
    tunnel::PacketTunnelNetworkSettings pushed;
    pushed.tunnelRemoteAddress = "10.0.0.1";
    pushed.ipv4Settings =
        tunnel::IPv4Settings{{"10.8.0.2"}, {"255.255.255.0"}, {tunnel::IPv4Route::defaultRoute()}, {}};
    pushed.dnsSettings = tunnel::DNSSettings{{"10.8.0.1"}, std::vector<std::string>{"example.net"}, true};

    // Without pushed IPv6 the adjustment adds a fixed fd42:… address with prefix 64 and an IPv6
    // default route. It replaces the match domains with one empty string and leaves IPv4 as
    // pushed.
    auto withoutIPv6 = PacketTunnelProvider::adjustedSettings(pushed);
    ASSERT_TRUE(withoutIPv6.ipv6Settings);
    EXPECT_EQ(withoutIPv6.ipv6Settings->addresses, std::vector<std::string>{"fd42:6b65:6c76:6f::2"});
    EXPECT_EQ(withoutIPv6.ipv6Settings->networkPrefixLengths, std::vector<int>{64});
    EXPECT_EQ(withoutIPv6.ipv6Settings->includedRoutes,
              std::vector<tunnel::IPv6Route>{tunnel::IPv6Route::defaultRoute()});
    EXPECT_EQ(withoutIPv6.dnsSettings->matchDomains, std::vector<std::string>{""});
    EXPECT_EQ(withoutIPv6.ipv4Settings, pushed.ipv4Settings);

    // With IPv6 pushed, the adjustment keeps the addresses and excluded routes and swaps the
    // included routes for the default route; with no DNS settings it adds none.
    auto withIPv6 = pushed;
    withIPv6.dnsSettings.reset();
    withIPv6.ipv6Settings =
        tunnel::IPv6Settings{{"fd42:8::1000"}, {64}, {{"fd42:8::", 64}, {"2001:db8::", 32}}, {{"2001:db8:5::", 48}}};
    auto adjusted = PacketTunnelProvider::adjustedSettings(withIPv6);
    EXPECT_EQ(adjusted.ipv6Settings->addresses, std::vector<std::string>{"fd42:8::1000"});
    EXPECT_EQ(adjusted.ipv6Settings->includedRoutes, std::vector<tunnel::IPv6Route>{tunnel::IPv6Route::defaultRoute()});
    EXPECT_EQ(adjusted.ipv6Settings->excludedRoutes, withIPv6.ipv6Settings->excludedRoutes);
    EXPECT_FALSE(adjusted.dnsSettings);

    // Through the override to the platform; clearing passes untouched.
    bool answered = false;
    // The provider's override passes adjusted settings to the environment; answered is true only
    // if the completion ran without an error.
    provider_->setTunnelNetworkSettings(pushed, [&](std::optional<TunnelError> e) { answered = !e; });
    // Clearing the settings with nullopt reaches the environment as nullopt, unadjusted.
    provider_->setTunnelNetworkSettings(std::nullopt, [](std::optional<TunnelError>) {});
    EXPECT_TRUE(answered);
    ASSERT_EQ(environment_->applied.size(), 2u);
    EXPECT_EQ(environment_->applied[0], withoutIPv6);
    EXPECT_FALSE(environment_->applied[1]);
}

TEST_F(PacketTunnelProviderTest, StopSleepAndWakeWithoutAnEngine) {
    bool stopped = false;
    // Without an engine the stop completes before stopTunnel returns, so stopped can be checked on
    // the next line.
    provider_->stopTunnel(tunnel::StopReason::providerFailed, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    bool slept = false;
    // The sleep completion is checked only after wake, so the test does not depend on when it
    // runs.
    provider_->sleep([&] { slept = true; });
    provider_->wake();
    EXPECT_TRUE(slept);
    auto recorded = lines();
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[0]["event"], "provider_stop");
    EXPECT_EQ(recorded[0]["values"]["reason"], 2);
    EXPECT_EQ(recorded[1]["event"], "provider_stopped");
    EXPECT_EQ(recorded[2]["event"], "provider_sleep");
    EXPECT_EQ(recorded[3]["event"], "provider_wake");
}

TEST_F(PacketTunnelProviderTest, OneLifecycleMonitorAndHeartbeatAtATime) {
    // A second startLifecycle cancels the first monitor and replaces its heartbeat instead of
    // adding one, so exactly one timer stays armed.
    provider_->startLifecycle();
    auto first = monitors_.last();
    provider_->startLifecycle();
    auto second = monitors_.last();
    EXPECT_TRUE(first->cancelled());
    EXPECT_FALSE(second->cancelled());
    EXPECT_EQ(timers_.armedCount(), 1u);

    tunnel::NetworkPath path;
    path.status = tunnel::PathStatus::satisfied;
    path.availableInterfaces = {{"wlan0", 3, tunnel::InterfaceType::wifi}};
    path.usedInterfaceTypes = {tunnel::InterfaceType::wifi};
    // Pushing a satisfied Wi-Fi path makes the provider record it, asynchronously, as
    // "network_path".
    second->push(path);
    ASSERT_TRUE(waitForEvent("network_path"));
    // Advancing the manual clock by 60 seconds fires the heartbeat, which records
    // "provider_alive".
    timers_.advance(std::chrono::seconds(60));
    ASSERT_TRUE(waitForEvent("provider_alive"));
    auto recorded = lines();
    // The first line is the path event; its values are 0/1 flags keyed by name.
    EXPECT_EQ(recorded[0]["values"],
              (Json{{"cellular", 0}, {"constrained", 0}, {"expensive", 0}, {"satisfied", 1}, {"wifi", 1}}));

    // Stopping cancels the current monitor and disarms the heartbeat.
    provider_->stopLifecycle();
    EXPECT_TRUE(second->cancelled());
    EXPECT_EQ(timers_.armedCount(), 0u);
}

}  // namespace
}  // namespace kelvo
