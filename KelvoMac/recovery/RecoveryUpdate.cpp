// A recovery update's record form and its creation: the release, the account and the
// installation's stack are checked before anything in AWS changes.
#include "KelvoMac/recovery/RecoveryUpdate.h"

#include <QUuid>
#include <nlohmann/json.hpp>
#include <regex>

#include "KelvoCore/ReleaseVersion.h"
#include "KelvoMac/aws/SetupText.h"
#include "KelvoMac/recovery/RecoveryReplyText.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

// These are the refusals make() throws. Several checks share one sentence: every shape, account,
// role or status mismatch in checkedStack gives kStackBusy, and every output mismatch gives
// kUnsupportedVersion.
constexpr const char* kRebuildsServer = "This recovery update must preserve the existing server.";
constexpr const char* kOtherAccount = "Sign in to the AWS account that owns this VPN.";
constexpr const char* kStackBusy = "The VPN must finish its current AWS operation before updating.";
constexpr const char* kUnsupportedVersion =
    "This release does not support updating your VPN version. Your installation has not changed.";
constexpr const char* kNeedsMigration = "This installation needs a supported migration.";
constexpr const char* kStorageUnverified = "Couldn’t verify update storage.";

// The one stack of the reply, settled, of this account and name, created without a service role.
const Json& checkedStack(const Json& reply, const RecoveryTarget& target) {
    // A reply that is not an object, lacks "Stacks", or holds anything but exactly one object is
    // refused as busy rather than as a format error.
    const auto stacks = reply.is_object() ? reply.find("Stacks") : reply.end();
    if (stacks == reply.end() || !stacks->is_array() || stacks->size() != 1 || !(*stacks)[0].is_object())
        throw KelvoError(kStackBusy);
    const auto& stack = (*stacks)[0];
    // The StackId must begin with the us-west-2 ARN prefix for this account and stack name,
    // followed by "/". For name "vpn", an id containing "/stack/vpn2/" is therefore refused, as is
    // a same-named stack in another account or region.
    const auto* id = recoveryTextMember(stack, "StackId");
    if (!id || !std::string_view(*id).starts_with("arn:aws:cloudformation:us-west-2:" + target.account + ":stack/" +
                                                  target.name + "/"))
        throw KelvoError(kStackBusy);
    // Any RoleARN member refuses the stack, whatever its value.
    if (stack.contains("RoleARN")) throw KelvoError(kStackBusy);
    const auto* status = recoveryTextMember(stack, "StackStatus");
    // A missing status becomes the empty string, which matches none of the three settled states.
    // Every other state, including in-progress and failed ones, refuses with the busy sentence.
    const std::string state = status ? *status : "";
    if (state != "CREATE_COMPLETE" && state != "UPDATE_COMPLETE" && state != "UPDATE_ROLLBACK_COMPLETE")
        throw KelvoError(kStackBusy);
    return stack;
}

// Returns the value of the first parameter whose key is "InstallationName". Entries without a text
// key are skipped. A missing or non-list Parameters, no such key, or that key without a text value
// all refuse.
std::string installationNameOf(const Json& stack) {
    const auto parameters = stack.find("Parameters");
    if (parameters == stack.end() || !parameters->is_array()) throw KelvoError(kUnsupportedVersion);
    for (const auto& parameter : *parameters) {
        const auto* key = recoveryTextMember(parameter, "ParameterKey");
        if (!key || *key != "InstallationName") continue;
        const auto* value = recoveryTextMember(parameter, "ParameterValue");
        if (!value) throw KelvoError(kUnsupportedVersion);
        return *value;
    }
    throw KelvoError(kUnsupportedVersion);
}

// The core stack name and API URL must equal the target's, and the update protocol must be "1".
// The installed BackendVersion must also appear in release.upgradeFrom.
void checkOutputs(const Json& stack, const RecoveryTarget& target, const BackendUpdateTarget& release) {
    const auto outputs = recoveryStackOutputs(stack);
    const auto* core = recoveryFindText(outputs, "CoreStackName");
    const auto* api = recoveryFindText(outputs, "ApiUrl");
    const auto* updateProtocol = recoveryFindText(outputs, "UpdateProtocolVersion");
    const auto* installed = recoveryFindText(outputs, "BackendVersion");
    if (!core || *core != target.name || !api || *api != target.apiURL.string() || !updateProtocol ||
        *updateProtocol != "1" || !installed ||
        std::find(release.upgradeFrom.begin(), release.upgradeFrom.end(), *installed) == release.upgradeFrom.end())
        throw KelvoError(kUnsupportedVersion);
    // A listed version is still refused unless ReleaseVersion orders it strictly below the
    // release. An installed version equal to release.version therefore fails here.
    if (!(ReleaseVersion(*installed) < ReleaseVersion(release.version))) throw KelvoError(kUnsupportedVersion);
    const auto* tag = recoveryFindText(outputs, "DeploymentTag");
    // The installation id must equal the first 32 characters of hashText over "account:tag". A
    // DeploymentTag that hashes to another id under this account is refused.
    if (!tag || hashText(target.account + ":" + *tag).substr(0, 32) != target.installation)
        throw KelvoError(kUnsupportedVersion);
    const auto* table = recoveryFindText(outputs, "StateTable");
    // make() later dereferences the StateTable lookup without a check, relying on this refusal of
    // a missing or empty name.
    if (!table || table->empty()) throw KelvoError(kUnsupportedVersion);
}

}  // namespace

