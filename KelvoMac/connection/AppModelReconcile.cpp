// The model's judgement of the server: each snapshot becomes the model's session and is compared
// with what the user wants and with the local tunnel.
#include <QPointer>

#include "KelvoMac/api/DeviceAccessError.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/connection/AppModel.h"
#include "Platform/app/TunnelServiceConnection.h"
#include "Platform/core/Errors.h"

namespace kelvo {

using namespace std::chrono_literals;

namespace {
std::int64_t revisionOf(const std::optional<ServerSession>& session) {
    return session && session->revision ? *session->revision : 0;
}

// The failure's number as the platform error it stands for.
double codeOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& e) {
        return static_cast<double>(e.code());
    } catch (const TunnelServiceError& e) {
        return static_cast<double>(e.code());
    } catch (const DeviceAccessError& e) {
        return static_cast<double>(e.value());
    } catch (...) {
    }
    return 0;
}
}  // namespace

QCoro::Task<> AppModel::refreshStatus(std::optional<ServerSession> snapshot, CancellationToken token) {
    if (refreshing_) {
        if (snapshot && revisionOf(snapshot) >= revisionOf(queuedSnapshot_)) setQueuedSnapshot(std::move(snapshot));
        co_return;
    }
    if (!client_ || !(isDemo_ || isPaired_) || token.isCancelled()) co_return;
    QPointer<AppModel> self(this);
    setRefreshing(true);
    co_await reconcileStatus(std::move(snapshot), token);
    if (!self) co_return;
    while (!token.isCancelled()) {
        auto next = queuedSnapshot_;
        setQueuedSnapshot(std::nullopt);
        if (!next) break;
        bool cancelled = false;
        try {
            co_await pause(50ms, token);
        } catch (const CancellationError&) {
            cancelled = true;
        }
        if (!self) co_return;
        if (cancelled) break;
        co_await reconcileStatus(std::move(next), token);
        if (!self) co_return;
    }
    setRefreshing(false);
    setQueuedSnapshot(std::nullopt);
}

