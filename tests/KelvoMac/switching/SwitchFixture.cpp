/*
 * Builds each switching test's world: a fake backend reached through a CONNECT proxy on a
 * process-wide PKI, a paired device whose deployment, signing key and defaults sit in memory
 * stores, and an in-process tunnel service, then creates the model. `drive` spins the real event
 * loop, completes pending service starts and stops according to `startOutcome`, and moves virtual
 * time only after several quiet passes. The remaining helpers connect, start a switch and read ids
 * and sessions from the model, keychain and installation. `makeModel` relies on every member that
 * SetUp fills before it.
 */
#include "tests/KelvoMac/switching/SwitchFixture.h"

#include <QNetworkAccessManager>
#include <nlohmann/json.hpp>

#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/KeychainStore.h"
#include "Platform/app/NetworkAccess.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Json.h"
#include "tests/Platform/app/AppTestSupport.h"
#include "tests/fakes/TestNetwork.h"

namespace kelvo::switchtest {

using namespace std::chrono_literals;

// Absent maps to "-"; "?" covers a value outside the listed stages.
std::string stageName(const std::optional<AppModel::SwitchStage>& stage) {
    if (!stage) return "-";
    switch (*stage) {
        case AppModel::SwitchStage::preparing: return "preparing";
        case AppModel::SwitchStage::connecting: return "connecting";
        case AppModel::SwitchStage::confirming: return "confirming";
        case AppModel::SwitchStage::recovering: return "recovering";
    }
    return "?";
}

// Created once per process and never freed, so every test shares one PKI, and the proxy is built
// on it.
fakes::TestPki& SwitchFixture::pki() {
    static fakes::TestPki* instance = fakes::makeKeptPki({QStringLiteral("*.execute-api.us-west-2.amazonaws.com")});
    return *instance;
}

fakes::ConnectProxy& SwitchFixture::proxy() {
    static fakes::ConnectProxy* instance = fakes::makeKeptProxy(pki());
    return *instance;
}

// Reset because a test may have replaced it; cached connections and open proxy tunnels are dropped
// so nothing from an earlier test is reused.
void SwitchFixture::SetUp() {
    startOutcome = [](const std::string&) { return StartOutcome::connect; };
    Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoUsesSystemExtension", "true"}}));
    auto& routes = proxy();
    NetworkAccess::shared().clearConnectionCache();
    routes.closeTunnels();

    // The backend reads the scheduler's clock, so its timestamps follow virtual time.
    backend = std::make_unique<fakes::FakeBackend>(pki().serverConfiguration(), scheduler.clock());
    ASSERT_TRUE(backend->listen());
    backend->routeThrough(routes);
    auto& fake = installation();
    fake.setCredentialMaterial(pki().credentials());
    fake.setServerAddress(QStringLiteral("198.51.100.7"));
    fake.setLocations(json::parse(R"([
        {"region":"us-west-2","name":"Oregon","country":"United States","countryCode":"US","available":true},
        {"region":"eu-central-1","name":"Frankfurt","country":"Germany","countryCode":"DE","available":true},
        {"region":"ap-southeast-2","name":"Sydney","country":"Australia","countryCode":"AU","available":false}])"));
    fake.setBackendManifest(json::parse(R"({"schemaVersion":1,"version":"1.4.0","protocolVersion":1,
        "dataSchemaVersion":1,"runtimeVersion":"python3.12","features":["staged-switching"],"architecture":"arm64"})"));
    // keyId identifies this device's session for backendSession.
    keyId = fake.pairDevice(deviceKey.publicKey().x963(), QStringLiteral("Test Mac"));

    keychain = std::make_shared<MemoryKeychain>();
    KeychainStore::setBackend(keychain);
    const auto& options = fake.options();
    DeploymentConfiguration configuration(*URL::parse(backend->apiURL().toStdString()), "us-west-2",
                                          options.installationId, options.accountId);
    // The signing key and deployment are stored before any model exists, so the new model finds a
    // paired configuration, checked at the end of SetUp.
    DeviceAuth(configuration, scheduler.clock(), keychain).storeSigningKey(deviceKey.raw());
    defaults = std::make_shared<MemoryUserDefaults>();
    defaults->setData("deployment-v1", toBytes(configuration.encode()));
    // The policy requires staged-switching from backend 1.3.0; the manifest above advertises 1.4.0
    // with that feature.
    policy = {AppBackendPolicy::decode(R"({"schemaVersion":1,"appVersion":"1.0.0","supportedProtocols":[1],
        "featureRequirements":{"staged-switching":"1.3.0"},"allowLegacyBackend":true,"minimumBackendVersion":"0.0.0"})"),
              nullptr};

    service = std::make_unique<InProcessTunnelService>();
    service->start();
    connection = std::make_shared<TunnelServiceConnection>(service->socket(), scheduler);
    extension = std::make_unique<MacSystemExtension>(service->socket(), Bundle::main(), scheduler);
    diagnostics = std::make_unique<ConnectionDiagnostics>(std::filesystem::path(logs.path().toStdString()), "app",
                                                          524288, scheduler.clock());
    makeModel();
    ASSERT_TRUE(model->hasPairedConfiguration());
}

