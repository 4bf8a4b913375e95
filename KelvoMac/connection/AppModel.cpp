/*
 * Builds the application model from an Environment, filling each piece it leaves out with a shared
 * or live default, and holds the observable fields with their writers. The command line decides
 * the mode: with --uitesting the model runs as a demo that does not persist credentials and loads
 * preview fixtures, otherwise it restores the stored deployment, region, pending enrollment and
 * connection wish. Writers store a value and emit its change signal only when it differs; the
 * tunnel, client and credential persister writers emit on every call. The destructor cancels
 * running tasks before the lifetime token.
 */
#include "KelvoMac/connection/AppModel.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUuid>
#include <algorithm>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/aws/InstallTransport.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

// Stores a changed value; false when it equals the current one.
template <typename T>
bool assign(T& field, T value) {
    // T needs operator==; this comparison alone decides whether a writer emits.
    if (field == value) return false;
    field = std::move(value);
    return true;
}

// Only read when the environment supplies no argument list.
std::vector<std::string> processArguments() {
    std::vector<std::string> list;
    for (const auto& argument : QCoreApplication::arguments()) list.push_back(argument.toStdString());
    return list;
}

}  // namespace

// Members are initialised in declaration order, so installer_, backendUpdater_ and recovery_ see
// the scheduler, keychain, defaults, transport and device name only if the header declares those
// earlier.
AppModel::AppModel(Environment environment, QObject* parent)
    : QObject(parent),
      scheduler_(environment.scheduler ? environment.scheduler : &SleepScheduler::system()),
      defaults_(environment.defaults ? std::move(environment.defaults) : std::make_shared<SettingsUserDefaults>()),
      keychain_(std::move(environment.keychain)),
      resources_(environment.resources ? std::move(environment.resources) : std::make_shared<const QtResourceLoader>()),
      arguments_(environment.arguments ? std::move(*environment.arguments) : processArguments()),
      diagnostics_(environment.diagnostics ? environment.diagnostics : &ConnectionDiagnostics::shared()),
      policy_(std::move(environment.policy)),
      tunnelFactory_(std::move(environment.makeTunnelClient)),
      deviceName_(std::move(environment.deviceName)),
      installTransport_(environment.installTransport ? environment.installTransport : &InstallTransport::shared()),
      installer_(std::make_unique<NativeInstaller>(
          NativeInstallerEnvironment{scheduler_, keychain_, defaults_, installTransport_, deviceName_, {}})),
      backendUpdater_(std::make_unique<BackendUpdater>(environment.backendUpdates
                                                           ? std::move(environment.backendUpdates)
                                                           : std::optional(BackendUpdateEnvironment::live(*scheduler_)),
                                                       &scheduler_->clock())),
      session_(ServerSession::off()),
      locations_{VPNLocation::oregon()},
      recovery_(std::make_unique<AWSRecovery>(recoveryEnvironment())),
      monitorGeneration_(newIdentifier()) {
    // Stores the encoded credentials in the keychain under "openvpn-credentials"; the UI-testing
    // branch replaces this.
    persistCredentials_ = [keychain = keychain_](SessionCredentials credentials) -> QCoro::Task<> {
        return KeychainStore::saveAsync(toBytes(credentials.encode()), "openvpn-credentials", true, {}, keychain);
    };

    isUITesting_ = hasArgument("--uitesting");
    isDemo_ = isUITesting_;
    // Created after isDemo_ is set, so a UI-testing run gets a preview tunnel.
    tunnel_ = makeTunnelClient(isDemo_);

    if (!isUITesting_) {
        // Clears these keys so values from a preview run do not carry into a normal one.
        defaults_->remove("demoMode");
        defaults_->remove("appAppearance");
        configuration_ = storedDeployment();
        // The guard makes a hook that fires after the model is gone do nothing.
        connectionActivity_.setSuspensionHook([guard = QPointer<AppModel>(this)] {
            if (guard) guard->stopMonitoring();
        });
        configureControlClient();
        // With no stored region the model starts at "us-west-2".
        selectedRegion_ = defaults_->string("selectedRegion").value_or("us-west-2");
        pendingEnrollment_ = Enrollment::loadPendingEnrollment(enrollmentEnvironment());
        // Goes through the writer rather than the field, so the value is written back and the
        // connection activity set even when it is false and unchanged.
        setWantsConnection(defaults_->boolean("wantsConnection").value_or(false));
    } else {
        // Keeps test runs off the keychain.
        persistCredentials_ = [](SessionCredentials) -> QCoro::Task<> { co_return; };
        applyPreviewFixtures();
    }
}

