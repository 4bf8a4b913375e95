// A recovery update's phases: the verified package, the maintenance lock and the template upload
// ("prepare"), the change set and its review ("create"), the execution ("execute"), and the wait
// for the updated stack with the rebuilt target's check and the lock's release ("verify").
#include <nlohmann/json.hpp>

#include "KelvoMac/recovery/RecoveryReplyText.h"
#include "KelvoMac/recovery/RecoveryUpdate.h"
#include "KelvoMac/updater/ChangeSetReview.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// These are the refusals of advance(). kIdentityChanged covers both a malformed DescribeStacks
// reply and a different StackId.
constexpr const char* kOtherInstallation = "The update belongs to a different AWS account or installation.";
constexpr const char* kPackageUnsafe = "The update package does not support restoring access safely.";
constexpr const char* kNotPrepared = "AWS couldn’t prepare the update. Your devices remain paired.";
constexpr const char* kExpired = "The update download expired before deployment.";
constexpr const char* kNotResumable = "AWS could not resume this update.";
constexpr const char* kIdentityChanged = "The installation identity changed.";
constexpr const char* kNotCompleted =
    "AWS could not complete the update. Recovery has not changed your paired devices.";
constexpr const char* kNotVerified = "The update finished but recovery verification failed. Resume to check again.";

// Returns empty when the member is missing or not text. Empty matches no accepted status: create
// and execute refuse on it, while verify keeps polling.
[[gnu::noinline]] std::string statusOf(const Json& reply, const char* key) {
    const auto* status = recoveryTextMember(reply, key);
    return status ? *status : std::string();
}

// The template's "Outputs"."RecoveryProtocolVersion"."Value" is "2".
bool restoresAccess(const std::string& templateText) {
    const auto document = json::parse(templateText);
    const auto outputs = document.is_object() ? document.find("Outputs") : document.end();
    // A missing or non-object Outputs, a missing version entry, or any value other than "2" all
    // answer false.
    if (outputs == document.end() || !outputs->is_object()) return false;
    const auto version = outputs->find("RecoveryProtocolVersion");
    if (version == outputs->end()) return false;
    const auto* value = recoveryTextMember(*version, "Value");
    return value && *value == "2";
}

}  // namespace

