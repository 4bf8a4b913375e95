#include "KelvoMac/connection/TunnelClient.h"

#include <QPointer>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/connection/MacSystemExtension.h"
#include "Platform/app/TunnelServiceConnection.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

TunnelState stateOf(int status) {
    switch (status) {
        case 2: return TunnelState::connecting;
        case 3: return TunnelState::connected;
        case 4: return TunnelState::reconnecting;
        case 5: return TunnelState::disconnecting;
        default: return TunnelState::disconnected;
    }
}

}  // namespace

TunnelClient::TunnelClient(bool isDemo, Environment environment, QObject* parent)
    : QObject(parent),
      generation_(QUuid::createUuid()),
      isDemo_(isDemo),
      scheduler_(environment.scheduler ? *environment.scheduler : SleepScheduler::system()),
      connection_(std::move(environment.connection)),
      systemExtension_(environment.systemExtension),
      diagnostics_(environment.diagnostics) {
    if (isDemo_) return;
    if (!connection_) connection_ = TunnelServiceConnection::shared();
    record("app_tunnel_client_initialized");
    // Every status change the service pushes, for any configuration, refreshes the state.
    observer_ = QObject::connect(connection_.get(), &TunnelServiceConnection::statusChanged, this,
                                 [this](const QString&, int) { updateState(); });
}

TunnelClient::TunnelClient(bool isDemo, ConnectionDiagnostics* diagnostics)
    : TunnelClient(isDemo, Environment{nullptr, nullptr, nullptr, diagnostics}) {}

TunnelClient::~TunnelClient() {
    QObject::disconnect(observer_);
}

std::string TunnelClient::tunnelIdentifier() {
    auto value = Bundle::main().string("KelvoTunnelIdentifier");
    return value && !value->empty() ? *value : fallbackTunnelIdentifier;
}

bool TunnelClient::usesSystemExtension() {
    return Bundle::main().string("KelvoUsesSystemExtension") == std::optional<std::string>("true");
}

void TunnelClient::record(const char* event, int status) {
    if (isDemo_) return;
    auto& diagnostics = diagnostics_ ? *diagnostics_ : ConnectionDiagnostics::shared();
    if (status < 0)
        diagnostics.record(event);
    else
        diagnostics.record(event, {{"status", static_cast<double>(status)}});
}

void TunnelClient::setState(TunnelState state) {
    if (state_ == state) return;
    state_ = state;
    Q_EMIT stateChanged();
}

void TunnelClient::setManager(std::shared_ptr<TunnelProviderManager> manager) {
    if (manager_ == manager) return;
    manager_ = std::move(manager);
    Q_EMIT managerChanged();
}

void TunnelClient::setStarting(bool value) {
    if (starting_ == value) return;
    starting_ = value;
    Q_EMIT startingChanged();
}

void TunnelClient::setDisconnecting(bool value) {
    if (disconnecting_ == value) return;
    disconnecting_ = value;
    Q_EMIT disconnectingChanged();
}

QUuid TunnelClient::renewGeneration() {
    generation_ = QUuid::createUuid();
    Q_EMIT generationChanged();
    return generation_;
}

void TunnelClient::updateState() {
    auto previous = state_;
    setState(stateOf(manager_ ? manager_->connectionStatus() : 0));
    recordStatusChange(previous);
}

void TunnelClient::recordStatusChange(TunnelState previous) {
    if (state_ == previous || isDemo_) return;
    record("app_vpn_status", manager_ ? manager_->connectionStatus() : 0);
}

std::optional<std::string> TunnelClient::activeSessionID() const {
    if (!manager_ || !manager_->protocolConfiguration) return std::nullopt;
    const auto& configuration = manager_->protocolConfiguration->providerConfiguration;
    if (!configuration || !configuration->contains("sessionId") || !(*configuration)["sessionId"].is_string())
        return std::nullopt;
    return (*configuration)["sessionId"].get<std::string>();
}

std::shared_ptr<TunnelProviderManager> TunnelClient::matchingManager(
    const std::vector<std::shared_ptr<TunnelProviderManager>>& managers) const {
    auto identifier = tunnelIdentifier();
    for (const auto& manager : managers)
        if (manager->protocolConfiguration && manager->protocolConfiguration->providerBundleIdentifier == identifier)
            return manager;
    return nullptr;
}

QCoro::Task<> TunnelClient::prepare(CancellationToken token) {
    if (isDemo_) co_return;
    QPointer<TunnelClient> guard(this);
    if (usesSystemExtension()) {
        auto& extension = systemExtension_ ? *systemExtension_ : MacSystemExtension::shared();
        co_await extension.activate(tunnelIdentifier(), token);
        if (!guard) throw CancellationError();
    }
    auto connection = connection_;
    auto managers = co_await TunnelProviderManager::loadAllFromPreferences(connection, token);
    if (!guard) throw CancellationError();
    auto manager = matchingManager(managers);
    if (!manager) manager = std::make_shared<TunnelProviderManager>(connection);
    setManager(manager);
    if (manager->protocolConfiguration) {
        updateState();
        co_return;
    }
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = tunnelIdentifier();
    protocol.serverAddress = "Brindle VPN";
    manager->protocolConfiguration = protocol;
    manager->localizedDescription = "Brindle VPN";
    manager->isEnabled = false;
    manager->isOnDemandEnabled = false;
    co_await manager->saveToPreferences(token);
    if (!guard) throw CancellationError();
    co_await manager->loadFromPreferences(token);
    if (!guard) throw CancellationError();
    updateState();
}

QCoro::Task<> TunnelClient::refreshStatus(CancellationToken token) {
    if (isDemo_ || starting_ || disconnecting_) co_return;
    QPointer<TunnelClient> guard(this);
    auto generation = generation_;
    auto connection = connection_;
    std::vector<std::shared_ptr<TunnelProviderManager>> managers;
    try {
        managers = co_await TunnelProviderManager::loadAllFromPreferences(connection, token);
    } catch (const std::exception&) {
        co_return;
    }
    if (!guard || generation_ != generation || starting_ || disconnecting_) co_return;
    setManager(matchingManager(managers));
    if (!restoredPreferences_) {
        restoredPreferences_ = true;
        Q_EMIT restoredPreferencesChanged();
    }
    updateState();
    if (state_ != TunnelState::disconnected || !manager_ || !manager_->protocolConfiguration) co_return;
    auto& protocol = *manager_->protocolConfiguration;
    if (!manager_->isEnabled && !protocol.includeAllNetworks && !protocol.enforceRoutes) co_return;
    // A configuration left armed by an earlier run while its tunnel is down: disarm it.
    protocol.includeAllNetworks = false;
    protocol.enforceRoutes = false;
    protocol.excludeLocalNetworks = false;
    manager_->isOnDemandEnabled = false;
    manager_->isEnabled = false;
    auto manager = manager_;
    try {
        co_await manager->saveToPreferences(token);
    } catch (const std::exception&) {
    }
    if (!guard) co_return;
    try {
        co_await manager->loadFromPreferences(token);
    } catch (const std::exception&) {
    }
    if (!guard) co_return;
    updateState();
}

void TunnelClient::stopTunnel() {
    if (isDemo_) {
        renewGeneration();
        setState(TunnelState::disconnected);
        return;
    }
    record("app_stop_requested");
    renewGeneration();
    if (manager_) manager_->stopVPNTunnel();
    updateState();
}

}  // namespace kelvo
