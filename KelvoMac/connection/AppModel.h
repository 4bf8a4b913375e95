// The one application model: every screen reads its fields and calls its operations. A QObject
// confined to the main thread; every stored field is a property whose change signal fires only
// when a write changes the value, with three exceptions:
// - a write of `message` (any value, also an equal one) is followed by `messageIsSuccess` =
//   false, so a success notice is written as the message first and the flag after it;
// - a write of `wantsConnection` (also of an equal value) stores the value under the user default
//   "wantsConnection" (not in preview or UI-testing mode) and hands it to the background activity;
// - writes of `tunnel`, `client` and `persistCredentials` always notify.
// Object references and task handles compare by identity.
//
// The operations are split across source files by the part of the application they belong to:
// - KelvoMac/connection/AppModel.cpp: construction, launch restore and the field writers;
// - KelvoMac/connection/: the control client, activation and status refresh
//   (AppModelLifecycle.cpp), connect (AppModelConnect.cpp), disconnect, server stop and deletion
//   (AppModelDisconnect.cpp), reconciliation (AppModelReconcile.cpp), the live-status monitor
//   (AppModelMonitor.cpp) and the status texts and predicates (AppModelStatusTexts.cpp);
// - KelvoMac/switching/: locations and the location switch (AppModelLocations.cpp);
// - KelvoMac/pairing/: setup links, enrollment checks and devices (AppModelPairing.cpp), pairing
//   windows, approvals and the recovery entry (AppModelPairingWindow.cpp);
// - KelvoMac/shell/ and KelvoMac/settings/: what the window and the settings add.
// Each file declares nothing of its own here but the members it defines, grouped below under the
// same headings.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoCore/ServerSession.h"
#include "KelvoCore/SessionCredentials.h"
#include "KelvoCore/VPNLocation.h"
#include "KelvoMac/api/AWSControlClient.h"
#include "KelvoMac/api/ControlClient.h"
#include "KelvoMac/api/DeviceAccessError.h"
#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/PairedDevice.h"
#include "KelvoMac/api/PairingWindowStatus.h"
#include "KelvoMac/api/PhoneProposal.h"
#include "KelvoMac/api/ServerPreferences.h"
#include "KelvoMac/connection/ConnectionBackgroundActivity.h"
#include "KelvoMac/connection/TunnelClient.h"
#include "KelvoMac/installer/NativeInstaller.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "KelvoMac/pairing/PendingEnrollment.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "KelvoMac/updater/BackendUpdater.h"
#include "Platform/app/CancellationToken.h"
#include "Platform/app/KeychainBackend.h"
#include "Platform/app/Resources.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/app/TaskHandle.h"
#include "Platform/app/UserDefaults.h"

