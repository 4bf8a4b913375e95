// The whole product's test bed: the fake deployed backend (whose session credentials come from the
// test PKI) reached through the CONNECT proxy, the real tunnel service in the test bed's client
// namespace, Debian's OpenVPN 2.6 server in the server namespace, and a paired device's stored
// deployment and key. `environment` is what the application model runs on; SetUp makes `model`
// from it. Everything runs on the real clock, as the service checks the credentials' expiry
// against it. Needs root. Include the test-support header of the test's own binary first (it
// provides test::spinUntil and test::await).
#pragma once

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <chrono>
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
#include "tests/KelvoTunnel/ServiceProcess.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/FakeBackend.h"
#include "tests/fakes/TestNetwork.h"
#include "tests/fakes/TestPki.h"

namespace kelvo {

using openvpn::testing::Testbed;

class ConnectEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Testbed::available()) GTEST_SKIP() << "needs root and Debian's openvpn";
        if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) == "ConnectTimes" &&
            !std::getenv("KELVO_BENCH_CONNECTS"))
            GTEST_SKIP() << "a benchmark: scripts/bench runs it";
        // A server that notices a silent peer within seconds, so a killed server is seen soon.
        testbed = std::make_unique<Testbed>("server", "keepalive 1 3");
        if (usesSecondServer()) {
            ASSERT_TRUE(testbed->startSecondServer());
        }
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
        arrangeInstallation(installation);
        installation.setAutoAdvance(true);
        if (startsPaired()) installation.pairDevice(deviceKey.publicKey().x963(), QStringLiteral("Test Mac"));

        char templ[] = "/tmp/kelvo-e2e-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        dir = templ;
        std::filesystem::create_directories(dir / "group");
        std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
        service = std::make_unique<ServiceProcess>(*testbed, dir);
        service->start();

        // This build's Bundle as the service reports it, so the activation check passes.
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
        defaults = std::make_shared<MemoryUserDefaults>();
        if (startsPaired()) {
            DeviceAuth(configuration, Clock::system(), keychain).storeSigningKey(deviceKey.raw());
            defaults->setData("deployment-v1", toBytes(configuration.encode()));
        }
        diagnostics = std::make_unique<ConnectionDiagnostics>(std::filesystem::path(logs.path().toStdString()), "app");
        policy = {AppBackendPolicy::decode(policyText()), nullptr};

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
        ASSERT_EQ(model->hasPairedConfiguration(), startsPaired());
    }
    // Whether this device is paired with the fake installation before the test begins.
    virtual bool startsPaired() const { return true; }
    // Whether the test bed also runs its second server (same PKI, tunnel 10.9.0.0/24).
    virtual bool usesSecondServer() const { return false; }
    // The installation's own settings, before the device is paired with it.
    virtual void arrangeInstallation(fakes::FakeInstallation&) {}
    // The application's backend policy.
    virtual std::string policyText() const {
        return R"({"schemaVersion":1,"appVersion":"1.0.0","supportedProtocols":[1],"featureRequirements":{},
            "allowLegacyBackend":true,"minimumBackendVersion":"0.0.0"})";
    }

    void TearDown() override {
        model.reset();
        test::spinUntil([] { return false; }, 0.2);
        service.reset();
        backend.reset();
        testbed.reset();
        KeychainStore::setBackend(nullptr);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    bool pingsThroughTheTunnel() const {
        return testbed->inClient("ping -c 2 -W 3 " + testbed->value("TUN_SERVER_IP") + " >/dev/null") == 0;
    }
    bool credentialsStored() const { return keychain->copyMatching(TunnelClient::credentialsAccount).status == 0; }
    TunnelState tunnelState() const { return model->tunnel()->state(); }
    // Connect as the main button does and wait for the tunnel.
    void connectAndWait() {
        auto connect = model->connect();
        ASSERT_TRUE(
            test::spinUntil([&] { return tunnelState() == TunnelState::connected && !model->wantsConnection(); }, 60))
            << "state " << rawValue(tunnelState()) << ", message " << model->message().value_or("") << "\n"
            << service->log();
    }

    std::unique_ptr<Testbed> testbed;
    std::unique_ptr<fakes::TestPki> pki;
    fakes::ConnectProxy proxy;
    std::unique_ptr<fakes::FakeBackend> backend;
    crypto::P256PrivateKey deviceKey = crypto::P256PrivateKey::generate();
    std::filesystem::path dir;
    std::unique_ptr<ServiceProcess> service;
    std::shared_ptr<TunnelServiceConnection> connection;
    std::unique_ptr<MacSystemExtension> extension;
    std::shared_ptr<MemoryKeychain> keychain;
    std::shared_ptr<MemoryUserDefaults> defaults;
    QTemporaryDir logs;
    std::unique_ptr<ConnectionDiagnostics> diagnostics;
    BackendPolicyOutcome policy;
    AppModel::Environment environment;
    std::unique_ptr<AppModel> model;
};

}  // namespace kelvo
