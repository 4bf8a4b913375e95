// Restore: the chosen installation opens a recovery pairing window (its owner function, or a
// restore pairing stack made from its own template), this device fetches the window, enrolls with
// the record's key, gets the enrollment approved inside the AWS account (the owner function, or an
// approval stack), waits until the installation accepts it and finishes.
#include <QPointer>
#include <nlohmann/json.hpp>

#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoCore/PairingInvitation.h"
#include "KelvoCore/TextRules.h"
#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/aws/SetupText.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "KelvoMac/recovery/RecoveryReplyText.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kRestoreSignInExpired = "AWS sign-in expired. Sign out and retry recovery.";
constexpr const char* kNoWindow = "AWS did not return a recovery window.";
constexpr const char* kStillPreparing = "AWS is still preparing. Tap Resume.";
constexpr const char* kOtherPairing = "Another pairing is open. Close it in AWS and retry.";
constexpr const char* kPairingNotReady = "Pairing isn’t ready.";
constexpr const char* kFailedInAWS = "Recovery failed in AWS. Sign out and retry.";
constexpr const char* kIdentityChanged = "Recovery identity changed.";
constexpr const char* kStillFinishing = "Pairing is still finishing. Tap Resume.";
// Pause between stack polls; the number of polls comes from stackPolls, so the longest wait is
// stackPolls times this pause.
constexpr auto kStackPause = 5s;
constexpr auto kAcceptancePause = 3s;

// A list whose every element is an object.
[[gnu::noinline]] const Json* objectList(const Json& object, const char* key) {
    // Returns null when the key is missing, the value is no array or any element is no object, so
    // callers can index elements as objects; an empty array is returned as a valid list.
    if (!object.is_object() || !object.contains(key)) return nullptr;
    const Json& value = object.at(key);
    if (!value.is_array()) return nullptr;
    for (const auto& entry : value) {
        if (!entry.is_object()) return nullptr;
    }
    return &value;
}

// Stricter than objectList: every member of every object must be a string, as CloudFormation Tags
// and Outputs are read here.
[[gnu::noinline]] bool isTextObjectList(const Json& list) {
    if (!list.is_array()) return false;
    for (const auto& entry : list) {
        if (!entry.is_object()) return false;
        for (const auto& [key, value] : entry.items()) {
            if (!value.is_string()) return false;
        }
    }
    return true;
}

Json textObject(const std::map<std::string, std::string>& map) {
    Json out = Json::object();
    for (const auto& [key, value] : map) out[key] = value;
    return out;
}

// Builds CloudFormation's Parameters array; {Mode: restore, CoreStackName: core} becomes
// [{ParameterKey: CoreStackName, ParameterValue: core}, {ParameterKey: Mode, ParameterValue:
// restore}], in the map's key order.
Json parameterList(const std::map<std::string, std::string>& map) {
    Json out = Json::array();
    for (const auto& entry : AWSRecovery::stackParameters(map)) out.push_back(textObject(entry));
    return out;
}

// Every stack this recovery creates carries this tag, and the creation watch refuses a stack of
// the same name without it.
Json recoveryTags(const std::string& id) {
    return Json::array({Json{{"Key", "RecoveryRequest"}, {"Value", id}}});
}

// A KelvoError gives its own message, any other standard exception its what() text.
std::string failureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const KelvoError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// Runs the restore steps with busy set and the error cleared, then shows any failure as the
// screen's error. It does nothing while busy or without a chosen target, and hands a target
// without recovery support to the update.
QCoro::Task<> AWSRecovery::restore() {
    if (busy_) co_return;
    if (!record_ || !record_->target) co_return;
    auto target = *record_->target;
    if (!target.supportsRecovery()) {
        co_await update(std::move(target));
        co_return;
    }
    setBusy(true);
    setError(std::nullopt);
    QPointer<AWSRecovery> self(this);
    std::exception_ptr failure;
    try {
        co_await restoreSteps(std::move(target), lifetime_);
    } catch (...) {
        failure = std::current_exception();
    }
    // The steps may end after the recovery was destroyed; then neither the error nor busy is
    // touched.
    if (!self) co_return;
    if (failure) setError(failureText(failure));
    setBusy(false);
}

