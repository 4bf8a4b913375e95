// One run of a local update: from the stored phase through the maintenance lock, the verified
// package, the template upload, the reviewed change set, its execution and the verification of
// the deployed backend to the finish. Every transition is persisted before the next step, so a
// run that fails or is interrupted continues from the stored phase.
#include <cmath>

#include <nlohmann/json.hpp>

#include "KelvoMac/updater/BackendUpdater.h"
#include "KelvoMac/updater/ChangeSetReview.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

// The S3 endpoint of the backend's region, for the uploaded template's virtual-hosted address.
constexpr const char* s3Endpoint = "s3.us-west-2.amazonaws.com";

std::string stringOf(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string templateKey(const BackendUpdateScope& scope) {
    return "updates/" + scope.id + "/installer.json";
}

// Pretty JSON with every object's keys sorted.
std::string sortedPrettyText(const Json& value) {
    const nlohmann::json sorted = nlohmann::json::parse(json::write(value, {.sortedKeys = true}));
    return sorted.dump(2);
}

// The template's IAM resources as sorted, pretty JSON; none when the template has no object of
// resource objects. Throws the JSON reader's error for a template that is not JSON.
std::optional<std::string> iamResources(const std::string& templateText) {
    const Json parsed = json::parse(templateText);
    if (!parsed.is_object()) return std::nullopt;
    const auto resources = parsed.find("Resources");
    if (resources == parsed.end() || !resources->is_object()) return std::nullopt;
    for (const auto& [name, resource] : resources->items())
        if (!resource.is_object()) return std::nullopt;
    Json iam = Json::object();
    for (const auto& [name, resource] : resources->items()) {
        const auto type = resource.find("Type");
        if (type != resource.end() && type->is_string() &&
            type->get_ref<const std::string&>().starts_with("AWS::IAM::"))
            iam[name] = resource;
    }
    return sortedPrettyText(iam);
}

}  // namespace

QCoro::Task<> BackendUpdater::advance(CancellationToken token) {
    if (record_ && record_->isRemote()) {
        co_await followRemoteUpdate(token);
        co_return;
    }
    co_await advanceLocal(token);
}

QCoro::Task<> BackendUpdater::advanceLocal(CancellationToken token) {
    std::shared_ptr<BackendUpdateAWS> session = co_await signIn(token);
    if (!record_) throw CancellationError();
    if (!record_->scope) {
        const BackendUpdateScope discovered = co_await discoverScope(session, *record_, token);
        if (!record_) throw CancellationError();
        auto record = *record_;
        record.scope = discovered;
        store(std::move(record));
    }
    if (!record_ || !record_->scope) throw CancellationError();

    BackendUpdateScope scope = *record_->scope;
    scope.lockTime = static_cast<std::int64_t>(std::trunc(now()));
    {
        auto record = *record_;
        record.scope = scope;
        store(std::move(record));
    }
    session->setUpdateScope(scope);

    const auto phaseIs = [this](const char* phase) { return record_ && record_->phase == phase; };
    if (phaseIs("prepare")) co_await runPrepare(session, scope, token);
    if (phaseIs("creating")) co_await runCreating(session, scope, token);
    if (phaseIs("failed"))
        throw KelvoError(
            "AWS rolled back this update. Cancel to release maintenance mode after reviewing the failure.");
    if (phaseIs("review")) {
        auto record = *record_;
        record.phase = "execute";
        store(std::move(record));
    }
    if (phaseIs("execute")) co_await runExecute(session, scope, token);
    if (phaseIs("finish")) {
        co_await finish(session, scope, token);
        co_return;
    }
    if (phaseIs("verify")) co_await runVerify(session, scope, token);
}

QCoro::Task<> BackendUpdater::runPrepare(std::shared_ptr<BackendUpdateAWS> session, BackendUpdateScope& scope,
                                         CancellationToken token) {
    setMessage("Preparing your update…");
    co_await session->call("dynamodb", "TransactWriteItems", scope.body("TransactWriteItems"), token);
    if (!record_) throw CancellationError();
    const BackendUpdateDelivery package = co_await environment_.delivery(record_->target, token);
    if (!record_) throw CancellationError();

    auto record = *record_;
    if (auto permissions = iamResources(package.template_)) record.permissions = std::move(*permissions);
    scope.releaseURL = package.releaseURL;
    scope.templateURL = "https://" + scope.bucket + "." + s3Endpoint + "/" + templateKey(scope);
    record.scope = scope;
    record.expiresAt = package.expiresAt;
    store(std::move(record));
    session->setUpdateScope(scope);

    Json upload = Json::object();
    upload["Bucket"] = scope.bucket;
    upload["Key"] = templateKey(scope);
    upload["Body"] = package.template_;
    upload["ServerSideEncryption"] = std::string("AES256");
    co_await session->call("s3", "PutObject", std::move(upload), token);
    if (!record_) throw CancellationError();
    record = *record_;
    record.phase = "creating";
    store(std::move(record));
}

