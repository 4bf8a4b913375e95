// The tunnel client against the real socket protocol of the tunnel service, served in process
// with a provider the test finishes by hand, on virtual time.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/connection/MacSystemExtension.h"
#include "KelvoMac/connection/TunnelClient.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/core/Bundle.h"
#include "tests/KelvoMac/connection/TunnelTestSupport.h"

namespace kelvo::connectiontest {
namespace {

using namespace std::chrono_literals;

class TunnelClientTest : public ::testing::Test {
public:
    void SetUp() override {
        Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoUsesSystemExtension", "true"}}));
        keychain = std::make_shared<MemoryKeychain>();
        KeychainStore::setBackend(keychain);
        service.start();
        connection = std::make_shared<TunnelServiceConnection>(service.socket(), scheduler);
        extension = std::make_unique<MacSystemExtension>(service.socket(), Bundle::main(), scheduler);
        diagnostics = std::make_unique<ConnectionDiagnostics>(std::filesystem::path(logs.path().toStdString()), "app",
                                                              524288, scheduler.clock());
        driver = std::make_unique<TunnelDriver>(scheduler, service, connection);
        // The service check runs on a connection of its own: no time passes while it waits.
        driver->mayAdvance = [this] { return !extension->pending(); };
        client = makeClient();
    }
    void TearDown() override {
        client.reset();
        KeychainStore::setBackend(nullptr);
    }
    std::unique_ptr<TunnelClient> makeClient(bool isDemo = false) {
        TunnelClient::Environment environment;
        environment.scheduler = &scheduler;
        environment.connection = connection;
        environment.systemExtension = extension.get();
        environment.diagnostics = diagnostics.get();
        return std::make_unique<TunnelClient>(isDemo, environment);
    }
    void storeCredentials(const std::string& text = R"({"sessionId":"S1"})") {
        KeychainStore::save(toBytes(text), TunnelClient::credentialsAccount, true);
    }
    // Prepares and connects, the provider reporting the tunnel up.
    void connectTunnel() {
        driver->run(client->prepare());
        storeCredentials();
        Watched<void> connect(client->connect("198.51.100.7", "S1", "Oregon"));
        ASSERT_TRUE(driver->drive([&] { return service.startPending(); }));
        service.finishStart();
        ASSERT_TRUE(driver->drive([&] { return connect.finished(); }));
        connect.get();
        ASSERT_EQ(client->state(), TunnelState::connected);
    }
    std::vector<std::string> events() const {
        std::ifstream in(logs.path().toStdString() + "/app.jsonl");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            auto at = line.find("\"event\":\"");
            if (at == std::string::npos) continue;
            at += 9;
            auto name = line.substr(at, line.find('"', at) - at);
            auto status = line.find("\"status\":");
            if (status != std::string::npos) name += "=" + line.substr(status + 9, 1);
            out.push_back(name);
        }
        return out;
    }

    VirtualSleepScheduler scheduler;
    InProcessTunnelService service;
    QTemporaryDir logs;
    std::shared_ptr<MemoryKeychain> keychain;
    std::shared_ptr<TunnelServiceConnection> connection;
    std::unique_ptr<MacSystemExtension> extension;
    std::unique_ptr<ConnectionDiagnostics> diagnostics;
    std::unique_ptr<TunnelDriver> driver;
    std::unique_ptr<TunnelClient> client;
};

// The export's share of the service: the lines of this user's tunnels, oldest file first; none
// in preview and none from a service that is gone.
TEST_F(TunnelClientTest, TheServicesDiagnosticsComeOldestFileFirstAndNoneWithoutTheService) {
    service.close();
    service.diagnosticLines = [](uid_t owner, int generation) {
        return std::vector<std::string>{R"({"generation":)" + std::to_string(generation) + R"(,"owner":)" +
                                        std::to_string(owner) + "}"};
    };
    service.start();
    std::vector<std::string> expected;
    for (const int generation : {3, 2, 1, 0})
        expected.push_back(R"({"generation":)" + std::to_string(generation) + R"(,"owner":)" +
                           std::to_string(::geteuid()) + "}");
    EXPECT_EQ(driver->run(client->serviceDiagnostics()), expected);
    EXPECT_TRUE(driver->run(makeClient(true)->serviceDiagnostics()).empty());
    service.close();
    EXPECT_TRUE(driver->run(client->serviceDiagnostics()).empty());
}

TEST_F(TunnelClientTest, PrepareCreatesOneDisabledConfigurationAndFindsItAgain) {
    driver->run(client->prepare());
    auto stored = service.configurations();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].localizedDescription, "Brindle VPN");
    EXPECT_FALSE(stored[0].isEnabled);
    EXPECT_FALSE(stored[0].isOnDemandEnabled);
    EXPECT_EQ(stored[0].protocolConfiguration->serverAddress, "Brindle VPN");
    EXPECT_EQ(stored[0].protocolConfiguration->providerBundleIdentifier, TunnelClient::fallbackTunnelIdentifier);
    EXPECT_EQ(client->activeSessionID(), std::nullopt);
    EXPECT_TRUE(extension->activated());

    // A second client (a later run) finds it and saves nothing.
    auto again = makeClient();
    driver->run(again->prepare());
    EXPECT_EQ(service.configurations().size(), 1u);
    EXPECT_EQ(*again->manager()->id(), stored[0].id);
}