// The record's phase drives resumption: "revoking" means approval is done and only the finish
// remains, "confirmed" means an old pairing stack must be cleared first, and a stored page means
// the window was already opened. Each step persists its progress before the next, so a Resume
// after any failure continues where the last one stopped.
QCoro::Task<> AWSRecovery::restoreSteps(RecoveryTarget target, CancellationToken token) {
    // An enrollment of this recovery's key that the installation already accepts goes straight to
    // the finish, even with an expired sign-in.
    const auto pending = co_await Enrollment::loadPendingEnrollmentAsync(enrollmentEnvironment(), token);
    // An accepted enrollment is recorded as phase "revoking" before the finish, so a failed finish
    // is retried directly next time.
    if (pending && pending->privateKey == record_->key) {
        const bool accepted = co_await Enrollment::isEnrollmentAccepted(*pending, enrollmentEnvironment(), token);
        token.throwIfCancelled();
        if (accepted) {
            record_->phase = "revoking";
            Q_EMIT recordChanged();
            co_await persistAsync(token);
        }
    }
    if (record_->phase == "revoking") {
        co_await finish(token);
        co_return;
    }
    // Every later step calls AWS, so an expired grant stops here with a request to sign out.
    if (!grantIsCurrent()) throw KelvoError(kRestoreSignInExpired);

    auto aws = makeSession(*record_->grant);
    aws->recoveryTarget = target;
    aws->recoveryRequest = record_->id;
    co_await aws->connect(token);
    setTitle("Recovering…");

    if (target.ownerFunction) {
        co_await openInOwnerMode(*aws, target, token);
    } else {
        co_await openInStackMode(*aws, target, token);
    }

    // Owner mode throws when it gets no window, so a missing page here means the stack watch ran
    // out of polls.
    if (!record_ || !record_->page) throw KelvoError(kStillPreparing);
    const auto& transport = environment_.transport ? *environment_.transport : InstallTransport::shared();
    // Fetches the pairing invitation from the stored page; approveAndFinish checks it against the
    // target before any enrollment.
    const auto reply = co_await transport.sendSetupRequest(record_->page->appendingPathComponent("api/window"),
                                                           std::nullopt, std::nullopt, {}, false, token);
    co_await approveAndFinish(*aws, target, reply.object, token);
}

// Asks the owner function to open a restore window and stores its window id and the target's
// pairing page with phase "opening". A stored page means the window was already opened, so a
// resumed recovery never asks for a second one. A missing or non-UUID WindowId, or a target
// without a pairing page, throws.
QCoro::Task<> AWSRecovery::openInOwnerMode(NativeAWS& aws, const RecoveryTarget& target, CancellationToken token) {
    if (record_->page) co_return;
    std::map<std::string, std::string> open;
    open["Action"] = "OpenWindow";
    open["Mode"] = "restore";
    const auto answer = co_await aws.invokeOwner(std::move(open), token);
    const auto* window = recoveryTextMember(answer, "WindowId");
    if (!window || !text::isUUID(*window) || !target.pairingPage) throw KelvoError(kNoWindow);
    record_->windowID = *window;
    record_->page = *target.pairingPage;
    record_->phase = "opening";
    Q_EMIT recordChanged();
    co_await persistAsync(token);
}

// Pages through ListStacks, sending each NextToken back until none is returned, and reports
// whether any summary named like the pairing stack has a status other than DELETE_COMPLETE; a
// summary without a status counts as live. Once one is found, the remaining pages are still
// fetched but no longer inspected.
QCoro::Task<bool> AWSRecovery::pairingStackIsLive(NativeAWS& aws, const RecoveryTarget& target,
                                                  CancellationToken token) {
    bool live = false;
    Json parameters = Json::object();
    while (true) {
        const auto reply = co_await aws.call("cloudformation", "ListStacks", parameters, token);
        if (!live) {
            const auto* summaries = objectList(reply, "StackSummaries");
            const auto count = summaries ? summaries->size() : 0;
            for (std::size_t i = 0; i < count; ++i) {
                const auto& summary = (*summaries)[i];
                const auto* name = recoveryTextMember(summary, "StackName");
                if (!name || *name != target.pairingName) continue;
                const auto* status = recoveryTextMember(summary, "StackStatus");
                if (!status || *status != "DELETE_COMPLETE") live = true;
            }
        }
        const auto* next = recoveryTextMember(reply, "NextToken");
        if (!next) break;
        parameters = Json::object();
        parameters["NextToken"] = *next;
    }
    co_return live;
}