// The model goes first; the short spin lets closing sockets finish before the service and backend
// they use are destroyed.
void SwitchFixture::TearDown() {
    model.reset();
    test::spinUntil([] { return false; }, 0.05);  // let closing sockets finish
    service.reset();
    backend.reset();
    KeychainStore::setBackend(nullptr);
}

void SwitchFixture::makeModel() {
    if (model) {
        // Disconnecting first keeps a stage signal from the dying model out of the lambda, which
        // reads `model`.
        QObject::disconnect(stageWatch_);
        model.reset();
    }
    AppModel::Environment environment;
    environment.scheduler = &scheduler;
    environment.defaults = defaults;
    environment.keychain = keychain;
    environment.arguments = std::vector<std::string>{"KelvoMac"};
    environment.diagnostics = diagnostics.get();
    // The policy is returned by reference, so a test that changes `policy` changes what the model
    // sees on its next read.
    environment.policy = [this]() -> const BackendPolicyOutcome& { return policy; };
    environment.makeTunnelClient = connectiontest::tunnelClients(&scheduler, connection, extension, diagnostics);
    model = std::make_unique<AppModel>(environment);
    stages.clear();
    stageWatch_ = QObject::connect(model.get(), &AppModel::switchStageChanged,
                                   [this] { stages.push_back(stageName(model->switchStage())); });
}

bool SwitchFixture::drive(const std::function<bool()>& done, double seconds) {
    int quiet = 0;
    // A pending start is left untouched when the outcome is hold, so the test decides when it
    // finishes.
    return test::spinUntil(
        [&] {
            if (done()) return true;
            if (service->startPending()) {
                auto outcome = startOutcome(activeSessionID().value_or(""));
                if (outcome == StartOutcome::connect) service->finishStart();
                if (outcome == StartOutcome::fail)
                    service->finishStart(tunnel::TunnelError("Carrack", 6, "Can’t connect."));
            }
            if (service->stopPending()) service->finishStop();
            // Pushed events on their way arrive before time moves.
            const auto next = scheduler.nextDeadline();
            // Time jumps only when nothing waits on the service and the next timer is at most 3 s
            // away, and only on the fourth quiet pass in a row: a 2 s poll fires after four quiet
            // passes, while a 30 s request time-out is never reached this way.
            if (connection->isIdle() && !extension->pending() && next && *next - scheduler.clock().continuous() <= 3s) {
                if (++quiet > 3) {
                    quiet = 0;
                    scheduler.advanceToNextTimer();
                }
            } else {
                quiet = 0;
            }
            return done();
        },
        seconds);
}

void SwitchFixture::connectInOregon() {
    // Automatic advances bring the server to ready without help; switching them off afterwards
    // lets tests move the switch's server only by hand.
    installation().setAutoAdvance(true);
    run(model->loadLocations(true));
    Watched<void> connecting(model->connect());
    ASSERT_TRUE(drive([&] {
        return connecting.finished() && tunnelState() == TunnelState::connected && !model->connectingTunnel() &&
               model->session().serverState == ServerState::ready;
    })) << model->message().value_or("");
    installation().setAutoAdvance(false);
    // The monitor has nothing left to watch once the connection is up.
    model->stopMonitoring();
    ASSERT_TRUE(drive([&] { return !model->monitor(); }));
    sourceSessionId = *model->session().sessionId;
    ASSERT_EQ(activeSessionID(), sourceSessionId);
    backend->clearRequests();
}

std::unique_ptr<Watched<void>> SwitchFixture::startSwitch(const std::string& region) {
    // With no matching region, nothing is selected and the check below fails.
    for (const auto& location : model->locations())
        if (location.region == region) model->selectRegion(location);
    EXPECT_EQ(model->selectedRegion(), region);
    return std::make_unique<Watched<void>>(model->selectLocation());
}

std::string SwitchFixture::stagedSwitchId() {
    // Also stops when the stage is gone, so a switch that ended before staging yields an empty id.
    EXPECT_TRUE(drive([&] { return model->switchID().has_value() || !model->switchStage(); }));
    return model->switchID().value_or("");
}

std::string SwitchFixture::tunnelDescription() const {
    const auto& manager = model->tunnel()->manager();
    return manager ? manager->localizedDescription : std::string();
}

// Decodes the session id of the credentials stored in the keychain, or nothing when none are
// stored.
std::optional<std::string> SwitchFixture::storedCredentialsSession() const {
    auto item = keychain->copyMatching(TunnelClient::credentialsAccount);
    if (!item.data) return std::nullopt;
    return SessionCredentials::decode(toString(*item.data)).sessionId;
}

ServerSession SwitchFixture::backendSession() {
    return ServerSession::fromJson(installation().sessionFor(keyId));
}

}  // namespace kelvo::switchtest
