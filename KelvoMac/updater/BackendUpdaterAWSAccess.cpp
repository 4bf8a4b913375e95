// The update's AWS sign-in, the discovery of the installation's stack and the update scope it
// yields, the maintenance locks' release and the sign-in's revocation.
#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "KelvoCore/ReleaseVersion.h"
#include "KelvoMac/aws/NativeAWS.h"
#include "KelvoMac/aws/SetupText.h"
#include "KelvoMac/updater/BackendUpdater.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

const std::string* stringAt(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string trimmedSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The first parameter with this key, when it carries a value.
std::optional<std::string> parameterValue(const Json& stack, const char* key) {
    const auto it = stack.find("Parameters");
    if (it == stack.end() || !it->is_array()) return std::nullopt;
    for (const auto& parameter : *it) {
        if (!parameter.is_object()) return std::nullopt;
        for (const auto& [name, value] : parameter.items())
            if (!value.is_string()) return std::nullopt;
    }
    for (const auto& parameter : *it) {
        const auto* name = stringAt(parameter, "ParameterKey");
        if (name && *name == key) {
            const auto* value = stringAt(parameter, "ParameterValue");
            return value ? std::optional(*value) : std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? std::nullopt : std::optional(it->second);
}

const char* const migrationNeeded =
    "This stack needs a separately reviewed migration. Pairing and state have not been changed.";

}  // namespace

std::map<std::string, std::string> stackOutputs(const Json& stack) {
    std::map<std::string, std::string> outputs;
    if (!stack.is_object()) return outputs;
    const auto it = stack.find("Outputs");
    if (it == stack.end() || !it->is_array()) return outputs;
    for (const auto& entry : *it) {
        if (!entry.is_object()) return {};
        for (const auto& [name, value] : entry.items())
            if (!value.is_string()) return {};
    }
    for (const auto& entry : *it) {
        const auto* key = stringAt(entry, "OutputKey");
        const auto* value = stringAt(entry, "OutputValue");
        if (key && value) outputs.emplace(*key, *value);  // emplace keeps the first
    }
    return outputs;
}

QCoro::Task<std::shared_ptr<BackendUpdateAWS>> BackendUpdater::signIn(CancellationToken token) {
    // A grant about to expire is never reused.
    if (record_ && record_->grant && now() + 60 >= record_->grant->expires) co_await revokeGrant(token);
    if (record_ && !record_->grant) {
        const NativeGrant grant = co_await environment_.signIn(token);
        if (!record_) throw CancellationError();
        auto record = *record_;
        record.grant = grant;
        setRecord(std::move(record));
        persist();
    }
    if (!record_ || !record_->grant) throw CancellationError();

    std::shared_ptr<BackendUpdateAWS> session = environment_.aws(*record_->grant);
    co_await session->connect(token);
    const auto identity = co_await session->callerIdentity(token);
    if (!record_) throw CancellationError();
    const auto account = identity.find("Account");
    if (!record_->configuration.accountId || account == identity.end() ||
        account->second != *record_->configuration.accountId)
        throw KelvoError("Sign in to the AWS account paired with this app.");
    session->setUpdateScope(record_->scope);
    co_return session;
}

QCoro::Task<BackendUpdateScope> BackendUpdater::discoverScope(std::shared_ptr<BackendUpdateAWS> session,
                                                              BackendUpdateRecord record, CancellationToken token) {
    const auto& configuration = record.configuration;
    if (!configuration.accountId || !configuration.installationId)
        throw KelvoError("This installation needs an owner-reviewed bootstrap upgrade.");
    const std::string accountId = *configuration.accountId;
    const std::string apiURL = trimmedSlashes(configuration.apiURL.string());

    std::vector<Json> matches;
    Json request = Json::object();
    while (true) {
        const Json reply = co_await session->call("cloudformation", "DescribeStacks", request, token);
        const auto stacks = reply.is_object() ? reply.find("Stacks") : reply.end();
        // A list of maps; anything else counts as no stacks.
        const bool listOfMaps =
            reply.is_object() && stacks != reply.end() && stacks->is_array() &&
            std::all_of(stacks->begin(), stacks->end(), [](const Json& s) { return s.is_object(); });
        if (listOfMaps) {
            for (const auto& stack : *stacks) {
                const auto outputs = stackOutputs(stack);
                const auto api = outputs.find("ApiUrl");
                if (api != outputs.end() && trimmedSlashes(api->second) == apiURL) matches.push_back(stack);
            }
        }
        const auto* next = stringAt(reply, "NextToken");
        if (!next) break;
        request = Json::object();
        request["NextToken"] = *next;
    }

    const char* const noStack = "Couldn’t identify an idle VPN stack in this account.";
    if (matches.size() != 1) throw KelvoError(noStack);
    const Json stack = matches.front();
    const auto* name = stringAt(stack, "StackName");
    const auto* stackId = stringAt(stack, "StackId");
    const auto* statusText = stringAt(stack, "StackStatus");
    const std::string status = statusText ? *statusText : std::string();
    if (!name || !NativeAWS::isInstallationStackName(*name) || !stackId ||
        !stackId->starts_with("arn:aws:cloudformation:us-west-2:" + accountId + ":stack/" + *name + "/") ||
        (status != "CREATE_COMPLETE" && status != "UPDATE_COMPLETE" && status != "UPDATE_ROLLBACK_COMPLETE"))
        throw KelvoError(noStack);
    if (stack.contains("RoleARN"))
        throw KelvoError("This stack uses a deployment role and needs a supported migration.");

    const auto outputs = stackOutputs(stack);
    const auto& target = record.target;
    const auto installedDigest = parameterValue(stack, "ReleaseSHA256");
    const auto backendVersion = lookup(outputs, "BackendVersion");
    const auto protocolVersion = lookup(outputs, "UpdateProtocolVersion");

    bool bootstrap = false;
    if (!backendVersion && !protocolVersion && target.bootstrapFrom && installedDigest) {
        const auto from = target.bootstrapFrom->find(*installedDigest);
        bootstrap = from != target.bootstrapFrom->end() && listed(target.upgradeFrom, from->second);
    }
    bool upgradable = false;
    if (protocolVersion == "1" && backendVersion && listed(target.upgradeFrom, *backendVersion)) {
        const auto installed = ReleaseVersion::parse(*backendVersion);
        const auto offered = ReleaseVersion::parse(target.version);
        upgradable = installed && offered && *installed < *offered;
    }

    const auto coreStack = lookup(outputs, "CoreStackName");
    if (!coreStack || *coreStack != *name) throw KelvoError(migrationNeeded);
    if (!bootstrap && !upgradable) throw KelvoError(migrationNeeded);
    const auto tag = lookup(outputs, "DeploymentTag");
    if (!tag || hashText(accountId + ":" + *tag).substr(0, 32) != *configuration.installationId)
        throw KelvoError(migrationNeeded);
    const auto table = lookup(outputs, "StateTable");
    if (!table || table->empty()) throw KelvoError(migrationNeeded);
    const auto installationName = parameterValue(stack, "InstallationName");
    if (!installationName) throw KelvoError(migrationNeeded);

    BackendUpdateScope scope;
    scope.stack = *name;
    scope.stackID = *stackId;
    scope.account = accountId;
    scope.table = *table;
    scope.installationName = *installationName;
    scope.id = record.id;
    scope.release = target;
    // The gate admits the template and bucket lookups only as this scope's own requests.
    session->setUpdateScope(scope);

    const Json templateReply =
        co_await session->call("cloudformation", "GetTemplate", scope.body("GetTemplate"), token);
    Json templateBody;
    if (templateReply.is_object() && templateReply.contains("TemplateBody")) {
        const auto& body = templateReply["TemplateBody"];
        templateBody = body.is_string() ? json::parse(body.get_ref<const std::string&>()) : body;
    }
    const char* const layout = "This stack layout cannot be updated automatically.";
    if (!templateBody.is_object() || !templateBody.contains("Metadata") || !templateBody["Metadata"].is_object())
        throw KelvoError(layout);
    const auto* architecture = stringAt(templateBody["Metadata"], "BrindleVPNArchitecture");
    if (!architecture || *architecture != "single-stack-v1") throw KelvoError(layout);

    const Json resource =
        co_await session->call("cloudformation", "DescribeStackResource", scope.body("DescribeStackResource"), token);
    static const std::regex bucketName("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$");
    const Json detail =
        resource.is_object() && resource.contains("StackResourceDetail") ? resource["StackResourceDetail"] : Json();
    const auto* type = stringAt(detail, "ResourceType");
    const auto* bucket = stringAt(detail, "PhysicalResourceId");
    if (!type || *type != "AWS::S3::Bucket" || !bucket || !std::regex_match(*bucket, bucketName))
        throw KelvoError("Couldn’t verify customer release storage.");

    scope.bucket = *bucket;
    scope.bootstrap = bootstrap;
    co_return scope;
}

QCoro::Task<> BackendUpdater::releaseLocks(std::shared_ptr<BackendUpdateAWS> session, BackendUpdateScope scope,
                                           CancellationToken token) {
    const Json reply = co_await session->call("dynamodb", "GetItem", scope.body("GetItem"), token);
    const Json item = reply.is_object() && reply.contains("Item") ? reply["Item"] : Json();
    const Json owner = item.is_object() && item.contains("requestID") ? item["requestID"] : Json();
    const auto* requestID = stringAt(owner, "S");
    if (!requestID || *requestID != scope.id) co_return;  // not this update's lock: nothing to release
    if (scope.bootstrap.value_or(false))
        co_await session->call("dynamodb", "DeleteItem", scope.body(BackendUpdateScope::releaseBootstrapLock), token);
    co_await session->call("dynamodb", "DeleteItem", scope.body("DeleteItem"), token);
}

QCoro::Task<> BackendUpdater::revokeGrant(CancellationToken token) {
    if (!record_ || !record_->grant) co_return;
    co_await environment_.revoke(*record_->grant, record_->configuration, token);
    if (!record_) co_return;
    auto record = *record_;
    record.grant.reset();
    setRecord(std::move(record));
    persist();
}

}  // namespace kelvo
