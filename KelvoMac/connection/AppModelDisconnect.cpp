// The way down and the commands that act on the server: disconnect, leaving the server session,
// deletion, server preferences, device removal.
#include <QPointer>

#include "KelvoMac/connection/AppModel.h"
#include "Platform/core/Errors.h"

namespace kelvo {

QCoro::Task<> AppModel::disconnect() {
    if (disconnecting_) co_return;
    QPointer<AppModel> self(this);
    setCancellingStartup(pendingStart_ || session_.serverState == ServerState::starting);
    setDisconnecting(true);
    resetSwitchState();
    setWantsConnection(false);
    setCommand(std::string("stopping"));
    setMessage(std::nullopt);
    if (connectionTask_) connectionTask_.cancel();

    bool stopped = true;
    try {
        auto tunnel = tunnel_;
        co_await tunnel->disconnect();
    } catch (const std::exception&) {
        stopped = false;
    }
    if (!self) co_return;
    if (stopped)
        setLocalDisconnectConfirmed(tunnelState() == TunnelState::disconnected);
    else
        setMessage(std::string("Still disconnecting. Try again."));
    if (!isUITesting_) co_await deleteConnectionCredentials();
    if (!self) co_return;
    bool ended = true;
    try {
        co_await stopServerSession();
    } catch (const std::exception&) {
        ended = false;
    }
    if (!self) co_return;
    if (!ended && !message_) setMessage(std::string("Server stop unconfirmed. Retry."));
    finishDisconnect();
}

void AppModel::finishDisconnect() {
    setDisconnecting(false);
    if (!pendingStart_) {
        setCommand(std::nullopt);
        setCancellingStartup(false);
    }
    ensureMonitoring();
}

QCoro::Task<> AppModel::stopServerSession() {
    QPointer<AppModel> self(this);
    auto client = client_;
    if (!client) co_return;
    if (!session_.sessionId) {
        auto read = co_await client->currentSession();
        if (!self) co_return;
        applySessionSnapshot(std::move(read), false);
    }
    if (!session_.sessionId || session_.serverState == ServerState::stopped) co_return;
    auto id = *session_.sessionId;
    std::exception_ptr first;
    try {
        auto after = co_await client->endSession(id);
        if (!self) co_return;
        applySessionSnapshot(std::move(after), false);
        co_return;
    } catch (...) {
        first = std::current_exception();
    }
    if (!self) co_return;
    auto fresh = co_await client->currentSession();
    if (!self) co_return;
    auto freshID = fresh.sessionId;
    bool newerWanted = freshID && *freshID != id && fresh.desired == "on";
    applySessionSnapshot(std::move(fresh), false);
    if (newerWanted) {
        auto after = co_await client->endSession(*freshID);
        if (!self) co_return;
        applySessionSnapshot(std::move(after), false);
        co_return;
    }
    std::rethrow_exception(first);
}

QCoro::Task<> AppModel::deleteServerFromSettings(std::string sessionId) {
    QPointer<AppModel> self(this);
    auto client = client_;
    if (!client || !canStopServer() || session_.sessionId != sessionId) co_return;
    setWantsConnection(false);
    setCommand(std::string("deleting"));
    setMessage(std::nullopt);
    bool deleted = true;
    try {
        auto after = co_await client->deleteServer(sessionId);
        if (!self) co_return;
        applySessionSnapshot(std::move(after), false);
    } catch (const std::exception&) {
        deleted = false;
    }
    if (!self) co_return;
    tunnel_->stopTunnel();
    if (deleted) {
        if (!isUITesting_) co_await deleteConnectionCredentials();
        if (!self) co_return;
        defaults_->remove("pendingStartID");
        defaults_->remove("pendingStartRegion");
        ensureMonitoring();
    } else {
        setMessage(std::string("Deletion unconfirmed. Check status."));
        co_await refreshStatus();
        if (!self) co_return;
    }
    clearDeleteCommand();
}

void AppModel::clearDeleteCommand() {
    if (command_ == "deleting") setCommand(std::nullopt);
}

QCoro::Task<> AppModel::loadServerPreferences() {
    QPointer<AppModel> self(this);
    auto client = std::dynamic_pointer_cast<AWSControlClient>(client_);
    if (!client) co_return;
    try {
        auto preferences = co_await client->fetchServerPreferences();
        if (!self) co_return;
        setServerPreferences(preferences);
        setServerPreferencesLoaded(true);
        setServerPreferencesError(std::nullopt);
    } catch (const std::exception&) {
        if (self) setServerPreferencesError(std::string("Couldn’t load server settings. Try again."));
    }
}

QCoro::Task<> AppModel::saveServerPreferences(bool fastConnection, std::int64_t shutdownHours) {
    QPointer<AppModel> self(this);
    auto client = std::dynamic_pointer_cast<AWSControlClient>(client_);
    if (!client || savingServerPreferences_) co_return;
    setSavingServerPreferences(true);
    try {
        auto stored = co_await client->updateServerPreferences(ServerPreferences{fastConnection, shutdownHours});
        if (!self) co_return;
        setServerPreferences(stored);
        setServerPreferencesError(std::nullopt);
    } catch (const std::exception&) {
        if (!self) co_return;
        setServerPreferencesError(std::string("Couldn’t save settings. Try again."));
    }
    setSavingServerPreferences(false);
}

QCoro::Task<> AppModel::stopServerFromSettings() {
    QPointer<AppModel> self(this);
    auto client = std::dynamic_pointer_cast<AWSControlClient>(client_);
    if (!client || !session_.sessionId) co_return;
    try {
        auto after = co_await client->stopServer(*session_.sessionId);
        if (!self) co_return;
        applySessionSnapshot(std::move(after), false);
    } catch (const std::exception&) {
        if (self)
            setServerPreferencesError(
                std::string("Couldn’t stop the server. Check whether another device is connected."));
        co_return;
    }
    co_await refreshStatus();
    if (!self) co_return;
    ensureMonitoring();
}

QCoro::Task<> AppModel::removeDevice(std::string deviceId, bool current) {
    QPointer<AppModel> self(this);
    auto client = std::dynamic_pointer_cast<AWSControlClient>(client_);
    if (!client || removingDeviceID_) co_return;
    setRemovingDeviceID(deviceId);
    setDevicesError(std::nullopt);
    try {
        co_await client->removeDevice(deviceId);
    } catch (const std::exception& e) {
        if (!self) co_return;
        setDevicesError(std::string(e.what()));
        setRemovingDeviceID(std::nullopt);
        co_return;
    }
    if (!self) co_return;
    if (current) {
        tunnel_->stopTunnel();
        setWantsConnection(false);
        forgetDevice();
    }
    co_await loadDevices();
    if (!self) co_return;
    setRemovingDeviceID(std::nullopt);
}

}  // namespace kelvo