QCoro::Task<ServerSession> AppModel::retryTransient(std::shared_ptr<ControlClient> client, CancellationToken token) {
    for (int attempt = 0;; ++attempt) {
        token.throwIfCancelled();
        std::exception_ptr failure;
        try {
            co_return co_await client->currentSession(token);
        } catch (const DeviceAccessError& e) {
            if (e.value() != DeviceAccessError::authenticationDenied) throw;
            failure = std::current_exception();
        } catch (const CancellationError&) {
            throw;
        } catch (const PlatformError& e) {
            if (e.domain() == PlatformError::Domain::Transport && e.code() == transport::cancelled) throw;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (token.isCancelled() || attempt == 2) std::rethrow_exception(failure);
        co_await pause(std::chrono::seconds(attempt + 1), token);
    }
}

QCoro::Task<> AppModel::pause(Clock::Duration duration, CancellationToken token) {
    const CancellationToken wait = token.child();
    const CancellationRegistration endsWithModel = lifetimeToken_.onCancel([wait] { wait.cancel(); });
    SleepScheduler& scheduler = *scheduler_;
    co_await sleepFor(scheduler, duration, wait);
}

QCoro::Task<> AppModel::reconcileStatus(std::optional<ServerSession> snapshot, CancellationToken token) {
    QPointer<AppModel> self(this);
    auto client = client_;
    if (!client) co_return;
    ServerSession received = ServerSession::off();
    if (snapshot) {
        received = std::move(*snapshot);
    } else {
        std::exception_ptr failure;
        try {
            received = co_await retryTransient(client, token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return;
        if (failure) {
            if (token.isCancelled()) co_return;
            try {
                std::rethrow_exception(failure);
            } catch (const DeviceAccessError& e) {
                handleAccessError(e);
            } catch (const CancellationError&) {
            } catch (...) {
                if (!isDemo_) diagnostics().record("control_status_failed", {{"code", codeOf(failure)}});
                setStatusError(std::string("Can’t check the server. Try again."));
            }
            co_return;
        }
    }
    applySessionSnapshot(std::move(received), true);
    setLastChecked(clock().now());
    setStatusError(std::nullopt);
    const ServerSession session = session_;

    // Still joined without a wanted connection: leave the server session.
    auto tunnel = tunnel_;
    bool tunnelKnown = tunnel->isDemo() || tunnel->manager() || tunnel->restoredPreferences();
    if (session.desired == "on" && session.joined == true && tunnelKnown &&
        tunnel->state() == TunnelState::disconnected && !wantsConnection_ && !pendingStart_ && !connectingTunnel_ &&
        !disconnecting_ && !switchStage_ && !session.locationSwitch && !isDeleting() && !command_) {
        co_await disconnect();
        co_return;
    }

    // The server asks this device to disconnect.
    if ((session.desired == "off" || session.joined == false) && !pendingStart_ && !disconnecting_) {
        if (!isDemo_)
            diagnostics().record("server_requested_disconnect", {{"desiredOff", session.desired == "off" ? 1.0 : 0.0},
                                                                 {"joinedFalse", session.joined == false ? 1.0 : 0.0}});
        setWantsConnection(false);
        resetSwitchState();
        tunnel->stopTunnel();
        if (!isUITesting_) {
            co_await deleteConnectionCredentials();
            if (!self) co_return;
        }
        if (session.joined == false || session.serverState == ServerState::deleted ||
            session.serverState == ServerState::stopped)
            setCommand(std::nullopt);
        if (session.errorMessage)
            setMessage(*session.errorMessage);
        else if (session.stopReason == "startup_timeout")
            setMessage(std::string("The server took too long to start. Try another location or retry."));
        else if (session.stopReason == "health_timeout" || session.stopReason == "openvpn_unhealthy")
            setMessage(std::string("The VPN server stopped responding. Reconnect to try again."));
        else if (session.serverState == ServerState::deleted)
            setMessage(std::nullopt);
    }

    if (!pendingStart_ && !disconnecting_) {
        co_await adoptServerSwitch();
        if (!self) co_return;
    }

    // The server is ready for a wanted connection whose tunnel is down.
    if (session.serverState == ServerState::ready && session.desired == "on" && session.joined != false &&
        wantsConnection_ && !pendingStart_ && !switchStage_ && !disconnecting_ &&
        tunnelState() == TunnelState::disconnected && !connectingTunnel_ && session.publicIp) {
        co_await runConnectionTask(session, std::nullopt);
    }
}

void AppModel::handleAccessError(const DeviceAccessError& error) {
    if (connectionTask_) {
        connectionTask_.cancel();
        setConnectionTask(TaskHandle<void>());
    }
    resetSwitchState();
    stopMonitoring();
    setWantsConnection(false);
    tunnel_->stopTunnel();
    const auto kind = error.value();
    if (!isUITesting_) {
        if (kind != DeviceAccessError::authenticationDenied && auth_) {
            try {
                auth_->removeCredentials();
            } catch (const std::exception&) {
            }
        }
        defaults_->remove("pendingStartID");
        defaults_->remove("pendingStartRegion");
        if (kind == DeviceAccessError::installationUnavailable) defaults_->remove("deployment-v1");
        // The keychain answers on its own worker; nothing here waits for it.
        forgetKeychainItems(keychain_);
    }
    if (kind == DeviceAccessError::installationUnavailable) {
        setConfiguration(std::nullopt);
        setAuth(nullptr);
        setClient(nullptr);
    }
    setIsPaired(false);
    setShowSettings(false);
    setShowLocations(false);
    setPendingEnrollment(std::nullopt);
    setPairingWindow(std::nullopt);
    setDevices({});
    setNotifiedPairingProposals({});
    setCommand(std::nullopt);
    setSession(ServerSession::off());
    setLastChecked(std::nullopt);
    setStatusError(std::nullopt);
    setMessage(std::nullopt);
    switch (kind) {
        case DeviceAccessError::pairingRequired:
            setPairingNotice(std::string("This device was removed. Pair it again to connect."));
            break;
        case DeviceAccessError::authenticationDenied:
            setPairingNotice(std::string("Couldn’t verify this device’s access. Pair it again to connect."));
            break;
        case DeviceAccessError::installationUnavailable:
            setPairingNotice(std::string("This installation is no longer available. Scan a new setup code."));
            break;
    }
}

QCoro::Task<> AppModel::forgetKeychainItems(std::shared_ptr<KeychainBackend> keychain) {
    std::vector<KeychainQuery> queries{KeychainStore::query("pending-enrollment-v1", false),
                                       KeychainStore::query(credentialsAccount, true)};
    for (const auto& query : queries) {
        try {
            co_await KeychainStore::deleteItemAsync(query, {}, keychain);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace kelvo
