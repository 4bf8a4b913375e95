// Taking over a switch of this device that the server still runs after a relaunch: committed when
// the tunnel already runs on the switch's target and comes up, cancelled when the tunnel never
// moved, and otherwise the tunnel is reconnected to whatever session the server holds.
#include <QPointer>
#include <functional>

#include "KelvoMac/connection/AppModel.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {
using namespace std::chrono_literals;

constexpr const char* connectionEnded = "Connection ended.";  // routes to the failure handling only

bool adoptable(const std::string& phase) {
    return phase == "preparing" || phase == "ready";
}
}  // namespace

QCoro::Task<> AppModel::adoptServerSwitch() {
    auto client = client_;
    if (!client) co_return;
    if (!session_.locationSwitch || !session_.locationSwitch->currentDevice) co_return;
    if (switchOperation_) co_return;
    LocationSwitch adopted = *session_.locationSwitch;
    if (recoveredSwitchID_ == adopted.id) co_return;
    if (!adoptable(adopted.phase)) co_return;

    setRecoveredSwitchID(adopted.id);
    auto operation = newIdentifier();
    setSwitchOperation(operation);
    setSwitchID(adopted.id);
    setSwitchStage(SwitchStage::preparing);
    setWantsConnection(false);
    setSelectedRegion(adopted.target.region);
    setHasPendingLocationSelection(true);
    auto task = startTask([this, operation, adopted, client](CancellationToken token) {
        return confirmLocationSwitch(operation, adopted, client, token);
    });
    if (switchOperation_ == operation) setSwitchTask(task);
    try {
        co_await task.value();
    } catch (const std::exception&) {
    }
}

QCoro::Task<> AppModel::confirmLocationSwitch(std::string operation, LocationSwitch adopted,
                                              std::shared_ptr<ControlClient> client, CancellationToken token) {
    QPointer<AppModel> self(this);
    std::exception_ptr failure;
    try {
        co_await confirmAdoptedSwitch(operation, adopted, client, token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure && switchOperation_ == operation) {
        auto tunnel = tunnel_;
        if (tunnel->activeSessionID() == adopted.id) {
            try {
                co_await tunnel->disconnect(token);
            } catch (...) {
            }
            if (!self) co_return;
        }
        if (switchOperation_ == operation) {
            try {
                auto session = co_await client->cancelSwitch(adopted.id);
                if (!self) co_return;
                applySessionSnapshot(std::move(session), false);
            } catch (...) {
            }
            if (!self) co_return;
            setMessage(std::string("Switch interrupted. Try again."));
        }
    }
    clearSwitchOperation(operation);
}

QCoro::Task<> AppModel::confirmAdoptedSwitch(const std::string& operation, const LocationSwitch& adopted,
                                             std::shared_ptr<ControlClient> client, CancellationToken token) {
    QPointer<AppModel> self(this);
    auto alive = [&self] {
        if (!self) throw CancellationError();
    };
    auto tunnel = tunnel_;

    auto active = tunnel->activeSessionID();
    if (active != adopted.id) {
        // The tunnel never moved.
        auto session = co_await client->cancelSwitch(adopted.id, token);
        alive();
        isSwitchCurrent(operation, token);
        applySessionSnapshot(std::move(session), false);
        co_return;
    }

    setSwitchStage(SwitchStage::confirming);
    setSwitchConnectedRegion(adopted.target.region);
    auto state = tunnel->state();
    if (state == TunnelState::connecting || state == TunnelState::connected || state == TunnelState::reconnecting) {
        bool up = true;
        // Named, not temporaries of the awaited call: GCC 12 destroys such temporaries twice.
        std::function<bool()> isCurrent = [self, operation] {
            return self && self->isCurrentSwitchOperation(operation);
        };
        std::function<TunnelState()> readState = [tunnel] { return tunnel->state(); };
        try {
            co_await TunnelClient::waitForConnected(scheduler(), 15s, 1s, 100ms, isCurrent, readState, token);
        } catch (...) {
            up = false;
        }
        alive();
        isSwitchCurrent(operation, token);
        if (up) {
            std::optional<ServerSession> committed;
            try {
                committed = co_await client->commitSwitch(adopted.id, token);
            } catch (...) {
            }
            alive();
            if (committed && committed->sessionId == adopted.id && committed->desired == "on") {
                isSwitchCurrent(operation, token);
                applySessionSnapshot(std::move(*committed), false);
                setHasPendingLocationSelection(false);
                co_return;
            }
        }
    }

    // Reconnect to the session the server holds.
    co_await tunnel->disconnect(token);
    alive();
    isSwitchCurrent(operation, token);
    auto session = co_await client->currentSession(token);
    alive();
    isSwitchCurrent(operation, token);
    applySessionSnapshot(session, false);
    setSwitchConnectedRegion(session.region);
    if (session.desired != "on" || session.joined == false || !session.sessionId) throw KelvoError(connectionEnded);
    auto credentials = co_await client->fetchSessionCredentials(*session.sessionId, token);
    alive();
    if (!credentials) throw KelvoError(connectionEnded);
    isSwitchCurrent(operation, token);
    credentials->validate(session, clock().now());
    co_await tunnel->renew(*credentials, connectedLocationName(), token);
    alive();
    isSwitchCurrent(operation, token);
    if (session.sessionId == adopted.id) {
        setHasPendingLocationSelection(false);
        co_return;
    }
    auto cancelled = co_await client->cancelSwitch(adopted.id, token);
    alive();
    isSwitchCurrent(operation, token);
    applySessionSnapshot(std::move(cancelled), false);
}

}  // namespace kelvo
