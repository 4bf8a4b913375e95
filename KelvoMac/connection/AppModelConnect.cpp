// The way up: the main button, connect with its start request, and the connection task that
// brings the tunnel up with checked credentials.
#include <QPointer>
#include <QUuid>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/connection/AppModel.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {
constexpr const char* couldNotConnect = "Couldn’t connect. Try again.";

std::string failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return couldNotConnect;
}

bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}
}  // namespace

void AppModel::primaryAction() {
    auto title = primaryActionTitle();
    if (title == "Cancel connection") return setShowCancelConnectionConfirmation(true);
    if (title == "Disconnect") return setShowDisconnectConfirmation(true);
    // Runs on by itself; nobody waits for it.
    auto task = toggleConnection();
    Q_UNUSED(task);
}

QCoro::Task<> AppModel::toggleConnection() {
    if (isConnectionRequested() || tunnelState() == TunnelState::connected) {
        co_await disconnect();
    } else if (isDemo_ || hasPairedConfiguration()) {
        co_await connect();
    } else {
        setShowSettings(true);
    }
}

QCoro::Task<> AppModel::deleteConnectionCredentials() {
    try {
        co_await KeychainStore::deleteItemAsync(KeychainStore::query(credentialsAccount, true), {}, keychain_);
    } catch (const std::exception&) {
    }
}

QCoro::Task<> AppModel::connect() {
    QPointer<AppModel> self(this);
    if (backendUpdateRecorded()) co_return;
    if (tunnelState() == TunnelState::connected && selectedRegion_ != session_.region) {
        co_await selectLocation();
        co_return;
    }
    auto client = client_;
    if (!client) co_return;
    if (switchStage_ || session_.locationSwitch || pendingStart_ || isDeleting() || disconnecting_ ||
        connectingTunnel_ || command_)
        co_return;

    setStartupBegan(clock().continuous());
    setLocalDisconnectConfirmed(false);
    setPendingStart(true);
    setWantsConnection(true);
    setCommand(std::string("starting"));
    setMessage(std::nullopt);

    std::exception_ptr failure;
    try {
        auto tunnel = tunnel_;
        co_await tunnel->prepare();
        if (!self) co_return;
        if (tunnel->state() != TunnelState::disconnected) {
            tunnel->stopTunnel();
            if (!isUITesting_) co_await deleteConnectionCredentials();
            if (!self) co_return;
            co_await tunnel->waitUntilDisconnected();
            if (!self) co_return;
        }
        co_await client->startLiveUpdates();
        if (!self) co_return;
        if (!wantsConnection_) {
            client->stopLiveUpdates();
            setCommand(std::nullopt);
            clearStartCommand();
            co_return;
        }

        auto storedRegion = defaults_->string("pendingStartRegion");
        auto storedID = defaults_->string("pendingStartID");
        std::string startID = storedRegion == selectedRegion_ && storedID
                                  ? *storedID
                                  : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
        defaults_->setString("pendingStartID", startID);
        defaults_->setString("pendingStartRegion", selectedRegion_);
        auto start = co_await client->startSession(startID, selectedRegion_);
        if (!self) co_return;
        applySessionSnapshot(start.session, false);
        setHasPendingLocationSelection(false);
        defaults_->remove("pendingStartID");
        defaults_->remove("pendingStartRegion");
        if (!wantsConnection_) {
            // Cancelled while the request was out: leave the session the start joined.
            co_await stopServerSession();
            if (!self) co_return;
        }
        ensureMonitoring();
        setPendingStart(false);
        if (command_ == "starting") setCommand(std::nullopt);

        bool connectNow = start.credentials && wantsConnection_ && !disconnecting_ &&
                          session_.sessionId == start.session.sessionId && session_.desired == "on" &&
                          session_.joined != false;
        if (connectNow) {
            co_await runConnectionTask(session_, start.credentials);
        } else {
            co_await refreshStatus();
        }
        if (!self) co_return;
        clearStartCommand();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    setWantsConnection(false);
    if (!isCancellation(failure)) setMessage(failureText(failure));
    co_await refreshStatus();
    if (!self) co_return;
    clearStartCommand();
}

void AppModel::clearStartCommand() {
    setPendingStart(false);
    if (command_ == "starting" || (command_ == "stopping" && !disconnecting_ && !wantsConnection_)) {
        setCommand(std::nullopt);
        setCancellingStartup(false);
    }
}

QCoro::Task<> AppModel::runConnectionTask(ServerSession session, std::optional<SessionCredentials> credentials) {
    QPointer<AppModel> self(this);
    setConnectingTunnel(true);
    auto task = startTask(
        [this, session, credentials](CancellationToken token) { return connectTunnel(session, credentials, token); });
    setConnectionTask(task);
    try {
        co_await task.value();
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    setConnectionTask(TaskHandle<void>());
    setConnectingTunnel(false);
}

QCoro::Task<> AppModel::connectTunnel(ServerSession session, std::optional<SessionCredentials> credentials,
                                      CancellationToken token) {
    QPointer<AppModel> self(this);
    auto client = client_;
    if (!client || !session.publicIp) co_return;
    std::exception_ptr failure;
    try {
        if (!isDemo_) {
            if (!session.sessionId) co_return;
            if (!credentials) {
                credentials = co_await client->fetchSessionCredentials(*session.sessionId, token);
                if (!self) co_return;
                if (!credentials) throw KelvoError(couldNotConnect);
            }
            token.throwIfCancelled();
            if (!wantsConnection_ || pendingStart_ || session_.sessionId != session.sessionId ||
                session_.desired != "on")
                co_return;
            credentials->validate(session_, clock().now());
            co_await persistCredentials_(*credentials);
            if (!self) co_return;
        }
        token.throwIfCancelled();
        if (!wantsConnection_ || pendingStart_ || session_.sessionId != session.sessionId) co_return;
        auto tunnel = tunnel_;
        co_await tunnel->connect(*session.publicIp, session.sessionId, connectedLocationName(), token);
        if (!self) co_return;
        if (startupBegan_) {
            writeTimingLine("VPN_STARTUP_CONNECTED duration=" + durationText(clock().continuous() - *startupBegan_));
            setStartupBegan(std::nullopt);
        }
        if (!pendingStart_ && session_.sessionId == session.sessionId) setWantsConnection(false);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // A disconnect, a newer start or a newer session has taken over: nothing to report.
    if (!wantsConnection_ || pendingStart_ || session_.sessionId != session.sessionId || session_.desired != "on")
        co_return;
    setMessage(std::string(couldNotConnect));
    setWantsConnection(false);
    try {
        auto tunnel = tunnel_;
        co_await tunnel->disconnect();
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    try {
        co_await stopServerSession();
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    if (!isUITesting_) co_await deleteConnectionCredentials();
}

}  // namespace kelvo
