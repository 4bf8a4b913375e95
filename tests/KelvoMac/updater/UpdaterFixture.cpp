#include "tests/KelvoMac/updater/UpdaterFixture.h"

#include "KelvoMac/aws/AWSCallGate.h"
#include "KelvoMac/aws/SetupText.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"
#include "tests/fakes/FakeCloudFormationChangeSets.h"
#include "tests/fakes/FakeDynamoDB.h"
#include "tests/fakes/FakeS3.h"

namespace kelvo::updatertest {

namespace {

using fakes::FakeCloudFormationChangeSets;

// The update's AWS session on the in-memory account, behind the application's call gate.
class AccountSession final : public BackendUpdateAWS {
public:
    explicit AccountSession(UpdaterFixture* fixture, fakes::FakeAWSAccount& account, std::string signedIn)
        : fixture_(fixture), account_(account), signedIn_(std::move(signedIn)) {}

    const std::optional<BackendUpdateScope>& updateScope() const override { return scope_; }
    void setUpdateScope(std::optional<BackendUpdateScope> scope) override { scope_ = std::move(scope); }

    QCoro::Task<> connect(CancellationToken) override {
        return voidEffect([] {});
    }
    QCoro::Task<std::map<std::string, std::string>> callerIdentity(CancellationToken) override {
        return effect<std::map<std::string, std::string>>([account = signedIn_] {
            return std::map<std::string, std::string>{
                {"Account", account}, {"Arn", "arn:aws:iam::" + account + ":root"}, {"UserId", account}};
        });
    }
    QCoro::Task<Json> call(std::string service, std::string action, Json parameters, CancellationToken token) override {
        return effect<Json>([this, service, action, parameters, token] {
            token.throwIfCancelled();
            fixture_->tick();
            AWSCallGate::check(service, action, parameters, scope_ ? &*scope_ : nullptr, nullptr, "");
            // What the script sees is the parameters as JSON text.
            const Json sent = json::parse(json::write(parameters));
            try {
                return account_.call(service, action, "us-west-2", sent);
            } catch (const fakes::AWSFault&) {
                throw KelvoError("AWS couldn’t finish this step. Try again.");
            }
        });
    }

private:
    UpdaterFixture* fixture_;
    fakes::FakeAWSAccount& account_;
    std::string signedIn_;
    std::optional<BackendUpdateScope> scope_;
};

Json output(const char* key, const std::string& value) {
    return Json{{"OutputKey", key}, {"OutputValue", value}};
}
Json parameter(const char* key, const std::string& value) {
    return Json{{"ParameterKey", key}, {"ParameterValue", value}};
}

const std::string installedSha = std::string(64, 'b');

}  // namespace

void UpdaterFixture::arrangeInstallation(fakes::FakeAWSAccount& account) {
    FakeCloudFormationChangeSets::install(account);
    fakes::FakeDynamoDB::install(account);
    fakes::FakeS3::install(account);

    account.state("cloudformation")["stacks"] = Json::array(
        {Json{{"StackName", stackName},
              {"StackId", stackId},
              {"StackStatus", "UPDATE_COMPLETE"},
              {"Parameters", Json::array({parameter("InstallationName", "Home"),
                                          parameter("ReleaseURL", "https://example.invalid/1.2.0.zip"),
                                          parameter("ReleaseSHA256", installedSha)})},
              {"Outputs", Json::array({output("ApiUrl", apiURL), output("BackendVersion", "1.2.0"),
                                       output("UpdateProtocolVersion", "1"), output("CoreStackName", stackName),
                                       output("DeploymentTag", "d3pl0y"), output("StateTable", table)})}},
         // Another installation in the same account.
         Json{{"StackName", "BrindleVPN-work"},
              {"StackId", "arn:aws:cloudformation:us-west-2:123456789012:stack/BrindleVPN-work/1"},
              {"StackStatus", "CREATE_COMPLETE"},
              {"Outputs", Json::array({output("ApiUrl", "https://zzz999.execute-api.us-west-2.amazonaws.com/")})}}});
    account.state("cloudformation")["templates"][stackName] =
        R"({"Metadata":{"BrindleVPNArchitecture":"single-stack-v1"},"Resources":{}})";
    account.state("cloudformation")["resources"][stackName]["ReleaseBucket"] =
        Json{{"LogicalResourceId", "ReleaseBucket"},
             {"ResourceType", "AWS::S3::Bucket"},
             {"PhysicalResourceId", bucket},
             {"ResourceStatus", "UPDATE_COMPLETE"}};
    FakeCloudFormationChangeSets::scriptChangeSet(
        account, Json::array({Json{{"Type", "Resource"},
                                   {"ResourceChange", Json{{"Action", "Modify"},
                                                           {"LogicalResourceId", "ControlFunction"},
                                                           {"ResourceType", "AWS::Lambda::Function"},
                                                           {"Replacement", "False"},
                                                           {"Scope", Json::array({"Properties"})},
                                                           {"Details", Json::array()}}}}}));
    FakeCloudFormationChangeSets::scriptStackUpdate(account, "UPDATE_COMPLETE", Json{{"BackendVersion", "1.3.0"}}, 2);
    fakes::FakeDynamoDB::createTable(account, table);
    fakes::FakeDynamoDB::putItem(account, table, Json{{"pk", {{"S", "SESSION"}}}, {"desired", {{"S", "off"}}}});
    fakes::FakeS3::createBucket(account, bucket);
}

void UpdaterFixture::SetUp() {
    arrangeInstallation(account);
    AppBackendPolicy p;
    p.target = target();
    policy = p;
    delivery = [this] { return BackendUpdateDelivery{templateText(), releaseURL, clock.now() + 900}; };
    status = [this] {
        ServerSession session = ServerSession::off();
        std::string version;
        for (const auto& o : stack()["Outputs"])
            if (o["OutputKey"] == "BackendVersion") version = o["OutputValue"];
        if (!version.empty()) {
            BackendManifest backend = manifest(version);
            backend.dataSchemaVersion = 1;
            session.backend = backend;
        }
        return session;
    };
}

DeploymentConfiguration UpdaterFixture::configuration() {
    return DeploymentConfiguration(*URL::parse(apiURL), "us-west-2",
                                   hashText(std::string(accountId) + ":d3pl0y").substr(0, 32), std::string(accountId));
}

BackendManifest UpdaterFixture::manifest(const std::string& version, std::vector<std::string> features) const {
    BackendManifest m;
    m.schemaVersion = 1;
    m.version = version;
    m.protocolVersion = 1;
    m.dataSchemaVersion = 1;
    m.features = std::move(features);
    return m;
}

std::string UpdaterFixture::templateText() {
    return R"({"Metadata":{"BrindleVPNArchitecture":"single-stack-v1"},"Resources":{)"
           R"("ControlFunction":{"Type":"AWS::Lambda::Function","Properties":{"Runtime":"python3.12"}},)"
           R"("ControlRole":{"Type":"AWS::IAM::Role","Properties":{"RoleName":"BrindleVPNControl"}},)"
           R"("Jobs":{"Type":"AWS::SQS::Queue"}}})";
}

BackendUpdateTarget UpdaterFixture::target() {
    BackendUpdateTarget t;
    t.version = "1.3.0";
    t.sha256 = std::string(64, 'a');
    t.installerSha256 = crypto::sha256Hex(templateText());
    t.publicKey = std::string(43, 'A');
    t.upgradeFrom = {"1.1.0", "1.2.0"};
    t.releaseNotes = "Faster reconnects.";
    return t;
}

void UpdaterFixture::makeBootstrapStack() {
    auto& s = stack();
    Json outputs = Json::array();
    for (const auto& o : s["Outputs"])
        if (o["OutputKey"] != "BackendVersion" && o["OutputKey"] != "UpdateProtocolVersion") outputs.push_back(o);
    s["Outputs"] = outputs;
    AppBackendPolicy p;
    p.target = target();
    p.target->bootstrapFrom = std::map<std::string, std::string>{{installedSha, "1.1.0"}};
    policy = p;
}

Json& UpdaterFixture::stack() {
    return *FakeCloudFormationChangeSets::stack(account, stackName);
}

Json UpdaterFixture::lockItem(const char* pk) {
    return fakes::FakeDynamoDB::item(account, table, pk);
}

void UpdaterFixture::tick() {
    ++steps;
    if (!quitAfter) return;
    if (--*quitAfter == 0) {
        quitAfter.reset();
        throw Quit{};
    }
}

BackendUpdateEnvironment UpdaterFixture::environment() {
    BackendUpdateEnvironment e;
    e.remote = [this](DeploymentConfiguration, std::string method, std::optional<BackendUpdateTarget> t,
                      CancellationToken token) {
        return effect<ServerUpdateStatus>([this, method, t, token] {
            token.throwIfCancelled();
            tick();
            remoteCalls.push_back(t ? method + " " + t->version : method);
            if (remoteReplies.empty()) return ServerUpdateStatus{std::nullopt, std::nullopt, "idle", std::nullopt};
            auto reply = remoteReplies.front();
            remoteReplies.pop_front();
            return reply();
        });
    };
    e.signIn = [this](CancellationToken) {
        return effect<NativeGrant>([this] {
            tick();
            ++signIns;
            const auto n = std::to_string(signIns);
            return NativeGrant{"client-" + n, "access-" + n, "refresh-" + n, clock.now() + 3600};
        });
    };
    e.aws = [this](NativeGrant) -> std::shared_ptr<BackendUpdateAWS> {
        return std::make_shared<AccountSession>(this, account, signedInAccount);
    };
    e.delivery = [this](BackendUpdateTarget, CancellationToken) {
        return effect<BackendUpdateDelivery>([this] {
            tick();
            return delivery();
        });
    };
    e.policy = [this] { return policy; };
    e.status = [this](DeploymentConfiguration, CancellationToken) {
        return effect<ServerSession>([this] {
            tick();
            return status();
        });
    };
    e.deleteServer = [this](DeploymentConfiguration, std::string sessionId, CancellationToken) {
        return effect<ServerSession>([this, sessionId] {
            tick();
            deletedServers.push_back(sessionId);
            return ServerSession::off();
        });
    };
    e.revoke = [this](NativeGrant grant, DeploymentConfiguration, CancellationToken) {
        return voidEffect([this, grant] {
            tick();
            if (revokeFailure) throw KelvoError(*revokeFailure);
            revoked.push_back(grant.refresh);
        });
    };
    e.read = [this] { return storage; };
    e.write = [this](Bytes bytes) {
        tick();
        if (writeFailure) throw KelvoError(*writeFailure);
        storage = bytes;
        writes.push_back(json::parse(std::string(bytes.begin(), bytes.end())));
    };
    e.remove = [this] {
        tick();
        storage.reset();
    };
    e.wait = [this](double seconds, CancellationToken token) {
        return voidEffect([this, seconds, token] {
            token.throwIfCancelled();
            waits.push_back(seconds);
            if (onWait) onWait();
        });
    };
    return e;
}

std::unique_ptr<BackendUpdater> UpdaterFixture::launch() {
    return std::make_unique<BackendUpdater>(environment(), &clock);
}

std::optional<BackendUpdateRecord> UpdaterFixture::stored() const {
    if (!storage) return std::nullopt;
    const Json value = json::parse(std::string(storage->begin(), storage->end()));
    if (value.is_null()) return std::nullopt;
    return BackendUpdateRecord::fromJson(value);
}

std::vector<std::string> UpdaterFixture::storedPhases() const {
    std::vector<std::string> phases;
    for (const auto& w : writes)
        if (w.is_object() && (phases.empty() || phases.back() != w["phase"])) phases.push_back(w["phase"]);
    return phases;
}

std::vector<std::string> UpdaterFixture::awsCalls() const {
    std::vector<std::string> calls;
    for (const auto& c : account.calls())
        if (c.service != "sts") calls.push_back(c.service + ":" + c.operation);
    return calls;
}

int UpdaterFixture::callCount(const std::string& operation) const {
    int n = 0;
    for (const auto& c : account.calls())
        if (c.operation == operation) ++n;
    return n;
}

}  // namespace kelvo::updatertest
