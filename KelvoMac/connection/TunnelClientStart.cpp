// Bringing the tunnel up and confirming it, taking it down and confirming it, and moving a
// running tunnel to another server.
#include <QPointer>
#include <exception>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/connection/TunnelClient.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"

namespace kelvo {

using namespace std::chrono_literals;

namespace {
constexpr const char* busyMessage = "Connection busy. Try again.";
constexpr const char* stillDisconnectingMessage = "Still disconnecting. Try again.";
constexpr const char* couldNotConnectMessage = "Couldn’t connect. Try again.";
constexpr const char* timedOutMessage = "Connection timed out. Try again.";
constexpr const char* couldNotReconnectMessage = "Couldn’t reconnect. Try again.";
constexpr const char* setupMissingMessage = "VPN setup missing. Reconnect.";
constexpr const char* sessionExpiredMessage = "Session expired. Reconnect in Brindle VPN.";
constexpr int stopPauses = 40;
constexpr int renewPauses = 240;
constexpr int renewToleratedPolls = 7;

// Built outside the coroutines: GCC 12 cannot keep braced JSON literals in a coroutine frame.
nlohmann::ordered_json providerConfiguration(const std::string& address, const std::string& sessionId) {
    nlohmann::ordered_json configuration = nlohmann::ordered_json::object();
    configuration["address"] = address;
    configuration["sessionId"] = sessionId;
    return configuration;
}
nlohmann::ordered_json startOptions(const Bytes& credentials) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["data"] = crypto::base64(credentials);
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    options[TunnelClient::startOptionKey] = data;
    return options;
}
}  // namespace

QCoro::Task<> TunnelClient::pause(Duration duration, CancellationToken token) {
    co_await sleepFor(scheduler_, duration, token);
}

