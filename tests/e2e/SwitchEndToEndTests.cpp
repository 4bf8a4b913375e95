// A location switch end to end: the application model, headless, against the fake deployed
// backend, the real tunnel service in the test bed's client namespace, and two Debian OpenVPN 2.6
// servers with the same PKI that stand for two regions (the fake hands out credentials for the
// second one when the switch's target is ready). The tunnel addresses (10.8.0.1 on the first
// server, 10.9.0.1 on the second) and the servers' logs tell which server carries the traffic.
// Everything runs on the real clock. Needs root.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/connection/MacSystemExtension.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/NetworkAccess.h"
#include "Platform/app/TunnelServiceConnection.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Json.h"
#include "tests/KelvoTunnel/ServiceProcess.h"
#include "tests/Platform/app/AppTestSupport.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/FakeBackend.h"
#include "tests/fakes/TestNetwork.h"
#include "tests/fakes/TestPki.h"

namespace kelvo {
namespace {

using openvpn::testing::Testbed;
namespace fs = std::filesystem;

class SwitchEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Testbed::available()) GTEST_SKIP() << "needs root and Debian's openvpn";
        // Servers that notice a silent peer within seconds.
        testbed = std::make_unique<Testbed>("server", "keepalive 1 3");
        ASSERT_TRUE(testbed->startSecondServer());
        pki = std::make_unique<fakes::TestPki>(fakes::TestPki::create(
            QString::fromStdString(testbed->pki()), {QStringLiteral("*.execute-api.us-west-2.amazonaws.com")},
            {QStringLiteral("--keyalg"), QStringLiteral("rsa")}));
        ASSERT_TRUE(proxy.listen());
        fakes::routeProcessThrough(proxy, *pki);
        NetworkAccess::shared().clearConnectionCache();

        backend = std::make_unique<fakes::FakeBackend>(pki->serverConfiguration(), Clock::system());
        ASSERT_TRUE(backend->listen());
        backend->routeThrough(proxy);
        auto& installation = backend->installation();
        installation.setCredentialMaterial(pki->credentials());
        installation.setServerAddress(QString::fromStdString(testbed->value("SERVER_IP")));
        installation.setLocations(json::parse(R"([
            {"region":"us-west-2","name":"Oregon","country":"United States","countryCode":"US","available":true},
            {"region":"eu-central-1","name":"Frankfurt","country":"Germany","countryCode":"DE","available":true}])"));
        installation.setBackendManifest(json::parse(R"({"schemaVersion":1,"version":"1.4.0","protocolVersion":1,
            "dataSchemaVersion":1,"runtimeVersion":"python3.12","features":["staged-switching"],"architecture":"arm64"})"));
        installation.setAutoAdvance(true);
        installation.pairDevice(deviceKey.publicKey().x963(), QStringLiteral("Test Mac"));

        char templ[] = "/tmp/kelvo-e2e-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir = templ;
        fs::create_directories(dir / "group");
        std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
        service = std::make_unique<ServiceProcess>(*testbed, dir);
        service->start();