TEST_F(TunnelClientTest, ConnectWritesTheConfigurationPassesTheCredentialsAndConfirmsTheTunnel) {
    connectTunnel();
    auto stored = service.configurations().at(0);
    EXPECT_EQ(stored.localizedDescription, "Brindle VPN · Oregon");
    EXPECT_TRUE(stored.isEnabled);
    EXPECT_EQ(stored.protocolConfiguration->serverAddress, "198.51.100.7");
    EXPECT_EQ(client->activeSessionID(), "S1");
    // The keychain item's bytes exactly as stored.
    auto options = service.startOptions();
    ASSERT_TRUE(options);
    EXPECT_EQ(std::get<Bytes>(options->at("KelvoSessionCredentials")), toBytes(R"({"sessionId":"S1"})"));
    EXPECT_EQ(events(), (std::vector<std::string>{"app_tunnel_client_initialized", "app_connect_requested",
                                                  "app_vpn_status=2", "app_vpn_status=3"}));

    // Disconnect stops, waits and disarms the configuration.
    driver->run(client->disconnect());
    EXPECT_EQ(client->state(), TunnelState::disconnected);
    EXPECT_FALSE(service.configurations().at(0).isEnabled);
    EXPECT_FALSE(client->disconnecting());
}

TEST_F(TunnelClientTest, AStartThatFailsLeavesNothingHalfUp) {
    struct Case {
        const char* name;
        std::function<void(TunnelClientTest&)> during;  // once the provider was asked to start
        std::string message;
    };
    std::vector<Case> cases = {
        {"provider refuses",
         [](TunnelClientTest& t) { t.service.finishStart(tunnel::TunnelError("Carrack", 6, "Can’t connect.")); },
         "Couldn’t connect. Try again."},
        {"never comes up", [](TunnelClientTest&) {}, "Connection timed out. Try again."},
        {"service restarts", [](TunnelClientTest& t) { t.service.restart(); }, "Couldn’t connect. Try again."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver->run(client->prepare());
        storeCredentials();
        Watched<void> connect(client->connect("198.51.100.7", "S1", "Oregon"));
        // Once the start is under way as the client sees it.
        ASSERT_TRUE(driver->drive([&] {
            return (service.startPending() && client->state() == TunnelState::connecting && connection->isIdle()) ||
                   connect.finished();
        }));
        c.during(*this);
        ASSERT_TRUE(driver->drive([&] { return connect.finished(); }));
        try {
            connect.get();
            ADD_FAILURE() << "connected";
        } catch (const KelvoError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(client->state(), TunnelState::disconnected);
        EXPECT_FALSE(client->starting());
        EXPECT_FALSE(service.configurations().at(0).isEnabled) << "the failed start's configuration stays armed";
    }
}

TEST_F(TunnelClientTest, WithoutStoredCredentialsNoStartIsAsked) {
    driver->run(client->prepare());
    EXPECT_EQ(driver->failure(client->connect("198.51.100.7", "S1", "Oregon")),
              "Session expired. Reconnect in Brindle VPN.");
    EXPECT_FALSE(service.startOptions());

    // Without the flag (any value but "true") the start passes no options and reads no item.
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoUsesSystemExtension", "YES"}}));
    Watched<void> connect(client->connect("198.51.100.7", "S1", "Oregon"));
    ASSERT_TRUE(driver->drive([&] { return service.startPending(); }));
    EXPECT_TRUE(service.startOptions() == std::nullopt || service.startOptions()->empty());
    service.finishStart();
    ASSERT_TRUE(driver->drive([&] { return connect.finished(); }));
    connect.get();
}

TEST_F(TunnelClientTest, AStopSupersedesARunningStartAndABusyClientRefusesAnother) {
    driver->run(client->prepare());
    storeCredentials();
    Watched<void> first(client->connect("198.51.100.7", "S1", "Oregon"));
    ASSERT_TRUE(driver->drive([&] { return service.startPending(); }));
    EXPECT_EQ(driver->failure(client->connect("198.51.100.7", "S1", "Oregon")), "Connection busy. Try again.");
    client->stopTunnel();
    ASSERT_TRUE(driver->drive([&] { return first.finished(); }));
    EXPECT_THROW(first.get(), CancellationError);
    EXPECT_FALSE(client->starting());
    // The superseded start did not disconnect: its configuration keeps its flags.
    EXPECT_TRUE(service.configurations().at(0).isEnabled);
}

TEST_F(TunnelClientTest, RefreshStatusFindsARunningTunnelOrDisarmsAStaleConfiguration) {
    connectTunnel();
    auto later = makeClient();  // a relaunch while the tunnel runs
    EXPECT_FALSE(later->restoredPreferences());
    driver->run(later->refreshStatus());
    EXPECT_TRUE(later->restoredPreferences());
    EXPECT_EQ(later->state(), TunnelState::connected);
    EXPECT_TRUE(service.configurations().at(0).isEnabled);

    // The tunnel went down while no one watched: the next refresh disarms the configuration.
    service.restart();
    auto third = makeClient();
    driver->run(third->refreshStatus());
    EXPECT_EQ(third->state(), TunnelState::disconnected);
    EXPECT_FALSE(service.configurations().at(0).isEnabled);
    EXPECT_EQ(third->activeSessionID(), "S1");
}

TEST_F(TunnelClientTest, RenewStoresTheNewCredentialsBeforeItStartsAgain) {
    connectTunnel();
    SessionCredentials target("S2", "3F2504E0-4F89-41D3-9A0C-0305E82C3301", 2e9, "blocks", "203.0.113.9");
    Watched<void> renew(client->renew(target, "Frankfurt"));
    ASSERT_TRUE(driver->drive([&] { return service.startPending(); }));
    EXPECT_EQ(std::get<Bytes>(service.startOptions()->at("KelvoSessionCredentials")), toBytes(target.encode()));
    service.finishStart();
    ASSERT_TRUE(driver->drive([&] { return renew.finished(); }));
    renew.get();
    EXPECT_EQ(client->activeSessionID(), "S2");
    EXPECT_EQ(service.configurations().at(0).localizedDescription, "Brindle VPN · Frankfurt");
}

TEST_F(TunnelClientTest, APreviewClientSimulatesWithoutTheService) {
    auto preview = makeClient(true);
    driver->run(preview->prepare());
    EXPECT_TRUE(service.configurations().empty());
    auto began = scheduler.clock().continuous();
    Watched<void> connect(preview->connect("198.51.100.7", std::nullopt, "Oregon"));
    EXPECT_EQ(preview->state(), TunnelState::connecting);
    ASSERT_TRUE(driver->drive([&] { return connect.finished(); }));
    connect.get();
    EXPECT_EQ(preview->state(), TunnelState::connected);
    EXPECT_EQ(scheduler.clock().continuous() - began, 800ms);
    preview->stopTunnel();
    EXPECT_EQ(preview->state(), TunnelState::disconnected);
    EXPECT_EQ(events(), (std::vector<std::string>{"app_tunnel_client_initialized"}));  // the real client's only
}

// The start confirmation over scripted states: one state per poll, the last one repeated.
TEST(TunnelClientWaitForConnected, JudgesTheStatesItSees) {
    using S = TunnelState;
    struct Case {
        const char* name;
        std::vector<S> states;
        std::string outcome;
        std::chrono::milliseconds after;
    };
    std::vector<Case> cases = {
        {"comes up", {S::disconnected, S::connecting, S::connected}, "<no error>", 200ms},
        {"refused after it began", {S::connecting, S::disconnected}, "Couldn’t connect. Try again.", 100ms},
        {"never began", {S::disconnected}, "Couldn’t connect. Try again.", 1000ms},
        {"goes down", {S::disconnecting}, "Couldn’t connect. Try again.", 0ms},
        {"reasserting counts as progress", {S::reconnecting}, "Connection timed out. Try again.", 15000ms},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualSleepScheduler scheduler;
        std::size_t poll = 0;
        auto read = [&] { return c.states[std::min(poll++, c.states.size() - 1)]; };
        auto begin = scheduler.clock().continuous();
        Watched<void> wait(TunnelClient::waitForConnected(
            scheduler, 15s, 1s, 100ms, [] { return true; }, read));
        scheduler.runUntil([&] { return wait.finished(); }, 20s);
        ASSERT_TRUE(wait.finished());
        std::string outcome = "<no error>";
        try {
            wait.get();
        } catch (const KelvoError& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(scheduler.clock().continuous() - begin, c.after);
    }
}

}  // namespace
}  // namespace kelvo::connectiontest