AppModel::~AppModel() {
    // Monitoring and connection tasks stop first, before the switch flow is reset and cancelled.
    monitor_.cancel();
    connectionTask_.cancel();
    // A switch flow woken by the cancellation finds itself superseded and touches nothing more:
    // the tunnel stays where it is, as when the application quits.
    switchOperation_.reset();
    switchTask_.cancel();
    // Cancelled last, after every task that might still read it.
    lifetimeToken_.cancel();
}

std::optional<DeploymentConfiguration> AppModel::storedDeployment() const {
    // Missing bytes, a decode failure and a validation failure all give nothing.
    auto read = [](const std::optional<Bytes>& bytes) -> std::optional<DeploymentConfiguration> {
        if (!bytes) return std::nullopt;
        try {
            auto configuration = DeploymentConfiguration::decode(toString(*bytes));
            configuration.validate();
            return configuration;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // A stored deployment wins; one that fails validation falls back to the bundled
    // Deployment.json.
    if (auto stored = read(defaults_->data(Enrollment::deploymentKey))) return stored;
    return read(resources_->load("Deployment.json"));
}

// Exact match only: "--uitesting=1" does not count.
bool AppModel::hasArgument(const std::string& argument) const {
    return std::find(arguments_.begin(), arguments_.end(), argument) != arguments_.end();
}

AWSRecoveryEnvironment AppModel::recoveryEnvironment() const {
    AWSRecoveryEnvironment environment;
    environment.scheduler = scheduler_;
    environment.keychain = keychain_;
    environment.transport = installTransport_;
    environment.defaults = defaults_.get();
    environment.deviceName = deviceName_;
    environment.resources = resources_;
    return environment;
}

EnrollmentEnvironment AppModel::enrollmentEnvironment() const {
    return EnrollmentEnvironment{scheduler_, keychain_, defaults_.get(), deviceName_};
}

std::string AppModel::newIdentifier() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

std::shared_ptr<TunnelClient> AppModel::makeTunnelClient(bool preview) const {
    // An injected factory replaces the default client, preview flag and diagnostics included.
    if (tunnelFactory_) return tunnelFactory_(preview);
    return std::make_shared<TunnelClient>(preview, diagnostics_);
}

// --- field writers ---

#define KELVO_ASSIGN(field, signal) \
    if (assign(field##_, std::move(value))) Q_EMIT signal()

void AppModel::setSetupLinkError(std::optional<std::string> value) {
    KELVO_ASSIGN(setupLinkError, setupLinkErrorChanged);
}
void AppModel::setSession(ServerSession value) {
    KELVO_ASSIGN(session, sessionChanged);
}
void AppModel::setTunnel(std::shared_ptr<TunnelClient> value) {
    // Emits even when the same pointer is set again.
    tunnel_ = std::move(value);
    Q_EMIT tunnelChanged();
}
void AppModel::setIsDemo(bool value) {
    KELVO_ASSIGN(isDemo, isDemoChanged);
}
void AppModel::setConfiguration(std::optional<DeploymentConfiguration> value) {
    KELVO_ASSIGN(configuration, configurationChanged);
}
void AppModel::setIsPaired(bool value) {
    KELVO_ASSIGN(isPaired, isPairedChanged);
}
void AppModel::setShowSettings(bool value) {
    KELVO_ASSIGN(showSettings, showSettingsChanged);
}
void AppModel::setShowLocations(bool value) {
    KELVO_ASSIGN(showLocations, showLocationsChanged);
}
void AppModel::setShowDisconnectConfirmation(bool value) {
    KELVO_ASSIGN(showDisconnectConfirmation, showDisconnectConfirmationChanged);
}
void AppModel::setShowCancelConnectionConfirmation(bool value) {
    KELVO_ASSIGN(showCancelConnectionConfirmation, showCancelConnectionConfirmationChanged);
}
void AppModel::setLocations(std::vector<VPNLocation> value) {
    KELVO_ASSIGN(locations, locationsChanged);
}
void AppModel::setSelectedRegion(std::string value) {
    KELVO_ASSIGN(selectedRegion, selectedRegionChanged);
}
void AppModel::setHasPendingLocationSelection(bool value) {
    KELVO_ASSIGN(hasPendingLocationSelection, hasPendingLocationSelectionChanged);
}
void AppModel::setLoadingLocations(bool value) {
    KELVO_ASSIGN(loadingLocations, loadingLocationsChanged);
}
void AppModel::setLocationError(std::optional<std::string> value) {
    KELVO_ASSIGN(locationError, locationErrorChanged);
}
void AppModel::setLocationsLoadedAt(std::optional<double> value) {
    KELVO_ASSIGN(locationsLoadedAt, locationsLoadedAtChanged);
}
void AppModel::setMessage(std::optional<std::string> value) {
    KELVO_ASSIGN(message, messageChanged);
    // Every message, and clearing it, resets the success flag, so a success message needs
    // setMessageIsSuccess(true) after this call.
    setMessageIsSuccess(false);
}
void AppModel::setMessageIsSuccess(bool value) {
    KELVO_ASSIGN(messageIsSuccess, messageIsSuccessChanged);
}
void AppModel::setStatusError(std::optional<std::string> value) {
    KELVO_ASSIGN(statusError, statusErrorChanged);
}
void AppModel::setCommand(std::optional<std::string> value) {
    KELVO_ASSIGN(command, commandChanged);
}
void AppModel::setLastChecked(std::optional<double> value) {
    KELVO_ASSIGN(lastChecked, lastCheckedChanged);
}
void AppModel::setDevices(std::vector<PairedDevice> value) {
    KELVO_ASSIGN(devices, devicesChanged);
}
void AppModel::setDevicesError(std::optional<std::string> value) {
    KELVO_ASSIGN(devicesError, devicesErrorChanged);
}
void AppModel::setPendingEnrollment(std::optional<PendingEnrollment> value) {
    KELVO_ASSIGN(pendingEnrollment, pendingEnrollmentChanged);
}
void AppModel::setPairingWindow(std::optional<PairingWindowStatus> value) {
    KELVO_ASSIGN(pairingWindow, pairingWindowChanged);
}
void AppModel::setPairingNotice(std::optional<std::string> value) {
    KELVO_ASSIGN(pairingNotice, pairingNoticeChanged);
}
void AppModel::setNotifiedPairingProposals(std::set<std::string> value) {
    KELVO_ASSIGN(notifiedPairingProposals, notifiedPairingProposalsChanged);
}
void AppModel::setRequestedPairingApproval(std::optional<PhoneProposal> value) {
    KELVO_ASSIGN(requestedPairingApproval, requestedPairingApprovalChanged);
}
void AppModel::setCheckingPairing(bool value) {
    KELVO_ASSIGN(checkingPairing, checkingPairingChanged);
}
void AppModel::setAuth(std::shared_ptr<DeviceAuth> value) {
    KELVO_ASSIGN(auth, authChanged);
}
void AppModel::setClient(std::shared_ptr<ControlClient> value) {
    // Emits even when the client is unchanged.
    client_ = std::move(value);
    Q_EMIT clientChanged();
}
// Whether the signal fires depends on TaskHandle's own equality.
void AppModel::setMonitor(TaskHandle<void> value) {
    KELVO_ASSIGN(monitor, monitorChanged);
}
void AppModel::setMonitorGeneration(std::string value) {
    KELVO_ASSIGN(monitorGeneration, monitorGenerationChanged);
}
void AppModel::setConnectionTask(TaskHandle<void> value) {
    KELVO_ASSIGN(connectionTask, connectionTaskChanged);
}
void AppModel::setSwitchStage(std::optional<SwitchStage> value) {
    KELVO_ASSIGN(switchStage, switchStageChanged);
}
void AppModel::setSwitchOperation(std::optional<std::string> value) {
    KELVO_ASSIGN(switchOperation, switchOperationChanged);
}
void AppModel::setSwitchTask(TaskHandle<void> value) {
    KELVO_ASSIGN(switchTask, switchTaskChanged);
}
void AppModel::setSwitchID(std::optional<std::string> value) {
    KELVO_ASSIGN(switchID, switchIDChanged);
}
void AppModel::setRecoveredSwitchID(std::optional<std::string> value) {
    KELVO_ASSIGN(recoveredSwitchID, recoveredSwitchIDChanged);
}
void AppModel::setSwitchConnectedRegion(std::optional<std::string> value) {
    KELVO_ASSIGN(switchConnectedRegion, switchConnectedRegionChanged);
}
void AppModel::setWantsConnection(bool value) {
    const bool changed = assign(wantsConnection_, value);
    // Written on every call, even unchanged, except in demo or UI-testing runs, where the stored
    // wish is left alone.
    if (!isDemo_ && !isUITesting_) defaults_->setBoolean("wantsConnection", value);
    connectionActivity_.setConnecting(value);
    if (changed) Q_EMIT wantsConnectionChanged();
}
void AppModel::setConnectingTunnel(bool value) {
    KELVO_ASSIGN(connectingTunnel, connectingTunnelChanged);
}
void AppModel::setDisconnecting(bool value) {
    KELVO_ASSIGN(disconnecting, disconnectingChanged);
}
void AppModel::setPendingStart(bool value) {
    KELVO_ASSIGN(pendingStart, pendingStartChanged);
}
void AppModel::setCancellingStartup(bool value) {
    KELVO_ASSIGN(cancellingStartup, cancellingStartupChanged);
}
void AppModel::setLocalDisconnectConfirmed(bool value) {
    KELVO_ASSIGN(localDisconnectConfirmed, localDisconnectConfirmedChanged);
}
void AppModel::setStartupBegan(std::optional<std::chrono::nanoseconds> value) {
    KELVO_ASSIGN(startupBegan, startupBeganChanged);
}
void AppModel::setQueuedSnapshot(std::optional<ServerSession> value) {
    KELVO_ASSIGN(queuedSnapshot, queuedSnapshotChanged);
}
void AppModel::setRefreshing(bool value) {
    KELVO_ASSIGN(refreshing, refreshingChanged);
}
void AppModel::setPersistCredentials(CredentialPersister value) {
    // Emits on every call: a std::function cannot be compared for equality.
    persistCredentials_ = std::move(value);
    Q_EMIT persistCredentialsChanged();
}
void AppModel::setRemovingDeviceID(std::optional<std::string> value) {
    KELVO_ASSIGN(removingDeviceID, removingDeviceIDChanged);
}
void AppModel::setServerPreferences(ServerPreferences value) {
    // Emits only when ServerPreferences compares unequal, so its operator== decides which edits
    // reach observers.
    KELVO_ASSIGN(serverPreferences, serverPreferencesChanged);
}
void AppModel::setServerPreferencesLoaded(bool value) {
    KELVO_ASSIGN(serverPreferencesLoaded, serverPreferencesLoadedChanged);
}
void AppModel::setSavingServerPreferences(bool value) {
    KELVO_ASSIGN(savingServerPreferences, savingServerPreferencesChanged);
}
void AppModel::setServerPreferencesError(std::optional<std::string> value) {
    KELVO_ASSIGN(serverPreferencesError, serverPreferencesErrorChanged);
}

#undef KELVO_ASSIGN

}  // namespace kelvo