        auto version = tunnel::testing::Client(service->socket()).request("version")["result"];
        Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", version["version"], version["build"],
                               {{"KelvoUsesSystemExtension", "true"}}));
        connection = std::make_shared<TunnelServiceConnection>(service->socket(), SleepScheduler::system());
        extension = std::make_unique<MacSystemExtension>(service->socket(), Bundle::main(), SleepScheduler::system());

        keychain = std::make_shared<MemoryKeychain>();
        KeychainStore::setBackend(keychain);
        const auto& options = installation.options();
        DeploymentConfiguration configuration(*URL::parse(backend->apiURL().toStdString()), "us-west-2",
                                              options.installationId, options.accountId);
        DeviceAuth(configuration, Clock::system(), keychain).storeSigningKey(deviceKey.raw());
        defaults = std::make_shared<MemoryUserDefaults>();
        defaults->setData("deployment-v1", toBytes(configuration.encode()));
        diagnostics = std::make_unique<ConnectionDiagnostics>(fs::path(logs.path().toStdString()), "app");
        policy = {AppBackendPolicy::decode(R"({"schemaVersion":1,"appVersion":"1.0.0","supportedProtocols":[1],
            "featureRequirements":{"staged-switching":"1.3.0"},"allowLegacyBackend":true,
            "minimumBackendVersion":"0.0.0"})"),
                  nullptr};

        AppModel::Environment environment;
        environment.scheduler = &SleepScheduler::system();
        environment.defaults = defaults;
        environment.keychain = keychain;
        environment.arguments = std::vector<std::string>{"KelvoMac"};
        environment.diagnostics = diagnostics.get();
        environment.policy = [this]() -> const BackendPolicyOutcome& { return policy; };
        environment.makeTunnelClient = [this](bool preview) {
            TunnelClient::Environment e;
            e.connection = connection;
            e.systemExtension = extension.get();
            e.diagnostics = diagnostics.get();
            return std::make_shared<TunnelClient>(preview, e);
        };
        model = std::make_unique<AppModel>(environment);
        ASSERT_TRUE(model->hasPairedConfiguration());
    }
    void TearDown() override {
        model.reset();
        test::spinUntil([] { return false; }, 0.2);
        service.reset();
        backend.reset();
        testbed.reset();
        KeychainStore::setBackend(nullptr);
        if (!dir.empty()) fs::remove_all(dir);
    }

    // The client's tunnel address lies in that server's tunnel network ("10.8.0." or "10.9.0.").
    bool tunnelAddressIn(const std::string& prefix) const {
        return testbed->inClient("ip -4 -o addr show | grep -q ' inet " + prefix + "'") == 0;
    }
    bool pings(const std::string& address, int count = 2) const {
        return testbed->inClient("ping -c " + std::to_string(count) + " -W 2 " + address + " >/dev/null 2>&1") == 0;
    }
    TunnelState tunnelState() const { return model->tunnel()->state(); }
    std::string tunnelDescription() const {
        const auto& manager = model->tunnel()->manager();
        return manager ? manager->localizedDescription : std::string();
    }
    // Connects in Oregon (the first server) as the main button does.
    void connectInOregon() {
        test::await(model->handleAppActivation());
        ASSERT_EQ(model->locations().size(), 2u);
        auto connect = model->connect();
        ASSERT_TRUE(
            test::spinUntil([&] { return tunnelState() == TunnelState::connected && !model->wantsConnection(); }, 60))
            << "message " << model->message().value_or("") << "\n"
            << service->log();
        ASSERT_TRUE(pings(testbed->value("TUN_SERVER_IP")));
        ASSERT_TRUE(tunnelAddressIn("10.8.0."));
        model->stopMonitoring();
        // Frankfurt's server is the second one.
        backend->installation().setServerAddress(QString::fromStdString(testbed->value("SERVER2_IP")));
    }
    void chooseFrankfurt() {
        for (const auto& location : model->locations())
            if (location.region == "eu-central-1") model->selectRegion(location);
        ASSERT_EQ(model->selectedRegion(), "eu-central-1");
    }

    std::unique_ptr<Testbed> testbed;
    std::unique_ptr<fakes::TestPki> pki;
    fakes::ConnectProxy proxy;
    std::unique_ptr<fakes::FakeBackend> backend;
    crypto::P256PrivateKey deviceKey = crypto::P256PrivateKey::generate();
    fs::path dir;
    std::unique_ptr<ServiceProcess> service;
    std::shared_ptr<TunnelServiceConnection> connection;
    std::unique_ptr<MacSystemExtension> extension;
    std::shared_ptr<MemoryKeychain> keychain;
    std::shared_ptr<MemoryUserDefaults> defaults;
    QTemporaryDir logs;
    std::unique_ptr<ConnectionDiagnostics> diagnostics;
    BackendPolicyOutcome policy;
    std::unique_ptr<AppModel> model;
};

