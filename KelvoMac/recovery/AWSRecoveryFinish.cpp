// The choice of an installation, the end of a recovery (the enrollment completed, the AWS sign-in
// revoked, the record deleted), signing out, and the screen's small operations.
#include <QPointer>
#include <nlohmann/json.hpp>

#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kApprovalFinishing = "Approval is still finishing. Tap Resume.";
constexpr const char* kEnrollmentMissing = "This device’s enrollment was not found. Tap Resume to pair again.";
constexpr const char* kRemoveFailed = "Could not remove credentials from the Keychain.";
constexpr const char* kNoRecoveryService =
    "Sign out of Brindle VPN in AWS Connected applications. No recovery service was found in this account.";
constexpr const char* kSignOutUnconfirmed = "Couldn’t confirm AWS sign-out. Retry.";
constexpr const char* kForgetFailed = "Couldn’t remove sign-in. Try again.";

bool isRemoved(long status) {
    return status == keychain::success || status == keychain::itemNotFound;
}

}  // namespace

std::vector<std::map<std::string, std::string>> AWSRecovery::stackParameters(
    const std::map<std::string, std::string>& map) {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& [key, value] : map) out.push_back({{"ParameterKey", key}, {"ParameterValue", value}});
    return out;
}

// Stores the chosen installation with phase "confirmed", persists the record, then runs the
// restore. It does nothing while busy, without a record, or when the target belongs to an account
// other than the record's. An installation without recovery support goes to the update instead,
// which starts the restore itself once it succeeds.
QCoro::Task<> AWSRecovery::choose(RecoveryTarget target) {
    if (busy_ || !record_) co_return;
    if (!record_->account || *record_->account != target.account) co_return;
    if (!target.supportsRecovery()) {
        co_await update(std::move(target));
        co_return;
    }
    record_->target = target;
    record_->phase = "confirmed";
    Q_EMIT recordChanged();
    // The persist may outlive this object, so the guard keeps setError and the restore from
    // running on a destroyed recovery; a failed persist leaves the in-memory choice as set.
    QPointer<AWSRecovery> self(this);
    try {
        co_await persistAsync(lifetime_);
    } catch (const KelvoError& e) {
        if (self) setError(e.message());
        co_return;
    } catch (const std::exception& e) {
        if (self) setError(std::string(e.what()));
        co_return;
    }
    if (!self) co_return;
    co_await restore();
}

// Completes the enrollment, revokes the AWS sign-in, deletes the stored record and marks the
// recovery complete, throwing at the first failed step. The order matters: the record is deleted
// only after the revocation succeeded, so a failed revoke leaves the grant stored for the next
// Resume.
QCoro::Task<> AWSRecovery::finish(CancellationToken token) {
    setTitle("Finishing…");
    const auto pending = co_await Enrollment::loadPendingEnrollmentAsync(enrollmentEnvironment(), token);
    // Only a pending enrollment made with this recovery's key is finished; one made with another
    // key is treated as no pending enrollment.
    if (pending && record_ && pending->privateKey == record_->key) {
        const bool accepted = co_await Enrollment::isEnrollmentAccepted(*pending, enrollmentEnvironment(), token);
        token.throwIfCancelled();
        // Not yet accepted: the error asks for Resume, and the next restore checks acceptance
        // again before anything else.
        if (!accepted) throw KelvoError(kApprovalFinishing);
        co_await Enrollment::finishEnrollment(*pending, enrollmentEnvironment(), token);
    } else if (record_) {
        // Without this recovery's enrollment, access counts as restored only when an earlier
        // finish already stored the recovery's key as this device's credential. Otherwise nothing
        // was paired: the window is opened again on the next run.
        bool enrolled = false;
        if (record_->target) {
            const auto& target = *record_->target;
            const DeviceAuth auth(
                DeploymentConfiguration(target.apiURL, "us-west-2", target.installation, target.account),
                environment_.scheduler->clock(), environment_.keychain);
            const auto key = co_await auth.signingKeyAsync(token);
            enrolled = key && *key == record_->key;
        }
        // Back to phase "confirmed" without page or window, so the next Resume opens a new pairing
        // window from the start.
        if (!enrolled) {
            record_->phase = "confirmed";
            record_->page.reset();
            record_->windowID.reset();
            Q_EMIT recordChanged();
            co_await persistAsync(token);
            throw KelvoError(kEnrollmentMissing);
        }
    }
    co_await revokeSignIn(token);
    // The Keychain item must be gone; otherwise the record stays and the recovery is not marked
    // complete.
    if (!isRemoved(co_await deleteRecordItem(token))) throw KelvoError(kRemoveFailed);
    setRecord(std::nullopt);
    setComplete(true);
    setActive(true);
    setTitle("Access restored");
}

// Asks the installation to revoke the stored grant's refresh token, then drops the grant and
// persists. Without a grant it returns at once, so finish and forgetSignIn can call it again after
// an earlier success. Without a chosen target it uses the first discovered one, and with neither
// it throws.
QCoro::Task<> AWSRecovery::revokeSignIn(CancellationToken token) {
    if (!record_ || !record_->grant) co_return;
    const RecoveryTarget* target = record_->target ? &*record_->target : targets_.empty() ? nullptr : &targets_.front();
    if (!target) throw KelvoError(kNoRecoveryService);
    Json body = Json::object();
    body["clientID"] = record_->grant->clientID;
    body["refreshToken"] = record_->grant->refresh;
    const auto& transport = environment_.transport ? *environment_.transport : InstallTransport::shared();
    const auto reply = co_await transport.sendSetupRequest(target->apiURL.appendingPathComponent("recovery/revoke"),
                                                           std::move(body), std::nullopt, {}, false, token);
    const auto revoked = reply.object.find("revoked");
    // Only an explicit boolean true confirms; a missing member, a string "true" or false all
    // throw, and the grant stays stored.
    if (revoked == reply.object.end() || !revoked->is_boolean() || !revoked->get<bool>())
        throw KelvoError(kSignOutUnconfirmed);
    // A cancellation during the request keeps the grant, since the revocation was not recorded.
    token.throwIfCancelled();
    record_->grant.reset();
    Q_EMIT recordChanged();
    co_await persistAsync(token);
}

// Back is refused while a step runs, so the screen is not closed under a running recovery.
void AWSRecovery::close() {
    if (!busy_) setActive(false);
}

void AWSRecovery::dismissCompleted() {
    if (complete_) setActive(false);
}

// Signs out on this device: a failed or unconfirmed revocation is swallowed, and only the Keychain
// delete decides the outcome. A delete that throws counts as notAvailable, which shows
// kForgetFailed and clears busy, keeping the record.
QCoro::Task<> AWSRecovery::forgetSignIn() {
    if (!canForgetSignIn()) co_return;
    setBusy(true);
    QPointer<AWSRecovery> self(this);
    const auto token = lifetime_;
    // Revoking needs no current access token; when the installation cannot confirm it, the
    // sign-in is still dropped on this device.
    try {
        co_await revokeSignIn(token);
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    long status = keychain::success;
    try {
        status = co_await deleteRecordItem(token);
    } catch (const std::exception&) {
        status = keychain::notAvailable;
    }
    if (!self) co_return;
    if (isRemoved(status)) {
        setRecord(std::nullopt);
        setActive(false);
        setError(std::nullopt);
    } else {
        setError(kForgetFailed);
    }
    setBusy(false);
}

}  // namespace kelvo
