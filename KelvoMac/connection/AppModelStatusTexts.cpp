// The values the screens show and the guards the model's operations test, derived afresh from
// the model's fields on every read.
#include "KelvoMac/api/BackendPolicyResource.h"
#include "KelvoMac/connection/AppModel.h"

namespace kelvo {

namespace {
bool isStopping(const ServerSession& s) {
    return s.serverState == ServerState::stopping;
}
}  // namespace

TunnelState AppModel::tunnelState() const {
    return tunnel_ ? tunnel_->state() : TunnelState::disconnected;
}

const BackendPolicyOutcome& AppModel::backendPolicy() const {
    return policy_ ? policy_() : cachedBackendPolicy();
}

bool AppModel::backendUpdateRecorded() const {
    return backendUpdater_->record().has_value();
}

bool AppModel::backendUpdateAvailable() const {
    if (!isPaired_ || isDemo_ || !lastChecked_) return false;
    const auto& policy = backendPolicy();
    if (!policy.policy) return false;
    return policy.policy->updateAvailable(session_.backend);
}

bool AppModel::backendConnectionBlock() const {
    if (!isPaired_ || isDemo_ || !lastChecked_) return false;
    const auto& policy = backendPolicy();
    if (!policy.policy) return true;
    return policy.policy->connectionBlock(session_.backend).has_value();
}

bool AppModel::showsBackendUpdate() const {
    return backendUpdateAvailable() || backendConnectionBlock() || backendUpdateRecorded();
}

bool AppModel::showsSuccessMessage() const {
    return !statusError_ && message_ && messageIsSuccess_;
}

std::string AppModel::nameOfRegion(const std::string& region) const {
    for (const auto& location : locations_)
        if (location.region == region) return location.name;
    return region;
}

std::string AppModel::locationName() const {
    return nameOfRegion(selectedRegion_);
}

std::string AppModel::connectedLocationName() const {
    return nameOfRegion(switchConnectedRegion_ ? *switchConnectedRegion_ : session_.region);
}

std::optional<std::string> AppModel::switchTitle() const {
    if (!switchStage_) return std::nullopt;
    switch (*switchStage_) {
        case SwitchStage::preparing: return "Preparing " + locationName() + "…";
        case SwitchStage::connecting:
        case SwitchStage::confirming: return std::string("Switching…");
        case SwitchStage::recovering: return std::string("Reconnecting…");
    }
    return std::nullopt;
}

bool AppModel::isDeleting() const {
    return command_ == "deleting" || session_.serverState == ServerState::deleting;
}

bool AppModel::isConnectionRequested() const {
    auto state = tunnelState();
    return wantsConnection_ || state == TunnelState::connecting || state == TunnelState::reconnecting;
}

bool AppModel::hasActiveConnection() const {
    if (command_ || pendingStart_) return true;
    if (session_.joined) {
        if (*session_.joined) return true;
    } else if (session_.serverState != ServerState::stopped && session_.serverState != ServerState::deleted) {
        return true;
    }
    return tunnelState() != TunnelState::disconnected;
}

bool AppModel::isFinishingServerCleanup() const {
    return localDisconnectConfirmed_ && tunnelState() == TunnelState::disconnected &&
           (disconnecting_ || pendingStart_ || command_ == "stopping" || isStopping(session_));
}

bool AppModel::canStopServer() const {
    auto devices = session_.activeDevices.value_or(0);
    if (session_.joined == true ? devices >= 2 : devices >= 1) return false;
    if (pendingStart_ || switchStage_) return false;
    if (command_ || isDeleting()) return false;
    if (!session_.sessionId) return false;
    return session_.instanceId.has_value() || session_.desired == "on";
}

bool AppModel::canSwitchLocation() const {
    if (backendUpdateRecorded() || switchStage_ || session_.locationSwitch || session_.switchCleanupPending == true ||
        command_ || pendingStart_ || connectingTunnel_ || disconnecting_ || isDeleting())
        return false;
    if (!hasActiveConnection()) return true;
    return tunnelState() == TunnelState::connected;
}

bool AppModel::selectionDiffersFromConnection() const {
    return tunnelState() == TunnelState::connected && selectedRegion_ != session_.region;
}

bool AppModel::hasPairedConfiguration() const {
    return configuration_.has_value() && isPaired_;
}

bool AppModel::isIdle() const {
    return !switchStage_ && !pendingStart_ && !command_ && tunnelState() == TunnelState::disconnected;
}

std::string AppModel::serverStatusLabel() const {
    if (!isDemo_ && !lastChecked_) return "Not checked";
    switch (session_.serverState) {
        case ServerState::stopped: return "Off";
        case ServerState::starting: return "Starting";
        case ServerState::ready: return "Running";
        case ServerState::stopping: return "Stopping";
        case ServerState::deleting: return "Deleting";
        case ServerState::deleted: return "Deleted";
        case ServerState::error: return "Needs attention";
    }
    return "Needs attention";
}

std::string AppModel::primaryActionTitle() const {
    auto state = tunnelState();
    if (backendUpdateRecorded() && state != TunnelState::connected) return "Updating your VPN…";
    if (isDeleting()) return "Deleting server…";
    if (isFinishingServerCleanup()) return "Finishing server cleanup…";
    if (cancellingStartup_) return "Cancelling…";
    if (command_ == "stopping" || isStopping(session_) || state == TunnelState::disconnecting) return "Stopping…";
    if (isConnectionRequested()) return "Cancel connection";
    if (state == TunnelState::connected) return "Disconnect";
    if (isDemo_ || hasPairedConfiguration()) return "Connect";
    return "Finish setup";
}

std::string AppModel::statusTitle() const {
    if (backendUpdateRecorded()) return backendUpdater_->error() ? "Update needs attention" : "Updating your VPN…";
    auto state = tunnelState();
    if (switchStage_ == SwitchStage::connecting || switchStage_ == SwitchStage::confirming) return "Switching…";
    if (switchStage_ == SwitchStage::recovering) return "Reconnecting…";
    if (isDeleting()) return "Deleting…";
    if (localDisconnectConfirmed_ && state == TunnelState::disconnected) return "Disconnected";
    if (cancellingStartup_) return "Cancelling…";
    if (isStopping(session_) || command_ == "stopping" || state == TunnelState::disconnecting) return "Stopping…";
    if (state == TunnelState::connected) return "Connected";
    if (state == TunnelState::connecting) return "Connecting…";
    if (connectingTunnel_ && wantsConnection_) return "Connecting…";
    if (pendingStart_) return "Starting…";
    if (wantsConnection_ && session_.serverState == ServerState::starting) return "Starting…";
    if (state == TunnelState::reconnecting) return "Reconnecting…";
    return wantsConnection_ ? "Connecting…" : "Disconnected";
}

std::string AppModel::statusDetail() const {
    if (backendUpdateRecorded())
        return backendUpdater_->error() ? "Open Settings to continue the update."
                                        : "Your VPN will be available when the update finishes.";
    auto state = tunnelState();
    if (auto title = switchTitle()) return *title;
    if (isDemo_) return "Preview only. No VPN connection.";
    if (isDeleting()) return "Removing the server and its disk.";
    if (isFinishingServerCleanup()) return "Your device is disconnected.";
    if (cancellingStartup_) return "Disconnecting VPN.";
    if (session_.serverState == ServerState::deleted) return "Connect to build a new server.";
    if (state == TunnelState::connected) return connectedLocationName();
    if (state == TunnelState::disconnecting) return "Disconnecting VPN.";
    if (isStopping(session_) || command_ == "stopping") return "Finishing disconnect.";
    if (pendingStart_ || (wantsConnection_ && session_.serverState == ServerState::starting))
        return session_.instanceRunningAt ? "Server started. Preparing the secure connection."
                                          : "Starting your VPN server.";
    if (isConnectionRequested()) return "Connecting securely.";
    return "Connect when you need it.";
}

std::string AppModel::disconnectConfirmationText() const {
    if (session_.activeDevices && *session_.activeDevices > 1) return "Your other devices will stay connected.";
    if (session_.keepRunning == true) return "Your server will stay running for fast connection. AWS charges continue.";
    return "Your server will stop.";
}

}  // namespace kelvo