QCoro::Task<> BackendUpdater::runCreating(std::shared_ptr<BackendUpdateAWS> session, const BackendUpdateScope& scope,
                                          CancellationToken token) {
    setMessage("Preparing your update…");
    // A change set of this name may exist from an earlier run: its describe below tells.
    try {
        co_await session->call("cloudformation", "CreateChangeSet", scope.body("CreateChangeSet"), token);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
    }
    while (true) {
        token.throwIfCancelled();
        const Json description =
            co_await session->call("cloudformation", "DescribeChangeSet", scope.body("DescribeChangeSet"), token);
        const std::string status = stringOf(description, "Status");
        if (status == "CREATE_COMPLETE") {
            auto changes = reviewChangeSet(description);
            if (!record_) throw CancellationError();
            auto record = *record_;
            record.changes = std::move(changes);
            record.phase = "execute";
            store(std::move(record));
            co_return;
        }
        if (status != "CREATE_PENDING" && status != "CREATE_IN_PROGRESS")
            throw KelvoError("AWS could not prepare this update. Cancel to release the maintenance lock.");
        co_await environment_.wait(3, token);
    }
}

QCoro::Task<> BackendUpdater::runExecute(std::shared_ptr<BackendUpdateAWS> session, const BackendUpdateScope& scope,
                                         CancellationToken token) {
    const Json description =
        co_await session->call("cloudformation", "DescribeChangeSet", scope.body("DescribeChangeSet"), token);
    if (!record_) throw CancellationError();
    const std::string status = stringOf(description, "ExecutionStatus");
    if (status == "AVAILABLE") {
        if (record_->expiresAt <= now() + 300) {
            auto record = *record_;
            record.phase = "review";
            store(std::move(record));
            throw KelvoError("Download access expired. Cancel and prepare a new update.");
        }
        reviewChangeSet(description);
        co_await session->call("dynamodb", "TransactWriteItems", scope.body("TransactWriteItems"), token);
        co_await session->call("cloudformation", "ExecuteChangeSet", scope.body("ExecuteChangeSet"), token);
    } else if (status != "EXECUTE_IN_PROGRESS" && status != "EXECUTE_COMPLETE") {
        throw KelvoError("The saved update cannot execute. Check its change set in AWS.");
    }
    if (!record_) throw CancellationError();
    auto record = *record_;
    record.phase = "verify";
    store(std::move(record));
}

QCoro::Task<> BackendUpdater::runVerify(std::shared_ptr<BackendUpdateAWS> session, BackendUpdateScope& scope,
                                        CancellationToken token) {
    setMessage("Updating your VPN…");
    const std::string stackName = scope.stack;
    const std::string stackID = scope.stackID;
    const bool bootstrap = scope.bootstrap.value_or(false);
    while (true) {
        token.throwIfCancelled();
        Json request = Json::object();
        request["StackName"] = stackName;
        const Json reply = co_await session->call("cloudformation", "DescribeStacks", std::move(request), token);
        if (!record_) throw CancellationError();
        const auto stacks = reply.is_object() ? reply.find("Stacks") : reply.end();
        if (!reply.is_object() || stacks == reply.end() || !stacks->is_array() || stacks->empty() ||
            !stacks->front().is_object() || !stacks->front().contains("StackId") ||
            !stacks->front()["StackId"].is_string() || stacks->front()["StackId"].get<std::string>() != stackID)
            throw KelvoError("The installation identity changed.");
        const Json& stack = stacks->front();
        const std::string status = stringOf(stack, "StackStatus");
        const auto outputs = stackOutputs(stack);
        const auto version = outputs.find("BackendVersion");
        if (status == "UPDATE_COMPLETE" && version != outputs.end() && version->second == record_->target.version)
            break;
        if (status == "UPDATE_ROLLBACK_COMPLETE") {
            auto record = *record_;
            record.phase = "failed";
            store(std::move(record));
            throw KelvoError(
                "AWS rolled back the update. Cancel to release maintenance mode after reviewing the failure.");
        }
        if (status.find("FAILED") != std::string::npos)
            throw KelvoError(
                "AWS needs attention. Repair the stack in AWS, then Resume. Maintenance mode remains enabled.");
        co_await environment_.wait(5, token);
    }

    if (bootstrap) {
        co_await session->call("dynamodb", "DeleteItem", scope.body(BackendUpdateScope::releaseBootstrapLock), token);
        if (!record_) throw CancellationError();
        scope.bootstrap = false;
        auto record = *record_;
        record.scope = scope;
        store(std::move(record));
        session->setUpdateScope(scope);
    }

    if (!record_) throw CancellationError();
    const ServerSession server = co_await environment_.status(record_->configuration, token);
    if (!record_) throw CancellationError();
    const auto& backend = server.backend;
    const auto& features = backend ? backend->features : std::vector<std::string>{};
    if (!backend || backend->version != record_->target.version || backend->dataSchemaVersion != 1 ||
        std::find(features.begin(), features.end(), "backend-updates") == features.end())
        throw KelvoError("Deployment finished but backend verification has not passed. Resume to retry.");
    if (record_->target.requiresServerRebuild && server.instanceId) {
        if (server.desired != "off" || !server.sessionId)
            throw KelvoError("Disconnect every device, then continue the update.");
        co_await environment_.deleteServer(record_->configuration, *server.sessionId, token);
        co_await rebuildServer(token);
    }

    if (!record_) throw CancellationError();
    auto record = *record_;
    record.phase = "finish";
    store(std::move(record));
    co_await finish(session, scope, token);
}

// Waits until the installation's session shows no server instance.
QCoro::Task<> BackendUpdater::rebuildServer(CancellationToken token) {
    while (true) {
        token.throwIfCancelled();
        if (!record_) throw CancellationError();
        const ServerSession server = co_await environment_.status(record_->configuration, token);
        if (!server.instanceId) co_return;
        co_await environment_.wait(5, token);
    }
}

}  // namespace kelvo