namespace kelvo {

class InstallTransport;

// Stores the session credentials before the tunnel starts; may fail.
using CredentialPersister = std::function<QCoro::Task<>(SessionCredentials)>;

// What the model runs on. Every member left empty takes the application's own.
struct AppModelEnvironment {
    SleepScheduler* scheduler = nullptr;                  // the system scheduler; time comes from its clock
    std::shared_ptr<UserDefaults> defaults;               // the QSettings defaults
    std::shared_ptr<KeychainBackend> keychain;            // the process's keychain
    std::shared_ptr<const ResourceLoader> resources;      // the Qt resources
    std::optional<std::vector<std::string>> arguments;    // the process's launch arguments
    ConnectionDiagnostics* diagnostics = nullptr;         // the process's recorder
    std::function<const BackendPolicyOutcome&()> policy;  // the application's backend policy
    std::function<std::shared_ptr<TunnelClient>(bool preview)> makeTunnelClient;  // a TunnelClient
    std::optional<std::string> deviceName;                   // the name this device proposes itself under
    InstallTransport* installTransport = nullptr;            // the links' transport; InstallTransport::shared()
    std::optional<BackendUpdateEnvironment> backendUpdates;  // the backend updater's effects; the live set
};

class AppModel final : public QObject {
    Q_OBJECT

public:
    enum class SwitchStage { preparing, connecting, confirming, recovering };
    Q_ENUM(SwitchStage)

private:
    // Owned collaborators, never replaced.
    Q_PROPERTY(kelvo::NativeInstaller* installer READ installer CONSTANT)
    Q_PROPERTY(kelvo::BackendUpdater* backendUpdater READ backendUpdater CONSTANT)
    Q_PROPERTY(std::optional<std::string> setupLinkError READ setupLinkError NOTIFY setupLinkErrorChanged)
    Q_PROPERTY(kelvo::ServerSession session READ session NOTIFY sessionChanged)
    Q_PROPERTY(std::shared_ptr<kelvo::TunnelClient> tunnel READ tunnel NOTIFY tunnelChanged)
    Q_PROPERTY(bool isDemo READ isDemo NOTIFY isDemoChanged)
    Q_PROPERTY(
        std::optional<kelvo::DeploymentConfiguration> configuration READ configuration NOTIFY configurationChanged)
    Q_PROPERTY(bool isPaired READ isPaired NOTIFY isPairedChanged)
    Q_PROPERTY(bool showSettings READ showSettings WRITE setShowSettings NOTIFY showSettingsChanged)
    Q_PROPERTY(bool showLocations READ showLocations WRITE setShowLocations NOTIFY showLocationsChanged)
    Q_PROPERTY(bool showDisconnectConfirmation READ showDisconnectConfirmation WRITE setShowDisconnectConfirmation
                   NOTIFY showDisconnectConfirmationChanged)
    Q_PROPERTY(bool showCancelConnectionConfirmation READ showCancelConnectionConfirmation WRITE
                   setShowCancelConnectionConfirmation NOTIFY showCancelConnectionConfirmationChanged)
    Q_PROPERTY(std::vector<kelvo::VPNLocation> locations READ locations NOTIFY locationsChanged)
    Q_PROPERTY(std::string selectedRegion READ selectedRegion NOTIFY selectedRegionChanged)
    Q_PROPERTY(
        bool hasPendingLocationSelection READ hasPendingLocationSelection NOTIFY hasPendingLocationSelectionChanged)
    Q_PROPERTY(bool loadingLocations READ loadingLocations NOTIFY loadingLocationsChanged)
    Q_PROPERTY(std::optional<std::string> locationError READ locationError NOTIFY locationErrorChanged)
    Q_PROPERTY(std::optional<double> locationsLoadedAt READ locationsLoadedAt NOTIFY locationsLoadedAtChanged)
    Q_PROPERTY(std::optional<std::string> message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool messageIsSuccess READ messageIsSuccess NOTIFY messageIsSuccessChanged)
    Q_PROPERTY(std::optional<std::string> statusError READ statusError NOTIFY statusErrorChanged)
    Q_PROPERTY(std::optional<std::string> command READ command NOTIFY commandChanged)
    Q_PROPERTY(std::optional<double> lastChecked READ lastChecked NOTIFY lastCheckedChanged)
    Q_PROPERTY(kelvo::AWSRecovery* recovery READ recovery CONSTANT)
    Q_PROPERTY(std::vector<kelvo::PairedDevice> devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(std::optional<std::string> devicesError READ devicesError NOTIFY devicesErrorChanged)
    Q_PROPERTY(std::optional<kelvo::PendingEnrollment> pendingEnrollment READ pendingEnrollment NOTIFY
                   pendingEnrollmentChanged)
    Q_PROPERTY(std::optional<kelvo::PairingWindowStatus> pairingWindow READ pairingWindow NOTIFY pairingWindowChanged)
    Q_PROPERTY(std::optional<std::string> pairingNotice READ pairingNotice NOTIFY pairingNoticeChanged)
    Q_PROPERTY(std::set<std::string> notifiedPairingProposals READ notifiedPairingProposals NOTIFY
                   notifiedPairingProposalsChanged)
    Q_PROPERTY(std::optional<kelvo::PhoneProposal> requestedPairingApproval READ requestedPairingApproval WRITE
                   setRequestedPairingApproval NOTIFY requestedPairingApprovalChanged)
    Q_PROPERTY(bool checkingPairing READ checkingPairing NOTIFY checkingPairingChanged)
    Q_PROPERTY(std::shared_ptr<kelvo::DeviceAuth> auth READ auth NOTIFY authChanged)
    Q_PROPERTY(std::shared_ptr<kelvo::ControlClient> client READ client NOTIFY clientChanged)
    Q_PROPERTY(kelvo::TaskHandle<void> monitor READ monitor NOTIFY monitorChanged)
    Q_PROPERTY(std::string monitorGeneration READ monitorGeneration NOTIFY monitorGenerationChanged)
    Q_PROPERTY(kelvo::TaskHandle<void> connectionTask READ connectionTask NOTIFY connectionTaskChanged)
    Q_PROPERTY(std::optional<kelvo::AppModel::SwitchStage> switchStage READ switchStage NOTIFY switchStageChanged)
    Q_PROPERTY(std::optional<std::string> switchOperation READ switchOperation NOTIFY switchOperationChanged)
    Q_PROPERTY(kelvo::TaskHandle<void> switchTask READ switchTask NOTIFY switchTaskChanged)
    Q_PROPERTY(std::optional<std::string> switchID READ switchID NOTIFY switchIDChanged)
    Q_PROPERTY(std::optional<std::string> recoveredSwitchID READ recoveredSwitchID NOTIFY recoveredSwitchIDChanged)
    Q_PROPERTY(
        std::optional<std::string> switchConnectedRegion READ switchConnectedRegion NOTIFY switchConnectedRegionChanged)
    Q_PROPERTY(std::chrono::nanoseconds switchRetryDelay READ switchRetryDelay CONSTANT)
    Q_PROPERTY(int switchAttempts READ switchAttempts CONSTANT)
    Q_PROPERTY(bool wantsConnection READ wantsConnection NOTIFY wantsConnectionChanged)
    Q_PROPERTY(bool connectingTunnel READ connectingTunnel NOTIFY connectingTunnelChanged)
    Q_PROPERTY(bool disconnecting READ disconnecting NOTIFY disconnectingChanged)
    Q_PROPERTY(bool pendingStart READ pendingStart NOTIFY pendingStartChanged)
    Q_PROPERTY(bool cancellingStartup READ cancellingStartup NOTIFY cancellingStartupChanged)
    Q_PROPERTY(bool localDisconnectConfirmed READ localDisconnectConfirmed NOTIFY localDisconnectConfirmedChanged)
    Q_PROPERTY(std::optional<std::chrono::nanoseconds> startupBegan READ startupBegan NOTIFY startupBeganChanged)
    Q_PROPERTY(std::optional<kelvo::ServerSession> queuedSnapshot READ queuedSnapshot NOTIFY queuedSnapshotChanged)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    Q_PROPERTY(bool isUITesting READ isUITesting CONSTANT)
    Q_PROPERTY(kelvo::CredentialPersister persistCredentials READ persistCredentials NOTIFY persistCredentialsChanged)
    Q_PROPERTY(std::optional<std::string> removingDeviceID READ removingDeviceID NOTIFY removingDeviceIDChanged)
    Q_PROPERTY(kelvo::ServerPreferences serverPreferences READ serverPreferences NOTIFY serverPreferencesChanged)
    Q_PROPERTY(bool serverPreferencesLoaded READ serverPreferencesLoaded NOTIFY serverPreferencesLoadedChanged)
    Q_PROPERTY(bool savingServerPreferences READ savingServerPreferences NOTIFY savingServerPreferencesChanged)
    Q_PROPERTY(std::optional<std::string> serverPreferencesError READ serverPreferencesError NOTIFY
                   serverPreferencesErrorChanged)

public:
    using Environment = AppModelEnvironment;

    // Builds the model and restores what was stored (outside UI-testing mode): the deployment, the
    // control client, the selected region, a pending enrollment and whether a connection is wanted.
    // Contacts no backend and starts no task.
    explicit AppModel(Environment environment = {}, QObject* parent = nullptr);
    ~AppModel() override;

    // --- fields (AppModel.cpp) ---
    NativeInstaller* installer() const { return installer_.get(); }
    BackendUpdater* backendUpdater() const { return backendUpdater_.get(); }
    const std::optional<std::string>& setupLinkError() const { return setupLinkError_; }
    const ServerSession& session() const { return session_; }
    const std::shared_ptr<TunnelClient>& tunnel() const { return tunnel_; }
    bool isDemo() const { return isDemo_; }
    const std::optional<DeploymentConfiguration>& configuration() const { return configuration_; }
    bool isPaired() const { return isPaired_; }
    bool showSettings() const { return showSettings_; }
    bool showLocations() const { return showLocations_; }
    bool showDisconnectConfirmation() const { return showDisconnectConfirmation_; }
    bool showCancelConnectionConfirmation() const { return showCancelConnectionConfirmation_; }
    const std::vector<VPNLocation>& locations() const { return locations_; }
    const std::string& selectedRegion() const { return selectedRegion_; }
    bool hasPendingLocationSelection() const { return hasPendingLocationSelection_; }
    bool loadingLocations() const { return loadingLocations_; }
    const std::optional<std::string>& locationError() const { return locationError_; }
    std::optional<double> locationsLoadedAt() const { return locationsLoadedAt_; }
    const std::optional<std::string>& message() const { return message_; }
    bool messageIsSuccess() const { return messageIsSuccess_; }
    const std::optional<std::string>& statusError() const { return statusError_; }
    const std::optional<std::string>& command() const { return command_; }
    std::optional<double> lastChecked() const { return lastChecked_; }
    AWSRecovery* recovery() const { return recovery_.get(); }
    const std::vector<PairedDevice>& devices() const { return devices_; }
    const std::optional<std::string>& devicesError() const { return devicesError_; }
    const std::optional<PendingEnrollment>& pendingEnrollment() const { return pendingEnrollment_; }
    const std::optional<PairingWindowStatus>& pairingWindow() const { return pairingWindow_; }
    const std::optional<std::string>& pairingNotice() const { return pairingNotice_; }
    const std::set<std::string>& notifiedPairingProposals() const { return notifiedPairingProposals_; }
    const std::optional<PhoneProposal>& requestedPairingApproval() const { return requestedPairingApproval_; }
    bool checkingPairing() const { return checkingPairing_; }
    const std::shared_ptr<DeviceAuth>& auth() const { return auth_; }
    const std::shared_ptr<ControlClient>& client() const { return client_; }
    const TaskHandle<void>& monitor() const { return monitor_; }
    const std::string& monitorGeneration() const { return monitorGeneration_; }
    const TaskHandle<void>& connectionTask() const { return connectionTask_; }
    ConnectionBackgroundActivity& connectionActivity() { return connectionActivity_; }
    std::optional<SwitchStage> switchStage() const { return switchStage_; }
    const std::optional<std::string>& switchOperation() const { return switchOperation_; }
    const TaskHandle<void>& switchTask() const { return switchTask_; }
    const std::optional<std::string>& switchID() const { return switchID_; }
    const std::optional<std::string>& recoveredSwitchID() const { return recoveredSwitchID_; }
    const std::optional<std::string>& switchConnectedRegion() const { return switchConnectedRegion_; }
    std::chrono::nanoseconds switchRetryDelay() const { return switchRetryDelay_; }
    int switchAttempts() const { return switchAttempts_; }
    bool wantsConnection() const { return wantsConnection_; }
    bool connectingTunnel() const { return connectingTunnel_; }
    bool disconnecting() const { return disconnecting_; }
    bool pendingStart() const { return pendingStart_; }
    bool cancellingStartup() const { return cancellingStartup_; }
    bool localDisconnectConfirmed() const { return localDisconnectConfirmed_; }
    std::optional<std::chrono::nanoseconds> startupBegan() const { return startupBegan_; }
    const std::optional<ServerSession>& queuedSnapshot() const { return queuedSnapshot_; }
    bool refreshing() const { return refreshing_; }
    bool isUITesting() const { return isUITesting_; }
    const CredentialPersister& persistCredentials() const { return persistCredentials_; }
    const std::optional<std::string>& removingDeviceID() const { return removingDeviceID_; }
    const ServerPreferences& serverPreferences() const { return serverPreferences_; }
    bool serverPreferencesLoaded() const { return serverPreferencesLoaded_; }
    bool savingServerPreferences() const { return savingServerPreferences_; }
    const std::optional<std::string>& serverPreferencesError() const { return serverPreferencesError_; }

    void setSetupLinkError(std::optional<std::string> value);
    void setSession(ServerSession value);
    void setTunnel(std::shared_ptr<TunnelClient> value);
    void setIsDemo(bool value);
    void setConfiguration(std::optional<DeploymentConfiguration> value);
    void setIsPaired(bool value);
    void setShowSettings(bool value);
    void setShowLocations(bool value);
    void setShowDisconnectConfirmation(bool value);
    void setShowCancelConnectionConfirmation(bool value);
    void setLocations(std::vector<VPNLocation> value);
    void setSelectedRegion(std::string value);
    void setHasPendingLocationSelection(bool value);
    void setLoadingLocations(bool value);
    void setLocationError(std::optional<std::string> value);
    void setLocationsLoadedAt(std::optional<double> value);
    // Also clears messageIsSuccess, on every write.
    void setMessage(std::optional<std::string> value);
    void setMessageIsSuccess(bool value);
    void setStatusError(std::optional<std::string> value);
    void setCommand(std::optional<std::string> value);
    void setLastChecked(std::optional<double> value);
    void setDevices(std::vector<PairedDevice> value);
    void setDevicesError(std::optional<std::string> value);
    void setPendingEnrollment(std::optional<PendingEnrollment> value);
    void setPairingWindow(std::optional<PairingWindowStatus> value);
    void setPairingNotice(std::optional<std::string> value);
    void setNotifiedPairingProposals(std::set<std::string> value);
    void setRequestedPairingApproval(std::optional<PhoneProposal> value);
    void setCheckingPairing(bool value);
    void setAuth(std::shared_ptr<DeviceAuth> value);
    void setClient(std::shared_ptr<ControlClient> value);
    void setMonitor(TaskHandle<void> value);
    void setMonitorGeneration(std::string value);
    void setConnectionTask(TaskHandle<void> value);
    void setSwitchStage(std::optional<SwitchStage> value);
    void setSwitchOperation(std::optional<std::string> value);
    void setSwitchTask(TaskHandle<void> value);
    void setSwitchID(std::optional<std::string> value);
    void setRecoveredSwitchID(std::optional<std::string> value);
    void setSwitchConnectedRegion(std::optional<std::string> value);
    // Also persists the value (outside preview and UI testing) and tells the background activity,
    // on every write.
    void setWantsConnection(bool value);
    void setConnectingTunnel(bool value);
    void setDisconnecting(bool value);
    void setPendingStart(bool value);
    void setCancellingStartup(bool value);
    void setLocalDisconnectConfirmed(bool value);
    void setStartupBegan(std::optional<std::chrono::nanoseconds> value);
    void setQueuedSnapshot(std::optional<ServerSession> value);
    void setRefreshing(bool value);
    void setPersistCredentials(CredentialPersister value);
    void setRemovingDeviceID(std::optional<std::string> value);
    void setServerPreferences(ServerPreferences value);
    void setServerPreferencesLoaded(bool value);
    void setSavingServerPreferences(bool value);
    void setServerPreferencesError(std::optional<std::string> value);

    // What the model runs on, for the operations of every part.
    SleepScheduler& scheduler() const { return *scheduler_; }
    const Clock& clock() const { return scheduler_->clock(); }
    UserDefaults& defaults() const { return *defaults_; }
    const std::shared_ptr<KeychainBackend>& keychain() const { return keychain_; }
    const ResourceLoader& resources() const { return *resources_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    bool hasArgument(const std::string& argument) const;
    ConnectionDiagnostics& diagnostics() const { return *diagnostics_; }
    // The setup transport of links and installations' pairing windows.
    InstallTransport& installTransport() const { return *installTransport_; }
    // The enrollment's view of the model's keychain, defaults, scheduler and device name.
    EnrollmentEnvironment enrollmentEnvironment() const;
    // Access recovery's view of the model's keychain, defaults, scheduler, transport and resources.
    AWSRecoveryEnvironment recoveryEnvironment() const;
    // A new identifier for monitor generations and switch operations.
    static std::string newIdentifier();

    // --- launch, control client, monitoring and activation (AppModelLifecycle.cpp) ---
    void applyPreviewFixtures();
    void configureControlClient();
    void stopMonitoring();
    QCoro::Task<> handleAppActivation();
    // A new tunnel controller made with the given preview flag.
    std::shared_ptr<TunnelClient> makeTunnelClient(bool preview) const;

    // --- the way up (AppModelConnect.cpp) ---
    static constexpr const char* credentialsAccount = "openvpn-credentials";
    void primaryAction();
    QCoro::Task<> toggleConnection();
    QCoro::Task<> connect();
    void clearStartCommand();
    QCoro::Task<> connectTunnel(ServerSession session, std::optional<SessionCredentials> credentials,
                                CancellationToken token = {});

    // --- the way down and the server commands (AppModelDisconnect.cpp) ---
    QCoro::Task<> disconnect();
    QCoro::Task<> stopServerSession();
    void finishDisconnect();
    QCoro::Task<> deleteServerFromSettings(std::string sessionId);
    void clearDeleteCommand();
    QCoro::Task<> loadServerPreferences();
    QCoro::Task<> saveServerPreferences(bool fastConnection, std::int64_t shutdownHours);
    QCoro::Task<> stopServerFromSettings();
    QCoro::Task<> removeDevice(std::string deviceId, bool current);

    // --- status refresh and reconciliation (AppModelReconcile.cpp) ---
    // With no snapshot reads the session from the control client. One pass at a time; a snapshot
    // that arrives meanwhile waits (the newest one only).
    QCoro::Task<> refreshStatus(std::optional<ServerSession> snapshot = std::nullopt, CancellationToken token = {});
    QCoro::Task<> reconcileStatus(std::optional<ServerSession> snapshot, CancellationToken token = {});
    QCoro::Task<ServerSession> retryTransient(std::shared_ptr<ControlClient> client, CancellationToken token = {});
    // Waits `duration` on the model's scheduler. The wait ends with CancellationError when `token`
    // is cancelled or when the model is destroyed; the caller's frame must then not touch the model.
    QCoro::Task<> pause(Clock::Duration duration, CancellationToken token);
    void handleAccessError(const DeviceAccessError& error);

    // --- the live-status monitor (AppModelMonitor.cpp) ---
    void ensureMonitoring();
    // None: no monitor is needed.
    std::optional<std::chrono::nanoseconds> monitorInterval() const;
    static QCoro::Task<> monitorLiveStatus(QPointer<AppModel> model, std::string generation, CancellationToken token);
    static void endMonitoring(QPointer<AppModel> model, const std::string& generation);

    // --- derived texts and guards (AppModelStatusTexts.cpp) ---
    TunnelState tunnelState() const;
    bool backendConnectionBlock() const;
    // The application's backend policy (the process's cached one unless the environment gave one).
    const BackendPolicyOutcome& backendPolicy() const;
    bool backendUpdateAvailable() const;
    bool showsBackendUpdate() const;
    bool showsSuccessMessage() const;
    std::optional<std::string> switchTitle() const;
    std::string locationName() const;
    bool hasActiveConnection() const;
    bool isConnectionRequested() const;
    bool isFinishingServerCleanup() const;
    bool isDeleting() const;
    bool canStopServer() const;
    std::string connectedLocationName() const;
    bool canSwitchLocation() const;
    bool selectionDiffersFromConnection() const;
    bool hasPairedConfiguration() const;
    bool isIdle() const;
    std::string serverStatusLabel() const;
    std::string primaryActionTitle() const;
    std::string statusTitle() const;
    std::string statusDetail() const;
    std::string disconnectConfirmationText() const;

    // --- session snapshots (KelvoMac/switching/AppModelSession.cpp) ---
    void applySessionSnapshot(ServerSession snapshot, bool complete);

    // --- the switch state and its guards (KelvoMac/switching/AppModelSwitchState.cpp) ---
    // Throws CancellationError when the switch flow of `operation` is no longer current: its task
    // (`token`) was cancelled, another flow owns the switch state, a disconnect runs, or the
    // server's session no longer wants this device connected.
    void isSwitchCurrent(const std::optional<std::string>& operation, const CancellationToken& token = {}) const;
    bool isCurrentSwitchOperation(const std::optional<std::string>& operation) const;
    // Clears the running switch's state when `operation` still owns it; keeps switchID.
    void clearSwitchOperation(const std::optional<std::string>& operation);
    // Closes `client`'s live channel, then clears as clearSwitchOperation does.
    void endSwitchOperation(const std::shared_ptr<ControlClient>& client, const std::optional<std::string>& operation);
    // Ends whichever switch runs: cancels its task and clears its state.
    void resetSwitchState();

    // --- moving a running connection (KelvoMac/switching/AppModelLocationSwitch.cpp) ---
    // Moves the connected tunnel to `selectedRegion`; returns when the move has ended.
    QCoro::Task<> selectLocation();
    QCoro::Task<> runLocationSwitch(std::string operation, ServerSession source, std::string targetRegion,
                                    CancellationToken token);

    // --- cancelling and taking over switches (KelvoMac/switching/AppModelSwitchCancellation.cpp,
    // AppModelSwitchAdoption.cpp) ---
    QCoro::Task<> cancelLocationSwitch();
    // Takes over a switch of this device that the server still runs; returns after it has ended.
    QCoro::Task<> adoptServerSwitch();
    QCoro::Task<> confirmLocationSwitch(std::string operation, LocationSwitch adopted,
                                        std::shared_ptr<ControlClient> client, CancellationToken token);

    // --- locations (KelvoMac/switching/AppModelLocations.cpp) ---
    QCoro::Task<> loadLocations(bool force = false);
    // The user's choice of a location; ignored while anything would conflict with it.
    void selectRegion(const VPNLocation& location);

    // --- setup links, enrollment checks and devices (KelvoMac/pairing/AppModelPairing.cpp) ---
    // Hands a setup link to the installer, or resolves a pairing invitation and enrolls this
    // device. Throws what the installer, the resolver or the enrollment throw. `confirmPairing`,
    // when given, is asked once the text has been read as a pairing invitation or an
    // installation's address and before anything is fetched or enrolled (a setup link and text
    // that is refused are not asked about); false drops the text without an error.
    using PairingConfirmation = std::function<QCoro::Task<bool>()>;
    QCoro::Task<> redeemSetupLink(std::string text, PairingConfirmation confirmPairing = {});
    QCoro::Task<Bytes> fetchPairingData(URL url);
    QCoro::Task<> refreshPairing();
    QCoro::Task<> restoreDeployment();
    void forgetDevice();
    void discardPendingEnrollment();
    QCoro::Task<> loadDevices();

    // --- pairing windows, approvals and recovery (KelvoMac/pairing/AppModelPairingWindow.cpp) ---
    std::vector<PhoneProposal> pendingPhoneProposals() const;
    std::optional<PhoneProposal> nextPairingApproval() const;
    QCoro::Task<> openPairingWindow();
    QCoro::Task<> closePairingWindow();
    QCoro::Task<> approvePhoneProposal(PhoneProposal proposal);
    QCoro::Task<> startAccessRecovery();
    // The UI-test stand-in for the AWS sign-in: it never yields a grant.
    QCoro::Task<NativeGrant> runRecoveryBrowserTest();

Q_SIGNALS:
    void setupLinkErrorChanged();
    void sessionChanged();
    void tunnelChanged();
    void isDemoChanged();
    void configurationChanged();
    void isPairedChanged();
    void showSettingsChanged();
    void showLocationsChanged();
    void showDisconnectConfirmationChanged();
    void showCancelConnectionConfirmationChanged();
    void locationsChanged();
    void selectedRegionChanged();
    void hasPendingLocationSelectionChanged();
    void loadingLocationsChanged();
    void locationErrorChanged();
    void locationsLoadedAtChanged();
    void messageChanged();
    void messageIsSuccessChanged();
    void statusErrorChanged();
    void commandChanged();
    void lastCheckedChanged();
    void devicesChanged();
    void devicesErrorChanged();
    void pendingEnrollmentChanged();
    void pairingWindowChanged();
    void pairingNoticeChanged();
    void notifiedPairingProposalsChanged();
    void requestedPairingApprovalChanged();
    void checkingPairingChanged();
    void authChanged();
    void clientChanged();
    void monitorChanged();
    void monitorGenerationChanged();
    void connectionTaskChanged();
    void switchStageChanged();
    void switchOperationChanged();
    void switchTaskChanged();
    void switchIDChanged();
    void recoveredSwitchIDChanged();
    void switchConnectedRegionChanged();
    void wantsConnectionChanged();
    void connectingTunnelChanged();
    void disconnectingChanged();
    void pendingStartChanged();
    void cancellingStartupChanged();
    void localDisconnectConfirmedChanged();
    void startupBeganChanged();
    void queuedSnapshotChanged();
    void refreshingChanged();
    void persistCredentialsChanged();
    void removingDeviceIDChanged();
    void serverPreferencesChanged();
    void serverPreferencesLoadedChanged();
    void savingServerPreferencesChanged();
    void serverPreferencesErrorChanged();

private:
    // The state of one run of the switch engine (KelvoMac/switching/SwitchRun.h).
    struct SwitchRun;
    QCoro::Task<> switchForward(SwitchRun& run, CancellationToken token);
    QCoro::Task<> handleSwitchFailure(SwitchRun& run, std::exception_ptr failure, CancellationToken token);
    QCoro::Task<> recoverLocationSwitch(SwitchRun& run, std::optional<ServerSession> firstRead,
                                        CancellationToken token);
    QCoro::Task<> abandonLocationSwitch(SwitchRun& run);
    QCoro::Task<> confirmAdoptedSwitch(const std::string& operation, const LocationSwitch& adopted,
                                       std::shared_ptr<ControlClient> client, CancellationToken token);

    // The connection flow's own steps.
    QCoro::Task<> deleteConnectionCredentials();
    QCoro::Task<> runConnectionTask(ServerSession session, std::optional<SessionCredentials> credentials);
    static QCoro::Task<> forgetKeychainItems(std::shared_ptr<KeychainBackend> keychain);
    static std::string durationText(std::chrono::nanoseconds duration);
    static void writeTimingLine(const std::string& line);
    bool backendUpdateRecorded() const;
    std::string nameOfRegion(const std::string& region) const;
    bool sessionNeedsWatching() const;
    bool monitorMayRun() const;

    // Reads "deployment-v1", else the resource "Deployment.json": decoded and validated.
    std::optional<DeploymentConfiguration> storedDeployment() const;

    // What the model runs on.
    SleepScheduler* scheduler_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<KeychainBackend> keychain_;
    std::shared_ptr<const ResourceLoader> resources_;
    std::vector<std::string> arguments_;
    ConnectionDiagnostics* diagnostics_;
    std::function<const BackendPolicyOutcome&()> policy_;
    std::function<std::shared_ptr<TunnelClient>(bool)> tunnelFactory_;
    std::optional<std::string> deviceName_;
    InstallTransport* installTransport_;

    // The stored fields, in their declaration order.
    std::unique_ptr<NativeInstaller> installer_;
    std::unique_ptr<BackendUpdater> backendUpdater_;
    std::optional<std::string> setupLinkError_;
    ServerSession session_;
    std::shared_ptr<TunnelClient> tunnel_;
    bool isDemo_ = false;
    std::optional<DeploymentConfiguration> configuration_;
    bool isPaired_ = false;
    bool showSettings_ = false;
    bool showLocations_ = false;
    bool showDisconnectConfirmation_ = false;
    bool showCancelConnectionConfirmation_ = false;
    std::vector<VPNLocation> locations_;
    std::string selectedRegion_ = "us-west-2";
    bool hasPendingLocationSelection_ = false;
    bool loadingLocations_ = false;
    std::optional<std::string> locationError_;
    std::optional<double> locationsLoadedAt_;
    std::optional<std::string> message_;
    bool messageIsSuccess_ = false;
    std::optional<std::string> statusError_;
    std::optional<std::string> command_;
    std::optional<double> lastChecked_;
    std::unique_ptr<AWSRecovery> recovery_;
    std::vector<PairedDevice> devices_;
    std::optional<std::string> devicesError_;
    std::optional<PendingEnrollment> pendingEnrollment_;
    std::optional<PairingWindowStatus> pairingWindow_;
    std::optional<std::string> pairingNotice_;
    std::set<std::string> notifiedPairingProposals_;
    std::optional<PhoneProposal> requestedPairingApproval_;
    bool checkingPairing_ = false;
    std::shared_ptr<DeviceAuth> auth_;
    std::shared_ptr<ControlClient> client_;
    TaskHandle<void> monitor_;
    std::string monitorGeneration_;
    TaskHandle<void> connectionTask_;
    ConnectionBackgroundActivity connectionActivity_;
    std::optional<SwitchStage> switchStage_;
    std::optional<std::string> switchOperation_;
    TaskHandle<void> switchTask_;
    // Cancelled by the destructor: the waits the model starts on its callers' tokens end with it.
    CancellationToken lifetimeToken_;
    std::optional<std::string> switchID_;
    std::optional<std::string> recoveredSwitchID_;
    std::optional<std::string> switchConnectedRegion_;
    std::chrono::nanoseconds switchRetryDelay_ = std::chrono::seconds(2);
    int switchAttempts_ = 480;
    bool wantsConnection_ = false;
    bool connectingTunnel_ = false;
    bool disconnecting_ = false;
    bool pendingStart_ = false;
    bool cancellingStartup_ = false;
    bool localDisconnectConfirmed_ = false;
    std::optional<std::chrono::nanoseconds> startupBegan_;
    std::optional<ServerSession> queuedSnapshot_;
    bool refreshing_ = false;
    bool isUITesting_ = false;
    CredentialPersister persistCredentials_;
    std::optional<std::string> removingDeviceID_;
    ServerPreferences serverPreferences_{false, 8};
    bool serverPreferencesLoaded_ = false;
    bool savingServerPreferences_ = false;
    std::optional<std::string> serverPreferencesError_;
};

}  // namespace kelvo
