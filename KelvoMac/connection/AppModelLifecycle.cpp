// The model's control client, monitoring and activation. These are first forms that serve the
// pairing flows; the connection flow completes them here (the live-status monitor, the tunnel's
// status and the reconciliation of each snapshot).
#include <QPointer>

#include "KelvoMac/api/DemoControlClient.h"
#include "KelvoMac/connection/AppModel.h"
#include "Platform/core/Errors.h"

namespace kelvo {

void AppModel::applyPreviewFixtures() {
    setClient(std::make_shared<DemoControlClient>(VPNLocation::demoLocations(), 0, clock()));
}

void AppModel::configureControlClient() {
    setStatusError(std::nullopt);
    if (!configuration_) {
        setAuth(nullptr);
        setClient(isDemo_ ? std::make_shared<DemoControlClient>(VPNLocation::demoLocations(), 0, clock()) : nullptr);
        setIsPaired(false);
        return;
    }
    auto auth = std::make_shared<DeviceAuth>(*configuration_, clock(), keychain_);
    setAuth(auth);
    setIsPaired(auth->hasCredentials());
    if (isDemo_) {
        setClient(std::make_shared<DemoControlClient>(VPNLocation::demoLocations(), 0, clock()));
        return;
    }
    AWSControlClient::Environment environment;
    environment.scheduler = scheduler_;
    if (policy_) environment.policy = policy_;
    setClient(AWSControlClient::create(*configuration_, auth, environment));
}

void AppModel::stopMonitoring() {
    if (!isDemo_) diagnostics().record("app_monitoring_stopped");
    if (client_) client_->stopLiveUpdates();
    setMonitorGeneration(newIdentifier());
    if (monitor_) {
        monitor_.cancel();
        setMonitor(TaskHandle<void>());
    }
}

void AppModel::ensureMonitoring() {
    // The live-status monitor comes with the connection flow.
}

QCoro::Task<> AppModel::refreshStatus(std::optional<ServerSession> snapshot) {
    QPointer<AppModel> self(this);
    if (snapshot) {
        setSession(std::move(*snapshot));
        co_return;
    }
    auto current = client_;
    if (!current) co_return;
    try {
        auto session = co_await current->currentSession();
        if (!self) co_return;
        setSession(std::move(session));
        setLastChecked(clock().now());
        setStatusError(std::nullopt);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        if (self) setStatusError(std::string(e.what()));
    }
}

QCoro::Task<> AppModel::handleAppActivation() {
    QPointer<AppModel> self(this);
    connectionActivity_.enterForeground();
    connectionActivity_.setConnecting(wantsConnection_);
    if (!isDemo_) diagnostics().record("app_activate");
    stopMonitoring();
    co_await tunnel_->refreshStatus();
    if (!self) co_return;
    co_await refreshPairing();
    if (!self) co_return;
    co_await refreshStatus();
    if (!self) co_return;
    ensureMonitoring();
    co_await loadLocations(false);
}

bool AppModel::hasActiveConnection() const {
    if (command_ || pendingStart_) return true;
    if (session_.joined) {
        if (*session_.joined) return true;
    } else if (session_.serverState != ServerState::stopped && session_.serverState != ServerState::deleted) {
        return true;
    }
    return tunnel_ && tunnel_->state() != TunnelState::disconnected;
}

bool AppModel::isIdle() const {
    return !switchStage_ && !pendingStart_ && !command_ && (!tunnel_ || tunnel_->state() == TunnelState::disconnected);
}

}  // namespace kelvo