QCoro::Task<RecoveryTarget> RecoveryUpdate::advance(RecoveryUpdateAWS& aws, RecoveryTarget target, SaveHook save,
                                                    ProgressHook progress, RecoveryUpdateEnvironment environment,
                                                    CancellationToken token) {
    // A given scheduler supplies both the sleeps and the clock of the expiry check.
    auto& scheduler = environment.scheduler ? *environment.scheduler : SleepScheduler::system();
    const auto identity = co_await aws.callerIdentity(token);
    const auto account = identity.find("Account");
    // The signed-in account, the stored scope and the passed target must agree on account, and the
    // scope's stack must be the target's name. A resumed record that fails this stops before any
    // write.
    if (account == identity.end() || account->second != scope.account || scope.account != target.account ||
        scope.stack != target.name)
        throw KelvoError(kOtherInstallation);
    // Sets the stored scope again, so a resumed update works after a restart and the session gains
    // the bucket that make() added last.
    aws.setUpdateScope(scope);

    // The phase blocks run in order, and each ends by saving the next phase. One call therefore
    // runs from the stored phase to the end, and an interrupted run resumes at the last saved
    // phase.
    if (phase == "prepare") {
        progress("Preparing your VPN update…");
        BackendUpdateDelivery delivery;
        if (environment.fetchDelivery) {
            delivery = co_await environment.fetchDelivery(scope.release, token);
        } else {
            delivery = co_await BackendUpdateDelivery::fetch(scope.release, token);
        }
        // The package is refused unless its template declares RecoveryProtocolVersion "2".
        if (!restoresAccess(delivery.template_)) throw KelvoError(kPackageUnsafe);
        scope.templateURL = templateURLOf(scope);
        scope.releaseURL = delivery.releaseURL;
        expiresAt = delivery.expiresAt;
        // The URLs and expiry are saved before the first write, and the session then receives the
        // updated scope.
        co_await save(*this);
        aws.setUpdateScope(scope);
        // This writes the maintenance lock. Only the DeleteItem after a verified end releases it,
        // so an error after this line leaves it in place.
        co_await aws.call("dynamodb", "TransactWriteItems", scope.body("TransactWriteItems"), token);
        Json upload = Json::object();
        upload["Bucket"] = scope.bucket;
        // This is the same key templateURLOf builds, so scope.templateURL points at this object.
        upload["Key"] = "updates/" + scope.id + "/installer.json";
        upload["Body"] = delivery.template_;
        upload["ServerSideEncryption"] = "AES256";
        co_await aws.call("s3", "PutObject", std::move(upload), token);
        phase = "create";
        co_await save(*this);
    }

    if (phase == "create") {
        try {
            co_await aws.call("cloudformation", "CreateChangeSet", scope.body("CreateChangeSet"), token);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // The change set may exist from an earlier run: its status decides.
        }
        // Polls every 3 seconds while the change set is pending or in progress. Any other status
        // refuses with kNotPrepared, including a failed one or none because creation failed.
        while (true) {
            token.throwIfCancelled();
            const auto reply =
                co_await aws.call("cloudformation", "DescribeChangeSet", scope.body("DescribeChangeSet"), token);
            const auto status = statusOf(reply, "Status");
            if (status == "CREATE_COMPLETE") {
                // If the review throws, the saved phase stays "create".
                reviewChangeSet(reply);
                phase = "execute";
                co_await save(*this);
                break;
            }
            if (status != "CREATE_PENDING" && status != "CREATE_IN_PROGRESS") throw KelvoError(kNotPrepared);
            co_await sleepFor(scheduler, 3s, token);
        }
    }

    if (phase == "execute") {
        const auto reply =
            co_await aws.call("cloudformation", "DescribeChangeSet", scope.body("DescribeChangeSet"), token);
        // AVAILABLE means the change set is not yet executed. EXECUTE_IN_PROGRESS or
        // EXECUTE_COMPLETE means an earlier run executed it, so execution is skipped; any other
        // value refuses.
        const auto status = statusOf(reply, "ExecutionStatus");
        if (status == "AVAILABLE") {
            // The package must outlive now by minimumLifetime on the scheduler's clock. With
            // expiresAt 1000, now 900 and a minimum of 200, the update refuses because 1000 is not
            // above 1100.
            if (!(expiresAt > scheduler.clock().now() + BackendUpdateDelivery::minimumLifetime))
                throw KelvoError(kExpired);
            // A resumed run reaches this point without the create phase's review, so the change
            // set is reviewed again.
            reviewChangeSet(reply);
            // The same TransactWriteItems body as in prepare is written again just before
            // execution.
            co_await aws.call("dynamodb", "TransactWriteItems", scope.body("TransactWriteItems"), token);
            co_await aws.call("cloudformation", "ExecuteChangeSet", scope.body("ExecuteChangeSet"), token);
        } else if (status != "EXECUTE_IN_PROGRESS" && status != "EXECUTE_COMPLETE") {
            throw KelvoError(kNotResumable);
        }
        phase = "verify";
        co_await save(*this);
    }

    // Polls every 5 seconds until the stack is UPDATE_COMPLETE with the release's BackendVersion.
    // A status containing ROLLBACK or FAILED ends it, and any other status, even empty, keeps it
    // polling.
    progress("Updating your VPN…");
    while (true) {
        token.throwIfCancelled();
        Json lookup = Json::object();
        lookup["StackName"] = scope.stack;
        const auto reply = co_await aws.call("cloudformation", "DescribeStacks", std::move(lookup), token);
        const auto stacks = reply.is_object() ? reply.find("Stacks") : reply.end();
        if (stacks == reply.end() || !stacks->is_array() || stacks->empty() ||
            !std::all_of(stacks->begin(), stacks->end(), [](const Json& s) { return s.is_object(); }))
            throw KelvoError(kIdentityChanged);
        // Only the first stack is examined. Its StackId must equal the one make() recorded, so a
        // stack recreated under the same name is refused.
        const auto stack = stacks->front();
        const auto* stackId = recoveryTextMember(stack, "StackId");
        if (!stackId || *stackId != scope.stackID) throw KelvoError(kIdentityChanged);
        const auto status = statusOf(stack, "StackStatus");
        const auto outputs = recoveryStackOutputs(stack);
        const auto version = outputs.find("BackendVersion");
        if (status == "UPDATE_COMPLETE" && version != outputs.end() && version->second == scope.release.version) {
            // The rebuilt target must support recovery and keep the installation id and API URL.
            // Errors thrown by fromStack itself propagate unchanged.
            auto rebuilt = RecoveryTarget::fromStack(stack, scope.account);
            if (!rebuilt.supportsRecovery() || rebuilt.installation != target.installation ||
                !(rebuilt.apiURL == target.apiURL))
                throw KelvoError(kNotVerified);
            // The lock is released only after verification. The record's phase stays "verify".
            co_await aws.call("dynamodb", "DeleteItem", scope.body("DeleteItem"), token);
            co_return rebuilt;
        }
        if (status.find("ROLLBACK") != std::string::npos || status.find("FAILED") != std::string::npos)
            throw KelvoError(kNotCompleted);
        co_await sleepFor(scheduler, 5s, token);
    }
}

}  // namespace kelvo
