// A switch that failed after the tunnel began to move: the backend's session says where the
// tunnel belongs. It stays on or reaches the target when the backend moved this device there,
// goes back to the source server when the source session still serves it or the backend cannot
// be reached, and stops otherwise. At most two session reads, one renew, one cancel request.
#include <QPointer>

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/switching/SwitchRun.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {
constexpr const char* couldNotReconnect = "Couldn’t reconnect. Try again.";
}  // namespace

QCoro::Task<> AppModel::recoverLocationSwitch(SwitchRun& run, std::optional<ServerSession> read,
                                              CancellationToken token) {
    QPointer<AppModel> self(this);
    // A plain comparison: the session's wishes do not stop a recovery, only another flow does.
    auto current = [&] { return self && switchOperation_ == run.operation; };
    auto end = [&] {
        if (self) endSwitchOperation(run.client, run.operation);
    };
    auto tunnel = tunnel_;

    if (!current()) co_return end();
    if (!read) {
        try {
            co_await tunnel->disconnect(token);
        } catch (...) {
        }
        if (!current()) co_return end();
        try {
            read = co_await run.client->currentSession(token);
        } catch (...) {
        }
    }
    if (!current()) co_return end();

    const bool onTarget =
        read && read->sessionId == run.switchId && read->desired == "on" && run.targetCredentials && run.targetSession;
    const bool onSource =
        read && read->sessionId == run.sourceSessionId && read->desired == "on" && read->joined != false;
    if (onTarget) {
        applySessionSnapshot(*read, false);
        bool reached = tunnel->state() == TunnelState::connected;
        if (!reached) {
            try {
                run.targetCredentials->validate(*run.targetSession, clock().now());
                co_await tunnel->renew(*run.targetCredentials, locationName(), token);
                reached = true;
            } catch (...) {
            }
            if (!self) co_return;
        }
        if (reached) {
            if (current()) {
                setHasPendingLocationSelection(false);
                setMessage(std::nullopt);
            }
            co_return end();
        }
        try {
            co_await tunnel->disconnect(token);
        } catch (...) {
        }
        if (!self) co_return;
        setMessage(std::string(couldNotReconnect));
        co_return end();
    }
    if (read && !onSource) {
        // The backend ended this device's part in both sessions.
        applySessionSnapshot(*read, false);
        try {
            co_await tunnel->disconnect(token);
        } catch (...) {
        }
        if (!self) co_return;
        setMessage(std::string("The connection ended. Try again."));
        co_return end();
    }

    // Back to the source server, described with the source's own location.
    bool renewed = true;
    try {
        co_await tunnel->renew(*run.sourceCredentials, nameOfRegion(run.source.region), token);
    } catch (...) {
        renewed = false;
    }
    if (!current()) co_return end();
    if (renewed) {
        setSwitchConnectedRegion(std::nullopt);
    } else {
        try {
            co_await tunnel->disconnect(token);
        } catch (...) {
        }
        if (!self) co_return;
        setMessage(std::string(couldNotReconnect));
        if (!current()) co_return end();
    }
    co_await abandonLocationSwitch(run);
}

QCoro::Task<> AppModel::abandonLocationSwitch(SwitchRun& run) {
    QPointer<AppModel> self(this);
    if (run.switchId) {
        // Sent without the run's token: a superseded run still learns the reply and stays silent.
        std::optional<ServerSession> reply;
        try {
            reply = co_await run.client->cancelSwitch(*run.switchId);
        } catch (...) {
        }
        if (!self) co_return;
        if (reply) {
            if (switchOperation_ != run.operation) co_return endSwitchOperation(run.client, run.operation);
            applySessionSnapshot(*reply, false);
        }
    }
    if (!message_ || message_->empty()) setMessage(std::string("Couldn’t switch. Try again."));
    endSwitchOperation(run.client, run.operation);
}

}  // namespace kelvo
