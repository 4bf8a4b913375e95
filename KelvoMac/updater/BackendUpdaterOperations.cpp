// What the screens start: prepare, repair, resume, cancel, check and sign in again. Each guards
// the updater with `busy` and turns every failure into `error`; none throws.
#include <nlohmann/json.hpp>

#include "KelvoCore/ReleaseVersion.h"
#include "KelvoMac/updater/BackendUpdater.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

bool lists(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The user-facing description of a failure.
std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The update stopped unexpectedly.";
    }
}

const char* const otherInstallation = "Resume the update for the original installation first.";

}  // namespace

QCoro::Task<> BackendUpdater::resume(CancellationToken token) {
    if (busy_ || !record_) co_return;
    CancellationRegistration link;
    const CancellationToken run = runToken(token, link);
    const CancellationToken life = lifetime_;
    setBusy(true);
    setError(std::nullopt);
    std::exception_ptr failure;
    try {
        co_await advance(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.isCancelled()) co_return;  // the updater is gone
    if (failure) setError(describe(failure));
    setBusy(false);
}

QCoro::Task<> BackendUpdater::cancel(CancellationToken token) {
    if (busy_) co_return;
    if (isUncancellableUpdatePhase(record_ ? record_->phase : std::string())) co_return;
    if (!record_) co_return;
    CancellationRegistration link;
    const CancellationToken run = runToken(token, link);
    const CancellationToken life = lifetime_;
    setBusy(true);
    setError(std::nullopt);
    std::exception_ptr failure;
    try {
        co_await cancelRecorded(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.isCancelled()) co_return;
    if (failure) setError(describe(failure));
    setBusy(false);
}

QCoro::Task<> BackendUpdater::cancelRecorded(CancellationToken token) {
    if (record_->isRemote()) {
        co_await environment_.remote(record_->configuration, "DELETE", std::nullopt, token);
        removeRecord("Update cancelled.");
        co_return;
    }
    std::shared_ptr<BackendUpdateAWS> session = co_await signIn(token);
    if (record_ && record_->scope) {
        const BackendUpdateScope scope = *record_->scope;
        if (record_->phase == "creating" || record_->phase == "review")
            co_await session->call("cloudformation", "DeleteChangeSet", scope.body("DeleteChangeSet"), token);
        co_await releaseLocks(session, scope, token);
    }
    co_await revokeGrant(token);
    removeRecord("Update cancelled.");
}

QCoro::Task<> BackendUpdater::prepare(DeploymentConfiguration configuration, std::optional<BackendManifest> manifest,
                                      CancellationToken token) {
    if (busy_) co_return;
    CancellationRegistration link;
    const CancellationToken run = runToken(token, link);
    const CancellationToken life = lifetime_;
    setBusy(true);
    setError(std::nullopt);
    std::exception_ptr failure;
    try {
        if (!record_) {
            const auto policy = environment_.policy();
            const auto target = policy ? policy->updateTarget(manifest) : std::nullopt;
            if (!target) throw KelvoError("No supported update is included in this app.");
            const char* const different = "This installation needs a different update.";
            if (!manifest) {
                if (!target->bootstrapFrom || target->bootstrapFrom->empty()) throw KelvoError(different);
            } else {
                if (manifest->schemaVersion != 1 || !lists(manifest->features, "backend-updates") ||
                    !lists(target->upgradeFrom, manifest->version))
                    throw KelvoError(different);
                const ReleaseVersion offered(target->version);
                if (!(ReleaseVersion(manifest->version) < offered)) throw KelvoError(different);
            }
            auto record = BackendUpdateRecord::make(configuration, *target);
            if (manifest && lists(manifest->features, "paired-device-updates")) {
                record.remote = true;
                record.phase = "remote-start";
            }
            store(std::move(record));
        }
        if (!(record_->configuration == configuration)) throw KelvoError(otherInstallation);
        co_await advance(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.isCancelled()) co_return;
    if (failure) setError(describe(failure));
    setBusy(false);
}

QCoro::Task<> BackendUpdater::repair(DeploymentConfiguration configuration, std::optional<BackendManifest> manifest,
                                     CancellationToken token) {
    if (!canRepair()) co_return;
    CancellationRegistration link;
    const CancellationToken run = runToken(token, link);
    const CancellationToken life = lifetime_;
    setBusy(true);
    setError(std::nullopt);
    std::exception_ptr failure;
    try {
        if (record_ && !(record_->configuration == configuration)) throw KelvoError(otherInstallation);
        const auto policy = manifest ? environment_.policy() : std::nullopt;
        const auto target = policy ? policy->updateTarget(manifest) : std::nullopt;
        if (!target || !lists(target->upgradeFrom, manifest->version) || target->requiresServerRebuild)
            throw KelvoError(
                "This app does not include a repair that preserves your server. Install the latest app or contact "
                "support.");
        setRecord(BackendUpdateRecord::make(configuration, *target));
        setMessage("Sign in to AWS to repair your update…");
        persist();
        co_await advance(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.isCancelled()) co_return;
    if (failure) setError(describe(failure));
    setBusy(false);
}

QCoro::Task<> BackendUpdater::check(DeploymentConfiguration configuration, std::optional<BackendManifest> manifest,
                                    CancellationToken token) {
    if (busy_ || record_) co_return;
    if (!manifest || !lists(manifest->features, "paired-device-updates")) co_return;
    CancellationRegistration link;
    const CancellationToken run = runToken(token, link);
    const CancellationToken life = lifetime_;
    setBusy(true);
    std::exception_ptr failure;
    try {
        const ServerUpdateStatus report = co_await environment_.remote(configuration, "GET", std::nullopt, run);
        setError(std::nullopt);
        if (report.phase != "idle" && report.phase != "complete" && report.phase != "cancelled") {
            std::vector<BackendUpdateTarget> candidates;
            if (const auto policy = environment_.policy()) {
                if (policy->target) candidates.push_back(*policy->target);
                if (policy->repairTargets)
                    candidates.insert(candidates.end(), policy->repairTargets->begin(), policy->repairTargets->end());
            }
            const auto match = std::find_if(candidates.begin(), candidates.end(), [&](const BackendUpdateTarget& t) {
                return report.version && t.version == *report.version;
            });
            if (match == candidates.end())
                throw KelvoError("Install the app version that includes this update to follow its progress.");
            auto record = BackendUpdateRecord::make(configuration, *match);
            record.remote = true;
            record.phase = "remote";
            store(std::move(record));
            co_await followRemoteUpdate(run);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.isCancelled()) co_return;
    if (failure) setError(describe(failure));
    setBusy(false);
}

}  // namespace kelvo
