// Moving a running connection to another region: the backend stages a switch, the engine follows
// the session until the target server is ready, renews the tunnel with the target's credentials
// and commits. A failure before the tunnel moved cancels the staged switch; after it, the
// recovery (AppModelSwitchRecovery.cpp) puts the tunnel where the backend says.
#include <QPointer>
#include <QUuid>

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/switching/SwitchFailureText.h"
#include "KelvoMac/switching/SwitchRun.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {
using namespace std::chrono_literals;

constexpr auto waitLimit = 960s;  // for the target server to become ready
constexpr int commitAttempts = 3;
constexpr const char* tookTooLong = "This location took too long. Try again.";

// The backend gives the target server's session the switch's identifier.
bool confirmsSwitch(const ServerSession& session, const std::string& switchId) {
    return session.sessionId == switchId && session.desired == "on";
}
}  // namespace

QCoro::Task<> AppModel::selectLocation() {
    if (!selectionDiffersFromConnection() || !canSwitchLocation()) co_return;
    for (const auto& location : locations_)
        if (location.region == selectedRegion_ && !location.available) co_return;
    // A server that other devices use is not moved.
    if (session_.activeDevices && *session_.activeDevices > 1) co_return;

    auto operation = newIdentifier();
    ServerSession source = session_;
    std::string targetRegion = selectedRegion_;
    setWantsConnection(false);
    setSwitchOperation(operation);
    setSwitchID(std::nullopt);
    setSwitchStage(SwitchStage::preparing);
    setMessage(std::nullopt);
    setHasPendingLocationSelection(true);
    auto task = startTask([this, operation, source, targetRegion](CancellationToken token) {
        return runLocationSwitch(operation, source, targetRegion, token);
    });
    // A run that ended before its first wait has already cleared the state.
    if (switchOperation_ == operation) setSwitchTask(task);
    try {
        co_await task.value();
    } catch (const std::exception&) {
    }
}

