/*
 * Builds a fresh paired installation for each API-client test on top of a PKI and CONNECT proxy
 * made once per process and never freed. SetUp clears leftover connections, starts a fake backend
 * on the scheduler's virtual clock, routes it through the proxy, pairs the generated device key,
 * and then builds keychain, configuration, device auth, a legacy-allowing policy and the client
 * before taking over the log sink. TearDown stops the client first, gives sockets a moment to
 * close, then drops the backend and restores the keychain and log sink. drive advances virtual
 * time only across short pauses.
 */
#include "tests/KelvoMac/api/ControlClientFixture.h"

#include <QNetworkAccessManager>
#include <nlohmann/json.hpp>

#include "Platform/app/NetworkAccess.h"
#include "Platform/core/Json.h"
#include "tests/fakes/TestNetwork.h"

namespace kelvo::apitest {

// Same shape as the policy tests' document, but for app version "1.0.0"; true lowers the minimum
// backend version to "0.0.0".
std::string testPolicyText(bool allowLegacyBackend) {
    json::Json policy = json::parse(R"({"schemaVersion":1,"appVersion":"1.0.0","supportedProtocols":[1],
        "featureRequirements":{"staged-switching":"1.3.0"}})");
    policy["allowLegacyBackend"] = allowLegacyBackend;
    policy["minimumBackendVersion"] = allowLegacyBackend ? "0.0.0" : "1.2.0";
    return json::write(policy);
}

BackendManifest testManifest(std::string version, std::vector<std::string> features) {
    BackendManifest m;
    m.schemaVersion = 1;
    m.version = std::move(version);
    m.protocolVersion = 1;
    m.dataSchemaVersion = 1;
    m.runtimeVersion = "python3.12";
    m.features = std::move(features);
    m.architecture = "arm64";
    return m;
}

// A function-local static pointer that is never deleted, so the same PKI serves every test in the
// process.
fakes::TestPki& ControlClientFixture::pki() {
    static fakes::TestPki* instance = fakes::makeKeptPki({QStringLiteral("*.execute-api.us-west-2.amazonaws.com")});
    return *instance;
}

fakes::ConnectProxy& ControlClientFixture::proxy() {
    static fakes::ConnectProxy* instance = fakes::makeKeptProxy(pki());
    return *instance;
}

void ControlClientFixture::SetUp() {
    auto& routes = proxy();
    // Connections kept alive to the previous test's server are of no use to this one.
    NetworkAccess::shared().clearConnectionCache();
    routes.closeTunnels();

    // The backend gets the scheduler's clock, the same clock DeviceAuth signs with below, so
    // signatures verify on virtual time.
    backend = std::make_unique<fakes::FakeBackend>(pki().serverConfiguration(), scheduler.clock());
    ASSERT_TRUE(backend->listen());
    backend->routeThrough(routes);
    backend->installation().setCredentialMaterial(pki().credentials());
    keyId = backend->installation().pairDevice(deviceKey.publicKey().x963(), QStringLiteral("Test Mac"));

    keychain = std::make_shared<MemoryKeychain>();
    KeychainStore::setBackend(keychain);
    const auto& options = backend->installation().options();
    configuration.emplace(*URL::parse(backend->apiURL().toStdString()), "us-west-2", options.installationId,
                          options.accountId);
    auth = std::make_shared<DeviceAuth>(*configuration, scheduler.clock());
    auth->storeSigningKey(deviceKey.raw());

    // Starts permissive; tests that need the gate to refuse assign another outcome.
    policy = {AppBackendPolicy::decode(testPolicyText(true)), nullptr};
    client = makeClient();

    logs = std::make_shared<CapturingSink>();
    previousSink_ = log::sink();
    log::setSink(logs);
}

void ControlClientFixture::TearDown() {
    // Live updates are stopped before the client is released.
    if (client) client->stopLiveUpdates();
    client.reset();
    spinUntil([] { return false; }, 0.05);  // let closing sockets finish
    backend.reset();
    KeychainStore::setBackend(nullptr);
    log::setSink(previousSink_);
}

std::shared_ptr<AWSControlClient> ControlClientFixture::makeClient() {
    AWSControlClient::Environment environment;
    environment.scheduler = &scheduler;
    // The lambda returns a reference to the fixture's member, so a later assignment to policy is
    // visible through it.
    environment.policy = [this]() -> const BackendPolicyOutcome& { return policy; };
    return AWSControlClient::create(*configuration, auth, environment);
}

// Checks done() again after advancing, so a pause that was skipped is seen in the same pass; a
// deadline 2 s away is jumped to, while one 30 s away waits for the test to advance it.
bool ControlClientFixture::drive(const std::function<bool()>& done) {
    using namespace std::chrono_literals;
    return spinUntil(
        [&] {
            if (done()) return true;
            const auto next = scheduler.nextDeadline();
            if (next && *next - scheduler.clock().continuous() <= 3s) scheduler.advanceToNextTimer();
            return done();
        },
        10);
}

}  // namespace kelvo::apitest
