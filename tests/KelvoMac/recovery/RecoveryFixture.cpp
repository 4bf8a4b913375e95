/*
 * Sets up a complete recovery against local fakes: a shared test PKI and proxy route the sign-in,
 * MCP and installation backend hosts to servers in the process, and a fake AWS account carries the
 * stack list that putInstallation fills, an owner function, and hooks that let the pairing and
 * approval stacks act on the fake installation. SetUp resets the proxy's connections, starts and
 * routes each server, pairs a phone, and installs the stack templates and hooks before it makes
 * the recovery through relaunch(). relaunch() builds each AWSRecovery over the same keychain,
 * defaults and transport, so a second one sees what the first stored. run() and driveUntil()
 * advance the virtual scheduler between event-loop spins, and drive() runs whichever step the
 * record calls for next.
 */
#include "tests/KelvoMac/recovery/RecoveryFixture.h"

#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <chrono>

#include "KelvoMac/aws/SetupText.h"
#include "Platform/app/NetworkAccess.h"
#include "tests/fakes/FakeCloudFormation.h"
#include "tests/fakes/TestNetwork.h"

namespace kelvo::recoverytest {

using namespace std::chrono_literals;
using fakes::AWSFault;
using fakes::FakeAWSAccount;

// Takes the first 32 characters of the hash of account and tag joined by a colon; the backend's
// installation gets the id for kTag.
std::string installationIdFor(const std::string& tag) {
    return hashText(std::string(kAccount) + ":" + tag).substr(0, 32);
}

// Counts saves only while failAtSave is positive, and refuses exactly the failAtSave-th one. With
// failAtSave 2, the first watched update passes (saves 1), the second is refused (saves 2) and the
// third passes (saves 3). With 0, nothing is counted or refused.
bool SaveFailingKeychain::refuse() {
    return failAtSave > 0 && ++saves == failAtSave;
}

long SaveFailingKeychain::update(const std::string& account, const Bytes& data) {
    // Only updates to the watched account reach the counter.
    if (account == watched && refuse()) return keychain::notAvailable;
    return inner.update(account, data);
}

long SaveFailingKeychain::add(const std::string& account, const Bytes& data) {
    // KeychainStore adds only after an update found no item: that attempt was counted already.
    return inner.add(account, data);
}

fakes::TestPki& RecoveryFixture::pki() {
    // Made once per process, so the certificates and the covered host names stay the same across
    // tests.
    static fakes::TestPki* instance = fakes::makeKeptPki(
        {QStringLiteral("us-east-1.signin.aws.amazon.com"), QStringLiteral("aws-mcp.us-east-1.api.aws"),
         QStringLiteral("*.execute-api.us-west-2.amazonaws.com")});
    return *instance;
}

fakes::ConnectProxy& RecoveryFixture::proxy() {
    // Built on pki(), which is therefore made first; it is also made once per process, so every
    // test routes through the same proxy.
    static fakes::ConnectProxy* instance = fakes::makeKeptProxy(pki());
    return *instance;
}

namespace {

// A template of a stack the installation's templates make: these parameters, one resource.
Json stackTemplate(std::initializer_list<const char*> parameters) {
    Json declared = Json::object();
    // Each parameter is declared as a String; the single wait condition handle gives the stack a
    // resource.
    for (const char* name : parameters) declared[name] = {{"Type", "String"}};
    return {{"Parameters", declared},
            {"Resources", {{"Handler", {{"Type", "AWS::CloudFormation::WaitConditionHandle"}}}}}};
}

}  // namespace

void RecoveryFixture::SetUp() {
    auto& routes = proxy();
    // Servers from the previous test were destroyed in TearDown, so pooled connections and open
    // tunnels to them are dropped first.
    NetworkAccess::shared().clearConnectionCache();
    routes.closeTunnels();

    account = std::make_unique<FakeAWSAccount>(kAccount);
    mcp = std::make_unique<fakes::FakeMCPServer>(pki().serverConfiguration(), scheduler.clock(), *account);
    ASSERT_TRUE(mcp->listen());
    mcp->routeThrough(routes);
    signInService = std::make_unique<fakes::FakeAWSSignIn>(pki().serverConfiguration(), scheduler.clock());
    ASSERT_TRUE(signInService->listen());
    signInService->routeThrough(routes);
    // Accepts the fixed bearer that grant() hands out and any token the sign-in service itself
    // issued.
    mcp->setTokenCheck([this](const std::string& bearer) {
        return bearer == "aoaA-recovery-bearer" || signInService->issued(bearer);
    });

    fakes::FakeInstallation::Options options;
    options.installationId = installationIdFor(kTag);
    options.accountId = kAccount;
    backend = std::make_unique<fakes::FakeBackend>(pki().serverConfiguration(), scheduler.clock(), options);
    ASSERT_TRUE(backend->listen());
    backend->routeThrough(routes);
    const auto phone = crypto::P256PrivateKey::generate();
    // A phone is paired before any recovery, so tests can check that it stays paired.
    phoneKeyId = backend->installation().pairDevice(phone.publicKey().x963(), QStringLiteral("Phone"));
    account->putApi("kf7ctl0api");
    account->putFunction(kOwnerARN, [this](const Json& payload) {
        // The owner function forwards the payload's ownerAction to the installation, or an empty
        // object when there is none.
        return backend->installation().recoveryOwnerAction(payload.value("ownerAction", Json::object()));
    });

    // The account's stacks; the restore pairing stack opens the installation's pairing window and
    // the approval stack approves through the installation, as their templates' resources do.
    cloudFormation = std::make_unique<fakes::FakeCloudFormation>(*account, scheduler.clock());
    // Emptied here so each test starts without installations until putInstallation adds one.
    stacks() = Json::array();
    cloudFormation->setTemplate(kPairingTemplate, stackTemplate({"CoreStackName", "Mode"}));
    cloudFormation->setTemplate(kApprovalTemplate,
                                stackTemplate({"CoreStackName", "WindowId", "ProposalId", "Fingerprint"}));
    cloudFormation->onCreate("KelvoPair-", [this](const Json& stack, const std::map<std::string, std::string>&) {
        const auto name = stack["StackName"].get<std::string>();
        backend->installation().openPairingWindow();
        cloudFormation->setOutputs(name, {{"PairingPage", backend->pairingURL().toStdString()}});
        // The first read after the delay sees it complete.
        cloudFormation->setProgress(name, {.readsInProgress = std::max(0, pairingStackDelay - 1), .reason = {}});
    });
    cloudFormation->onCreate("KelvoApprove-", [this](const Json& stack, const std::map<std::string, std::string>& p) {
        // The approval parameters go straight to the installation's Approve action; an error fails
        // the stack with the error JSON as its reason, and otherwise the stack completes.
        const auto answer = backend->installation().recoveryOwnerAction({{"Action", "Approve"},
                                                                         {"WindowId", p.at("WindowId")},
                                                                         {"ProposalId", p.at("ProposalId")},
                                                                         {"Fingerprint", p.at("Fingerprint")}});
        const auto name = stack["StackName"].get<std::string>();
        if (answer.contains("error"))
            cloudFormation->fail(name, answer["error"].dump());
        else
            cloudFormation->complete(name);
    });

    transport = std::make_unique<InstallTransport>(scheduler);
    recovery = relaunch();
}

void RecoveryFixture::TearDown() {
    // The recovery goes first because it holds the transport pointer; pending events are then
    // drained.
    recovery.reset();
    backend.reset();
    mcp.reset();
    signInService.reset();
    cloudFormation.reset();
    transport.reset();
    VirtualSleepScheduler::drainEvents();
}

Json RecoveryFixture::installationStack(Mode mode, std::optional<std::string> recoveryVersion) const {
    const auto api = backend->apiURL().toStdString();
    Json outputs = Json::array({{{"OutputKey", "CoreStackName"}, {"OutputValue", "BrindleVPN"}},
                                {{"OutputKey", "DeviceProtocolVersion"}, {"OutputValue", "2"}},
                                {{"OutputKey", "ApiUrl"}, {"OutputValue", api}},
                                {{"OutputKey", "StateTable"}, {"OutputValue", "BrindleVPN-State"}},
                                {{"OutputKey", "UpdateProtocolVersion"}, {"OutputValue", "1"}},
                                {{"OutputKey", "BackendVersion"}, {"OutputValue", "1.4.0"}},
                                {{"OutputKey", "DeploymentTag"}, {"OutputValue", kTag}}});
    if (recoveryVersion)
        outputs.push_back({{"OutputKey", "RecoveryProtocolVersion"}, {"OutputValue", *recoveryVersion}});
    // Owner mode names the owner function and the pairing page. The other mode names pairing and
    // approval stacks and templates whose names begin with the prefixes that SetUp's hooks react
    // to.
    if (mode == Mode::owner) {
        outputs.push_back({{"OutputKey", "OwnerFunction"}, {"OutputValue", kOwnerARN}});
        outputs.push_back({{"OutputKey", "PairingPage"}, {"OutputValue", backend->pairingURL().toStdString()}});
    } else {
        outputs.push_back({{"OutputKey", "ExportDeploymentId"}, {"OutputValue", kTag}});
        outputs.push_back({{"OutputKey", "PairingStackName"}, {"OutputValue", "KelvoPair-BrindleVPN"}});
        outputs.push_back({{"OutputKey", "PairingTemplateURL"}, {"OutputValue", kPairingTemplate}});
        outputs.push_back({{"OutputKey", "PairingExecutionRoleArn"}, {"OutputValue", kRole}});
        outputs.push_back({{"OutputKey", "ExportApprovalStackPrefix"}, {"OutputValue", "KelvoApprove-BrindleVPN"}});
        outputs.push_back({{"OutputKey", "ExportApprovalTemplateUrl"}, {"OutputValue", kApprovalTemplate}});
    }
    return {{"StackName", "BrindleVPN"},
            {"StackId", "arn:aws:cloudformation:us-west-2:123456789012:stack/BrindleVPN/0a1b2c3d"},
            {"StackStatus", "UPDATE_COMPLETE"},
            {"Parameters", Json::array({{{"ParameterKey", "InstallationName"}, {"ParameterValue", "BrindleVPN"}}})},
            {"Outputs", outputs}};
}

void RecoveryFixture::putInstallation(Mode mode, std::optional<std::string> recoveryVersion) {
    stacks().push_back(installationStack(mode, std::move(recoveryVersion)));
}

NativeGrant RecoveryFixture::grant(double lifetime) const {
    // Its access token is the bearer the MCP server accepts unconditionally; it expires lifetime
    // after the virtual now.
    return {"arn:aws:signin:us-east-1::external-client/dcr/recovery", "aoaA-recovery-bearer", "aorA-refresh-1",
            scheduler.clock().now() + lifetime};
}

namespace {
QCoro::Task<NativeGrant> yieldGrant(NativeGrant grant) {
    co_return grant;
}
}  // namespace

AWSRecovery::SignInStep RecoveryFixture::signIn() {
    // Ignores cancellation, counts each call in signIns and builds the grant at call time, so each
    // sign-in's expiry starts from that moment.
    return [this](CancellationToken) {
        ++signIns;
        return yieldGrant(grant());
    };
}

std::unique_ptr<AWSRecovery> RecoveryFixture::relaunch() {
    AWSRecoveryEnvironment environment;
    environment.scheduler = &scheduler;
    // A keychain backend set by a subclass takes precedence. Keychain, defaults and transport are
    // shared, so each relaunch() reads what earlier ones stored, as a new launch would.
    environment.keychain = keychainBackend ? keychainBackend : keychain;
    environment.transport = transport.get();
    environment.signIn.browserFactory = browserFactory;
    environment.defaults = defaults.get();
    environment.deviceName = "Test Mac";
    environment.resources = resources;
    environment.update.fetchDelivery = [this](BackendUpdateTarget,
                                              CancellationToken) -> QCoro::Task<BackendUpdateDelivery> {
        // delivery() is read when the fetch runs, not when the recovery is made, and is returned
        // from a task that finishes at once.
        return [](BackendUpdateDelivery value) -> QCoro::Task<BackendUpdateDelivery> { co_return value; }(delivery());
    };
    return std::make_unique<AWSRecovery>(environment);
}

// Alternates short event-loop spins with jumps of the virtual clock to the next timer, but only
// when that timer is due within 5 s; farther timers never fire here. Returns false once the
// real-time limit has passed.
bool RecoveryFixture::driveUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto started = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - started > limit) return false;
        test::spinUntil(done, 0.02);
        if (done()) break;
        const auto next = scheduler.nextDeadline();
        if (next && *next - scheduler.clock().continuous() <= 5s) scheduler.advanceToNextTimer();
    }
    return true;
}

