// The update of an outdated installation during recovery, resumed from the record, and the
// hand-over to the restore once the installation supports recovery.
#include <QPointer>
#include <nlohmann/json.hpp>

#include "KelvoMac/recovery/AWSRecovery.h"
#include "KelvoMac/recovery/RecoveryNativeAWS.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

constexpr const char* kUpdateSignInExpired = "AWS sign-in expired. Sign in again to continue.";
constexpr const char* kReleaseMissing = "The verified recovery update is missing from this build.";
constexpr const char* kReleaseResource = "RecoveryRelease.json";

}  // namespace

// Save callback for RecoveryUpdate::advance: each new state of the update is stored in the record
// and persisted, so an interrupted update resumes from the last saved step. Without a record it
// only persists.
QCoro::Task<> AWSRecovery::updateRecord(RecoveryUpdate update, CancellationToken token) {
    if (record_) {
        record_->update = std::move(update);
        Q_EMIT recordChanged();
    }
    co_await persistAsync(std::move(token));
}

// Updates the installation, then stores the rebuilt target with phase "confirmed", drops the
// update state and starts the restore. It does nothing while busy or for a target of another
// account. On failure the error is shown, the title returns to the update prompt, and the saved
// update state stays for the next attempt.
QCoro::Task<> AWSRecovery::update(RecoveryTarget target) {
    if (busy_) co_return;
    if (!record_ || !record_->account || *record_->account != target.account) co_return;
    setBusy(true);
    setError(std::nullopt);
    QPointer<AWSRecovery> self(this);
    std::exception_ptr failure;
    try {
        auto rebuilt = co_await updateSteps(std::move(target), lifetime_);
        record_->update.reset();
        record_->target = std::move(rebuilt);
        record_->phase = "confirmed";
        Q_EMIT recordChanged();
        co_await persistAsync(lifetime_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const KelvoError& e) {
            setError(e.message());
        } catch (const std::exception& e) {
            setError(std::string(e.what()));
        }
        setTitle("Update your VPN");
        setBusy(false);
        co_return;
    }
    // Busy must be cleared first, since restore returns at once while busy.
    setBusy(false);
    co_await restore();
}

// Starts a new update from the release bundled as a resource and stores it with the target, or
// continues the update already stored in the record.
QCoro::Task<RecoveryTarget> AWSRecovery::updateSteps(RecoveryTarget target, CancellationToken token) {
    if (!grantIsCurrent()) throw KelvoError(kUpdateSignInExpired);
    auto aws = makeSession(*record_->grant);
    co_await aws->connect(token);
    RecoveryNativeAWS session(*aws);

    if (!record_->update) {
        const auto resource = environment_.resources->load(kReleaseResource);
        if (!resource) throw KelvoError(kReleaseMissing);
        auto release = BackendUpdateTarget::decode(
            std::string_view(reinterpret_cast<const char*>(resource->data()), resource->size()));
        auto created = co_await RecoveryUpdate::make(session, target, std::move(release), token);
        if (record_) {
            record_->update = std::move(created);
            record_->target = target;
            Q_EMIT recordChanged();
            co_await persistAsync(token);
        }
    }
    // The record went away while the update was being created, so the update ends as a
    // cancellation.
    if (!record_ || !record_->update) throw CancellationError();

    // advance works on a copy; the save callback writes each step back into the record.
    auto working = *record_->update;
    const auto save = [this, token](RecoveryUpdate changed) { return updateRecord(std::move(changed), token); };
    const auto progress = [this](const std::string& text) { setTitle(text); };
    co_return co_await working.advance(session, std::move(target), save, progress, environment_.update, token);
}

}  // namespace kelvo