// In phase "confirmed" it first deletes any pairing stack of the target's name and waits until
// none is live, then moves to "opening" so a resume skips the deletion. Without a stored page it
// then creates the restore pairing stack from the target's template and polls DescribeStacks until
// the stack is complete and offers a PairingPage output.
QCoro::Task<> AWSRecovery::openInStackMode(NativeAWS& aws, const RecoveryTarget& target, CancellationToken token) {
    if (record_->phase == "confirmed") {
        // A pairing stack left by an earlier recovery goes first.
        Json deletion = Json::object();
        deletion["StackName"] = target.pairingName;
        deletion["RoleARN"] = target.pairingRole;
        co_await aws.call("cloudformation", "DeleteStack", std::move(deletion), token);
        // Checks, then pauses; after the pause of poll number stackPolls it throws. With a
        // stackPolls of 3: check, wait, check, wait, check, wait, throw.
        for (int poll = 1;; ++poll) {
            if (!co_await pairingStackIsLive(aws, target, token)) break;
            co_await sleepFor(*environment_.scheduler, kStackPause, token);
            if (poll == stackPolls) throw KelvoError(kStillPreparing);
        }
        record_->phase = "opening";
        Q_EMIT recordChanged();
        co_await persistAsync(token);
    }
    if (record_->page) co_return;

    Json creation = Json::object();
    creation["StackName"] = target.pairingName;
    creation["TemplateURL"] = target.pairingTemplate;
    creation["RoleARN"] = target.pairingRole;
    // OnFailure DELETE removes a stack whose creation fails, and the ClientRequestToken derived
    // from the record id keeps a repeated CreateStack of this recovery from starting a second
    // creation.
    creation["OnFailure"] = "DELETE";
    creation["ClientRequestToken"] = record_->id + "-pair";
    creation["Tags"] = recoveryTags(record_->id);
    creation["Parameters"] = parameterList({{"CoreStackName", target.name}, {"Mode", "restore"}});
    try {
        co_await aws.call("cloudformation", "CreateStack", std::move(creation), token);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // The stack may exist already: the watch below decides.
    }

    for (int poll = 1;; ++poll) {
        Json lookup = Json::object();
        lookup["StackName"] = target.pairingName;
        const auto reply = co_await aws.call("cloudformation", "DescribeStacks", std::move(lookup), token);
        const auto* stacks = objectList(reply, "Stacks");
        // A missing stack, or one not tagged with exactly this recovery's id, counts as another
        // pairing and stops the restore.
        if (!stacks || stacks->empty()) throw KelvoError(kOtherPairing);
        const auto& stack = stacks->front();
        const auto tags = stack.find("Tags");
        const auto ours = [&](const Json& tag) {
            const auto* key = recoveryTextMember(tag, "Key");
            const auto* value = recoveryTextMember(tag, "Value");
            // A tag matches only with exactly two members: Key "RecoveryRequest" and Value equal
            // to this record's id.
            return tag.size() == 2 && key && *key == "RecoveryRequest" && value && *value == record_->id;
        };
        if (tags == stack.end() || !isTextObjectList(*tags) || std::none_of(tags->begin(), tags->end(), ours))
            throw KelvoError(kOtherPairing);
        const auto* status = recoveryTextMember(stack, "StackStatus");
        // Only the first PairingPage output is read; a value that does not parse leaves no page,
        // and kPairingNotReady is thrown.
        if (status && *status == "CREATE_COMPLETE") {
            const auto outputs = stack.find("Outputs");
            std::optional<URL> page;
            if (outputs != stack.end() && isTextObjectList(*outputs)) {
                for (const auto& output : *outputs) {
                    const auto* key = recoveryTextMember(output, "OutputKey");
                    if (!key || *key != "PairingPage") continue;
                    if (const auto* value = recoveryTextMember(output, "OutputValue")) page = URL::parse(*value);
                    break;
                }
            }
            if (!page) throw KelvoError(kPairingNotReady);
            // The page is stored and persisted only after validate() returns.
            DeploymentConfiguration(*page, "us-west-2").validate();
            record_->page = *page;
            Q_EMIT recordChanged();
            co_await persistAsync(token);
            co_return;
        }
        // Any status other than CREATE_IN_PROGRESS, or a missing status, means the creation
        // failed.
        if (!status || *status != "CREATE_IN_PROGRESS") throw KelvoError(kFailedInAWS);
        co_await sleepFor(*environment_.scheduler, kStackPause, token);
        if (poll == stackPolls) co_return;  // the window request then finds no page
    }
}