QCoro::Task<> TunnelClient::connect(std::string address, std::optional<std::string> sessionId, std::string locationName,
                                    CancellationToken token) {
    if (starting_ || disconnecting_) throw KelvoError(busyMessage);
    QPointer<TunnelClient> guard(this);
    record("app_connect_requested");
    setStarting(true);
    auto generation = renewGeneration();
    std::exception_ptr failure;
    try {
        co_await startTunnel(std::move(address), std::move(sessionId), std::move(locationName), generation, token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) throw CancellationError();
    setStarting(false);
    if (!failure) co_return;
    if (generation_ == generation) {
        // The start failed on its own: leave nothing half up. The clean-up runs to its end even
        // when the caller's task was cancelled.
        try {
            co_await disconnect();
        } catch (const std::exception&) {
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> TunnelClient::startTunnel(std::string address, std::optional<std::string> sessionId,
                                        std::string locationName, QUuid generation, CancellationToken token) {
    QPointer<TunnelClient> guard(this);
    co_await waitForStopped(generation, token);
    if (!guard) throw CancellationError();
    if (isDemo_) {
        setState(TunnelState::connecting);
        co_await pause(800ms, token);
        if (!guard || generation_ != generation) throw CancellationError();
        setState(TunnelState::connected);
        co_return;
    }
    if (!manager_ || !manager_->protocolConfiguration) throw KelvoError(setupMissingMessage);
    auto manager = manager_;
    auto& protocol = *manager->protocolConfiguration;
    protocol.serverAddress = address;
    protocol.includeAllNetworks = false;
    protocol.enforceRoutes = false;
    protocol.excludeLocalNetworks = false;
    protocol.providerConfiguration = providerConfiguration(address, sessionId.value_or(std::string()));
    manager->localizedDescription = "Brindle VPN · " + locationName;
    manager->isEnabled = true;
    manager->isOnDemandEnabled = false;

    co_await manager->saveToPreferences(token);
    if (!guard || generation_ != generation) throw CancellationError();
    co_await manager->loadFromPreferences(token);
    if (!guard || generation_ != generation) throw CancellationError();

    if (usesSystemExtension()) {
        auto stored = co_await KeychainStore::readAsync(credentialsAccount, true, token);
        if (!guard || generation_ != generation) throw CancellationError();
        if (!stored) throw KelvoError(sessionExpiredMessage);
        co_await manager->startVPNTunnel(startOptions(*stored), token);
    } else {
        co_await manager->startVPNTunnel(std::nullopt, token);
    }
    if (!guard) throw CancellationError();

    auto isCurrent = [guard, generation] {
        const TunnelClient* client = guard.data();
        return client != nullptr && client->generation() == generation;
    };
    auto readState = [guard] {
        TunnelClient* client = guard.data();
        if (client == nullptr) return TunnelState::disconnected;
        client->updateState();
        return client->state();
    };
    co_await waitForConnected(scheduler_, 15s, 1s, 100ms, isCurrent, readState, token);
}

QCoro::Task<> TunnelClient::waitForStopped(QUuid generation, CancellationToken token) {
    QPointer<TunnelClient> guard(this);
    for (int pauses = 0;;) {
        if (!guard || generation_ != generation) throw CancellationError();
        if (!isDemo_) updateState();
        if (state_ == TunnelState::disconnected) co_return;
        co_await pause(250ms, token);
        if (++pauses == stopPauses) throw KelvoError(stillDisconnectingMessage);
    }
}

QCoro::Task<> TunnelClient::waitForConnected(SleepScheduler& scheduler, Duration timeout, Duration grace,
                                             Duration interval, std::function<bool()> isCurrent,
                                             std::function<TunnelState()> readState, CancellationToken token) {
    const auto start = scheduler.clock().continuous();
    bool progress = false;
    for (;;) {
        if (token.isCancelled() || !isCurrent()) throw CancellationError();
        auto state = readState();
        if (state == TunnelState::connected) co_return;
        auto elapsed = scheduler.clock().continuous() - start;
        if (state == TunnelState::disconnecting) throw KelvoError(couldNotConnectMessage);
        if (state == TunnelState::disconnected) {
            if (progress || elapsed >= grace) throw KelvoError(couldNotConnectMessage);
        } else {
            progress = true;
        }
        if (elapsed >= timeout) throw KelvoError(timedOutMessage);
        co_await sleepFor(scheduler, std::min<Duration>(interval, timeout - elapsed), token);
    }
}

QCoro::Task<> TunnelClient::waitUntilDisconnected(CancellationToken token) {
    QPointer<TunnelClient> guard(this);
    for (int pauses = 0;;) {
        if (!guard) throw CancellationError();
        if (!isDemo_) updateState();
        if (!starting_ && state_ == TunnelState::disconnected) co_return;
        co_await pause(250ms, token);
        if (++pauses == stopPauses) throw KelvoError(stillDisconnectingMessage);
    }
}

QCoro::Task<> TunnelClient::disconnect(CancellationToken token) {
    if (disconnecting_) throw KelvoError(stillDisconnectingMessage);
    QPointer<TunnelClient> guard(this);
    setDisconnecting(true);
    stopTunnel();
    auto generation = generation_;
    std::exception_ptr failure;
    try {
        co_await waitUntilDisconnected(token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) throw CancellationError();
    if (failure) {
        setDisconnecting(false);
        std::rethrow_exception(failure);
    }
    if (generation_ != generation) {
        setDisconnecting(false);
        throw CancellationError();
    }
    if (!isDemo_ && manager_ && (manager_->isEnabled || manager_->isOnDemandEnabled)) {
        auto manager = manager_;
        manager->isOnDemandEnabled = false;
        manager->isEnabled = false;
        try {
            co_await manager->saveToPreferences(token);
            if (guard) co_await manager->loadFromPreferences(token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!guard) throw CancellationError();
        if (failure) {
            setDisconnecting(false);
            std::rethrow_exception(failure);
        }
        updateState();
    }
    setDisconnecting(false);
}

QCoro::Task<> TunnelClient::renew(SessionCredentials credentials, std::string locationName, CancellationToken token) {
    QPointer<TunnelClient> guard(this);
    record("app_renew_requested");
    stopTunnel();
    auto generation = generation_;
    co_await waitUntilDisconnected(token);
    if (!guard || generation_ != generation) throw CancellationError();
    if (!isDemo_) {
        co_await KeychainStore::saveAsync(toBytes(credentials.encode()), credentialsAccount, true, token);
        if (!guard) throw CancellationError();
    }
    co_await connect(credentials.address, credentials.sessionId, std::move(locationName), token);
    if (!guard) throw CancellationError();
    auto current = generation_;
    if (state_ == TunnelState::connected) co_return;
    for (int polls = 1;; ++polls) {
        co_await pause(250ms, token);
        if (!guard) throw CancellationError();
        if (!isDemo_) updateState();
        if (generation_ != current) throw CancellationError();
        if (state_ == TunnelState::connected) co_return;
        bool down = state_ == TunnelState::disconnected || state_ == TunnelState::disconnecting;
        if ((polls > renewToleratedPolls && down) || polls == renewPauses) throw KelvoError(couldNotReconnectMessage);
    }
}

}  // namespace kelvo
