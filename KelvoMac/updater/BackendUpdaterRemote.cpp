// Updates a backend applies itself, followed from here, and the end of a local update.
#include "KelvoMac/updater/BackendUpdater.h"
#include "Platform/core/Errors.h"

namespace kelvo {

QCoro::Task<> BackendUpdater::followRemoteUpdate(CancellationToken token) {
    if (!record_) co_return;
    const DeploymentConfiguration configuration = record_->configuration;
    const BackendUpdateTarget target = record_->target;

    if (record_->phase == "remote-start") {
        setMessage("Preparing your update…");
        co_await environment_.remote(configuration, "POST", target, token);
        if (record_) {
            auto record = *record_;
            record.phase = "remote";
            setRecord(std::move(record));
            persist();
        }
    }
    token.throwIfCancelled();

    while (true) {
        const ServerUpdateStatus report = co_await environment_.remote(configuration, "GET", std::nullopt, token);
        if (!record_) throw CancellationError();
        auto record = *record_;
        record.phase = "remote-" + report.phase;
        setRecord(std::move(record));
        persist();
        setMessage(report.phase == "prepare" || report.phase == "create" ? "Preparing your update…"
                                                                         : "Updating your VPN…");
        if (report.phase == "complete") {
            const ServerSession session = co_await environment_.status(configuration, token);
            const std::optional<std::string> installed =
                session.backend ? std::optional(session.backend->version) : std::nullopt;
            if (installed != report.version) throw KelvoError("The update is finishing. Try again shortly.");
            removeRecord("You’re up to date.");
            co_return;
        }
        if (report.phase == "cancelled") {
            removeRecord("Update cancelled.");
            co_return;
        }
        if (report.error) throw KelvoError(*report.error);
        if (report.phase == "idle") throw KelvoError("Couldn’t find the update. Try again.");
        co_await environment_.wait(3.0, token);
        token.throwIfCancelled();
    }
}

QCoro::Task<> BackendUpdater::finish(std::shared_ptr<BackendUpdateAWS> session, BackendUpdateScope scope,
                                     CancellationToken token) {
    co_await revokeGrant(token);
    co_await releaseLocks(session, scope, token);
    removeRecord("Update complete. Your devices remain paired.");
}

}  // namespace kelvo