QCoro::Task<> AppModel::runLocationSwitch(std::string operation, ServerSession source, std::string targetRegion,
                                          CancellationToken token) {
    QPointer<AppModel> self(this);
    auto client = client_;
    if (!client || !source.sessionId) {
        clearSwitchOperation(operation);
        co_return;
    }
    SwitchRun run(std::move(operation), std::move(client), std::move(source), std::move(targetRegion));
    std::exception_ptr failure;
    try {
        co_await switchForward(run, token);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    co_await handleSwitchFailure(run, failure, token);
}

QCoro::Task<> AppModel::switchForward(SwitchRun& run, CancellationToken token) {
    QPointer<AppModel> self(this);
    auto alive = [&self] {
        if (!self) throw CancellationError();
    };
    auto client = run.client;

    // Preparing: the source's credentials first, kept for a move back.
    stopMonitoring();
    auto sourceCredentials = co_await client->fetchSessionCredentials(run.sourceSessionId, token);
    alive();
    if (!sourceCredentials) throw KelvoError("Try switching again shortly.");
    isSwitchCurrent(run.operation, token);
    sourceCredentials->validate(run.source, clock().now());
    run.sourceCredentials = std::move(sourceCredentials);
    co_await client->startLiveUpdates(token);
    alive();

    // The switch request and its fallback read run to their end even when this run is cancelled
    // meanwhile: a switch the backend staged must be known to be cancelled.
    isSwitchCurrent(run.operation, token);
    std::optional<ServerSession> reply;
    std::exception_ptr requestFailure;
    try {
        auto requestId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
        reply = co_await client->switchLocation(run.sourceSessionId, requestId, run.targetRegion);
    } catch (...) {
        requestFailure = std::current_exception();
    }
    alive();
    if (requestFailure) {
        // The reply may have been lost after the backend staged the switch.
        std::optional<ServerSession> read;
        try {
            read = co_await client->currentSession();
        } catch (...) {
        }
        alive();
        const auto& staged = read ? read->locationSwitch : std::nullopt;
        if (!staged || !staged->currentDevice || staged->sourceSessionId != run.sourceSessionId ||
            staged->target.region != run.targetRegion)
            std::rethrow_exception(requestFailure);
        reply = std::move(read);
    }
    if (reply->locationSwitch) run.switchId = reply->locationSwitch->id;
    if (switchOperation_ != run.operation || token.isCancelled()) {
        if (run.switchId) {
            try {
                co_await client->cancelSwitch(*run.switchId);
            } catch (...) {
            }
            alive();
        }
        endSwitchOperation(client, run.operation);
        co_return;
    }
    isSwitchCurrent(run.operation, token);
    applySessionSnapshot(*reply, false);
    if (!run.switchId) throw KelvoError("Couldn’t prepare this location.");
    setSwitchID(run.switchId);

    // Waiting for the target server: each pushed update, or a read every switchRetryDelay.
    const auto deadline = clock().continuous() + waitLimit;
    const int attempts = switchAttempts_;
    if (attempts == 0) throw KelvoError(tookTooLong);
    for (int polls = 0;;) {
        isSwitchCurrent(run.operation, token);
        if (tunnelState() != TunnelState::connected) throw KelvoError("Your connection changed. Try again.");
        if (clock().continuous() >= deadline) throw KelvoError(tookTooLong);
        std::optional<ServerSession> snapshot;
        try {
            snapshot = co_await client->refreshLiveStatus(token);
        } catch (...) {
        }
        alive();
        if (!snapshot) {
            co_await sleepFor(scheduler(), switchRetryDelay_, token);
            alive();
        } else {
            isSwitchCurrent(run.operation, token);
            applySessionSnapshot(*snapshot, false);
            const auto& staged = snapshot->locationSwitch;
            if (snapshot->sessionId != run.sourceSessionId || !staged || staged->id != *run.switchId ||
                !staged->currentDevice)
                throw KelvoError("The location switch ended. Try again.");
            if (staged->phase == "failed" || staged->phase == "cancelling")
                throw KelvoError("Couldn’t switch. Your connection is unchanged.");
            if (staged->phase == "ready") {
                auto credentials = co_await client->fetchSwitchCredentials(*run.switchId, token);
                alive();
                if (credentials) {
                    run.targetCredentials = std::move(credentials);
                    run.lastPolled = std::move(snapshot);
                    break;
                }
            }
            if (client->liveSupported() != true) {
                co_await sleepFor(scheduler(), switchRetryDelay_, token);
                alive();
            }
        }
        if (++polls == attempts) throw KelvoError(tookTooLong);
    }

    // Connecting: the tunnel moves to the target server.
    isSwitchCurrent(run.operation, token);
    run.targetSession = run.lastPolled->locationSwitch->target.session();
    run.targetCredentials->validate(*run.targetSession, clock().now());
    setSwitchStage(SwitchStage::connecting);
    run.moveAttempted = true;
    auto tunnel = tunnel_;
    co_await tunnel->renew(*run.targetCredentials, locationName(), token);
    alive();

    // Confirming: commit until the backend's session is the target's.
    isSwitchCurrent(run.operation, token);
    if (tunnelState() != TunnelState::connected) throw KelvoError("Couldn’t connect to this location.");
    setSwitchConnectedRegion(run.targetRegion);
    setSwitchStage(SwitchStage::confirming);
    for (int commits = 0;;) {
        isSwitchCurrent(run.operation, token);
        std::optional<ServerSession> confirmed;
        try {
            auto committed = co_await client->commitSwitch(*run.switchId, token);
            if (confirmsSwitch(committed, *run.switchId)) confirmed = std::move(committed);
        } catch (...) {
        }
        alive();
        if (!confirmed) {
            try {
                auto read = co_await client->currentSession(token);
                if (confirmsSwitch(read, *run.switchId)) confirmed = std::move(read);
            } catch (...) {
            }
            alive();
        }
        if (confirmed) {
            isSwitchCurrent(run.operation, token);
            applySessionSnapshot(*confirmed, false);
            setHasPendingLocationSelection(false);
            setMessage(std::nullopt);
            endSwitchOperation(client, run.operation);
            co_return;
        }
        co_await sleepFor(scheduler(), switchRetryDelay_, token);
        alive();
        if (++commits == commitAttempts) throw KelvoError("Couldn’t confirm the switch.");
    }
}

QCoro::Task<> AppModel::handleSwitchFailure(SwitchRun& run, std::exception_ptr failure, CancellationToken token) {
    QPointer<AppModel> self(this);
    if (switchOperation_ != run.operation) {
        endSwitchOperation(run.client, run.operation);
        co_return;
    }
    if (run.moveAttempted) {
        setSwitchStage(SwitchStage::recovering);
        std::optional<ServerSession> read;
        try {
            read = co_await run.client->currentSession(token);
        } catch (...) {
        }
        if (!self) co_return;
        co_await recoverLocationSwitch(run, std::move(read), token);
        co_return;
    }
    if (run.switchId) {
        std::optional<ServerSession> reply;
        try {
            reply = co_await run.client->cancelSwitch(*run.switchId);
        } catch (...) {
        }
        if (!self) co_return;
        if (reply) {
            if (switchOperation_ != run.operation) {
                endSwitchOperation(run.client, run.operation);
                co_return;
            }
            applySessionSnapshot(*reply, false);
        }
    }
    if (!message_ || message_->empty()) setMessage(switchFailureText(failure));
    endSwitchOperation(run.client, run.operation);
}

}  // namespace kelvo