// Checks that the invitation still names the chosen account, API, installation and stored page,
// plus the stored window id in owner mode. It then enrolls the record's key, gets the proposal
// approved through the owner function or an approval stack, waits for acceptance and finishes.
QCoro::Task<> AWSRecovery::approveAndFinish(NativeAWS& aws, const RecoveryTarget& target, Json window,
                                            CancellationToken token) {
    const auto invitation = PairingInvitation::parse(jsonText(window), now());
    // On any mismatch no enrollment is sent to the page.
    if (invitation.accountId != target.account || !(invitation.apiURL == target.apiURL) ||
        invitation.installationId != target.installation || !record_ || !(invitation.pairingURL == *record_->page))
        throw KelvoError(kIdentityChanged);
    if (record_->windowID && invitation.windowId != *record_->windowID) throw KelvoError(kIdentityChanged);

    const auto pending = co_await Enrollment::enroll(invitation, record_->key, enrollmentEnvironment(), token);
    // The approval names the window, the proposal and the pending public key as Fingerprint, for
    // both the owner function and the approval stack's parameters.
    const std::map<std::string, std::string> approval{{"WindowId", invitation.windowId},
                                                      {"ProposalId", pending.proposalID},
                                                      {"Fingerprint", pending.pendingPublicKey()}};
    if (target.ownerFunction) {
        auto action = approval;
        action["Action"] = "Approve";
        co_await aws.invokeOwner(std::move(action), token);
    } else {
        auto parameters = approval;
        parameters["CoreStackName"] = target.name;
        Json creation = Json::object();
        // One approval stack per recovery: its name and ClientRequestToken both carry the record
        // id.
        creation["StackName"] = target.approvalPrefix + "-" + record_->id;
        creation["TemplateURL"] = target.approvalTemplate;
        creation["RoleARN"] = target.pairingRole;
        creation["OnFailure"] = "DELETE";
        creation["ClientRequestToken"] = record_->id + "-approve";
        creation["Tags"] = recoveryTags(record_->id);
        creation["Parameters"] = parameterList(parameters);
        try {
            co_await aws.call("cloudformation", "CreateStack", std::move(creation), token);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // An approval stack of this recovery may exist already; the acceptance checks decide.
        }
    }

    // Checks acceptance, then pauses, up to acceptanceChecks times; after the last pause it
    // throws, and the next Resume checks the pending enrollment's acceptance before anything else.
    for (int checks = 0;;) {
        const bool accepted = co_await Enrollment::isEnrollmentAccepted(pending, enrollmentEnvironment(), token);
        token.throwIfCancelled();
        if (accepted) break;
        co_await sleepFor(*environment_.scheduler, kAcceptancePause, token);
        if (++checks == acceptanceChecks) throw KelvoError(kStillFinishing);
    }
    // Phase "revoking" is persisted before the finish, so a failed finish is resumed at the
    // finish.
    if (record_) {
        record_->phase = "revoking";
        Q_EMIT recordChanged();
    }
    co_await persistAsync(token);
    co_await finish(token);
}

}  // namespace kelvo