void RecoveryFixture::run(QCoro::Task<>&& task) {
    // Steps the same way as driveUntil, with a fixed 60 s real-time cap; an unfinished task fails
    // the assertion, which returns from run() only.
    apitest::Watched<void> watched(std::move(task));
    const auto started = std::chrono::steady_clock::now();
    while (!watched.finished() && std::chrono::steady_clock::now() - started < 60s) {
        test::spinUntil([&] { return watched.finished(); }, 0.02);
        if (watched.finished()) break;
        // Only the recovery's own pauses are this short; request time-outs lie further out.
        const auto next = scheduler.nextDeadline();
        if (next && *next - scheduler.clock().continuous() <= 5s) scheduler.advanceToNextTimer();
    }
    ASSERT_TRUE(watched.finished()) << "The recovery step did not end.";
    watched.get();
}

void RecoveryFixture::drive(AWSRecovery& r) {
    // Without a chosen target, runs discovery with the fixture's sign-in, then chooses the first
    // found target if discovery ended without error; otherwise restores the record's target.
    if (!r.record() || !r.record()->target) {
        run(r.discover(signIn()));
        if (!r.targets().empty() && !r.error()) run(r.choose(r.targets().front()));
    } else {
        run(r.restore());
    }
}

}  // namespace kelvo::recoverytest