// Builds the same key advance() uploads to, under the bucket's host. Both scope.bucket and
// scope.id must already be set when this is called.
std::string RecoveryUpdate::templateURLOf(const BackendUpdateScope& scope) {
    return "https://" + scope.bucket + releaseStorageHostSuffix() + "/updates/" + scope.id + "/installer.json";
}

QCoro::Task<RecoveryUpdate> RecoveryUpdate::make(RecoveryUpdateAWS& aws, RecoveryTarget target,
                                                 BackendUpdateTarget release, CancellationToken token) {
    // Refused before any AWS request is made.
    if (release.requiresServerRebuild) throw KelvoError(kRebuildsServer);
    const auto identity = co_await aws.callerIdentity(token);
    const auto account = identity.find("Account");
    // A missing "Account" key refuses the same way as a different account.
    if (account == identity.end() || account->second != target.account) throw KelvoError(kOtherAccount);

    Json lookup = Json::object();
    lookup["StackName"] = target.name;
    const auto reply = co_await aws.call("cloudformation", "DescribeStacks", std::move(lookup), token);
    // The result is a reference into reply, which stays alive for the rest of the coroutine.
    const auto& stack = checkedStack(reply, target);
    checkOutputs(stack, target, release);

    BackendUpdateScope scope;
    scope.stack = target.name;
    // checkedStack already required StackId to be text, so this read meets no other type.
    scope.stackID = stack["StackId"].get<std::string>();
    scope.account = target.account;
    // Read without a null check because checkOutputs refused a missing or empty StateTable.
    scope.table = *recoveryFindText(recoveryStackOutputs(stack), "StateTable");
    scope.installationName = installationNameOf(stack);
    // A fresh lowercase UUID without braces names this update. It becomes part of the template's
    // S3 key and URL.
    scope.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    scope.release = release;
    // Set before GetTemplate and DescribeStackResource, whose request bodies come from scope.body.
    aws.setUpdateScope(scope);

    const auto templateReply = co_await aws.call("cloudformation", "GetTemplate", scope.body("GetTemplate"), token);
    const auto body = templateReply.is_object() ? templateReply.find("TemplateBody") : templateReply.end();
    Json document;
    // TemplateBody may arrive as JSON text or as an object. Any other shape leaves document null,
    // which then fails the architecture check.
    if (body != templateReply.end() && body->is_string()) {
        document = json::parse(body->get<std::string>());
    } else if (body != templateReply.end() && body->is_object()) {
        document = *body;
    }
    const auto metadata = document.is_object() ? document.find("Metadata") : document.end();
    const auto* architecture =
        metadata != document.end() ? recoveryTextMember(*metadata, "BrindleVPNArchitecture") : nullptr;
    // The architecture marker is read from the template's Metadata. A template without the
    // single-stack-v1 marker is refused as needing a migration.
    if (!architecture || *architecture != "single-stack-v1") throw KelvoError(kNeedsMigration);

    const auto resource =
        co_await aws.call("cloudformation", "DescribeStackResource", scope.body("DescribeStackResource"), token);
    const auto detail = resource.is_object() ? resource.find("StackResourceDetail") : resource.end();
    const auto* type = detail != resource.end() ? recoveryTextMember(*detail, "ResourceType") : nullptr;
    const auto* bucket = detail != resource.end() ? recoveryTextMember(*detail, "PhysicalResourceId") : nullptr;
    // The bucket name must be 3 to 63 characters of lowercase letters, digits, dots and hyphens,
    // and must start and end with a letter or digit. For example, "a.b" passes and "-ab" fails.
    static const std::regex bucketName("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$");
    if (!type || *type != "AWS::S3::Bucket" || !bucket || !std::regex_match(*bucket, bucketName))
        throw KelvoError(kStorageUnverified);
    // The bucket is set after setUpdateScope received its copy, so the session's scope lacks it
    // until advance() sets the scope again.
    scope.bucket = *bucket;
    // A new update starts in "prepare" with expiresAt 0, because no package has been fetched yet.
    RecoveryUpdate created{std::move(scope), "prepare", 0};
    co_return created;
}

Json RecoveryUpdate::toJson() const {
    Json out = Json::object();
    out["scope"] = scope.toJson();
    out["phase"] = phase;
    out["expiresAt"] = expiresAt;
    return out;
}

RecoveryUpdate RecoveryUpdate::fromJson(const Json& value, const std::string& path) {
    const json::ObjectReader reader(value, path);
    // All three members are required. Errors inside the scope are reported under the "scope" path.
    return RecoveryUpdate{BackendUpdateScope::fromJson(reader.value("scope"), reader.pathOf("scope")),
                          reader.string("phase"), reader.number("expiresAt")};
}

}  // namespace kelvo