TEST_F(SwitchEndToEnd, TheConnectionMovesToTheSecondServerAndTheSourceSessionIsCommittedAway) {
    connectInOregon();
    const auto source = *model->session().sessionId;
    chooseFrankfurt();

    const auto began = std::chrono::steady_clock::now();
    auto switching = model->selectLocation();
    ASSERT_TRUE(test::spinUntil([&] { return !model->switchStage(); }, 120)) << service->log();
    ASSERT_EQ(model->message(), std::nullopt) << service->log();
    // Traffic through the target: the second server's tunnel address answers.
    bool through = false;
    for (int i = 0; i < 30 && !through; ++i) through = pings(testbed->value("TUN_SERVER2_IP"), 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(through) << service->log();
    std::printf("KELVO_SWITCH_SECONDS=%.2f (selectLocation to traffic through the target)\n", seconds);
    std::fflush(stdout);

    EXPECT_TRUE(tunnelAddressIn("10.9.0."));
    EXPECT_FALSE(tunnelAddressIn("10.8.0."));
    EXPECT_NE(testbed->secondServerLog().find("Peer Connection Initiated"), std::string::npos);
    const auto id = model->switchID().value_or("");
    EXPECT_EQ(model->session().sessionId, id);
    EXPECT_EQ(model->tunnel()->activeSessionID(), id);
    EXPECT_EQ(tunnelDescription(), "Brindle VPN · Frankfurt");
    EXPECT_EQ(model->connectedLocationName(), "Frankfurt");
    // The fake committed the switch: its session is the target's, the source's is gone.
    EXPECT_EQ(backend->requests("POST", QByteArray::fromStdString("/switch/" + id + "/commit")).size(), 1);
    EXPECT_EQ(backend->installation().sessionId(), id);
    EXPECT_NE(backend->installation().sessionId(), source);

    test::await(model->disconnect());
    EXPECT_EQ(tunnelState(), TunnelState::disconnected);
}

TEST_F(SwitchEndToEnd, ATargetKilledWhileConfirmingRollsBackToTheSourceWithItsName) {
    connectInOregon();
    const auto source = *model->session().sessionId;
    // The backend's commit fails while the target is gone.
    auto held = fakes::CannedReply::message(500, QStringLiteral("The new server stopped responding."));
    held.action = fakes::CannedReply::Action::Hold;
    backend->script("POST", "/switch/*/commit", held);
    backend->script("POST", "/switch/*/commit",
                    fakes::CannedReply::message(500, QStringLiteral("The new server stopped responding.")), 2);
    chooseFrankfurt();

    auto switching = model->selectLocation();
    ASSERT_TRUE(test::spinUntil([&] { return backend->heldCount() == 1; }, 120)) << service->log();
    EXPECT_EQ(model->switchStage(), AppModel::SwitchStage::confirming);
    ASSERT_TRUE(testbed->killSecondServer());
    backend->releaseHeld();
    ASSERT_TRUE(test::spinUntil([&] { return !model->switchStage(); }, 120)) << service->log();

    EXPECT_EQ(model->message(), "Couldn’t switch. Try again.");
    EXPECT_EQ(tunnelState(), TunnelState::connected);
    EXPECT_EQ(model->tunnel()->activeSessionID(), source);
    EXPECT_EQ(tunnelDescription(), "Brindle VPN · Oregon");
    EXPECT_TRUE(pings(testbed->value("TUN_SERVER_IP"))) << service->log();
    EXPECT_TRUE(tunnelAddressIn("10.8.0."));
    EXPECT_EQ(backend->installation().sessionId(), source);
    EXPECT_EQ(
        backend->requests("DELETE", QByteArray::fromStdString("/switch/" + model->switchID().value_or(""))).size(), 1);
    EXPECT_TRUE(model->hasPendingLocationSelection());
    test::await(model->disconnect());
}

}  // namespace
}  // namespace kelvo
