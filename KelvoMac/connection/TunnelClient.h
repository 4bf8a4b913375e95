// The application's one controller of the packet tunnel. It owns the tunnel's configuration in
// the tunnel service, writes what the service's provider reads at a start (server address and
// session id), starts and stops the tunnel, and mirrors the service's pushed status into a
// TunnelState. A preview client touches neither the service nor the keychain: it simulates
// connecting and stopping on its own state.
//
// Main thread only. Its operations suspend at their waits; they keep apart through the
// operation token `generation` and the flags `starting` and `disconnecting`, tested again after
// every suspension.
#pragma once

#include <QObject>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvoMac/connection/TunnelControlling.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/app/TunnelProviderManager.h"

namespace kelvo {

class ConnectionDiagnostics;
class MacSystemExtension;
class TunnelServiceConnection;

// What a TunnelClient runs on; null members take the process's own.
struct TunnelClientEnvironment {
    SleepScheduler* scheduler = nullptr;
    std::shared_ptr<TunnelServiceConnection> connection;
    MacSystemExtension* systemExtension = nullptr;
    ConnectionDiagnostics* diagnostics = nullptr;
};

class TunnelClient final : public QObject, public TunnelControlling {
    Q_OBJECT
    Q_PROPERTY(int state READ stateValue NOTIFY stateChanged)
    Q_PROPERTY(bool restoredPreferences READ restoredPreferences NOTIFY restoredPreferencesChanged)
    Q_PROPERTY(bool starting READ starting NOTIFY startingChanged)
    Q_PROPERTY(bool disconnecting READ disconnecting NOTIFY disconnectingChanged)
public:
    using Duration = std::chrono::nanoseconds;
    using Environment = TunnelClientEnvironment;

    // The provider this application's tunnels run in, when the Bundle names none.
    static constexpr const char* fallbackTunnelIdentifier = "org.brindlevpn.BrindleVPN.tunnel";
    static constexpr const char* credentialsAccount = "openvpn-credentials";
    static constexpr const char* startOptionKey = "KelvoSessionCredentials";

    explicit TunnelClient(bool isDemo, Environment environment = {}, QObject* parent = nullptr);
    // The process's connection, extension check and scheduler; `diagnostics` null: the process's.
    TunnelClient(bool isDemo, ConnectionDiagnostics* diagnostics);
    ~TunnelClient() override;

    // --- TunnelControlling ---
    TunnelState state() const override { return state_; }
    std::optional<std::string> activeSessionID() const override;
    bool isBusy() const override { return starting_ || disconnecting_; }
    QCoro::Task<> prepare(CancellationToken token = {}) override;
    QCoro::Task<> refreshStatus(CancellationToken token = {}) override;
    QCoro::Task<> connect(std::string address, std::optional<std::string> sessionId, std::string locationName,
                          CancellationToken token = {}) override;
    QCoro::Task<> renew(SessionCredentials credentials, std::string locationName,
                        CancellationToken token = {}) override;
    void stopTunnel() override;
    QCoro::Task<> disconnect(CancellationToken token = {}) override;
    QCoro::Task<> waitUntilDisconnected(CancellationToken token = {}) override;

    // The start confirmation: polls `readState` every `interval` until the tunnel is connected.
    // Fails with "Couldn’t connect. Try again." when the tunnel goes down after it was seen
    // coming up, is disconnecting, or is still down after `grace`; with "Connection timed out.
    // Try again." after `timeout`; with CancellationError when `isCurrent` turns false or the
    // token is cancelled. The tunnel start and the location switch share it.
    static QCoro::Task<> waitForConnected(SleepScheduler& scheduler, Duration timeout, Duration grace,
                                          Duration interval, std::function<bool()> isCurrent,
                                          std::function<TunnelState()> readState, CancellationToken token = {});

    // The tunnel service's diagnostics lines (JSON objects) of this user's own tunnels, oldest
    // first. None in preview, and none when the service cannot be reached or refuses: the export
    // then holds the application's lines alone. Throws CancellationError.
    QCoro::Task<std::vector<std::string>> serviceDiagnostics(CancellationToken token = {});

    bool isDemo() const { return isDemo_; }
    bool isPreview() const { return isDemo_; }
    bool restoredPreferences() const { return restoredPreferences_; }
    const std::shared_ptr<TunnelProviderManager>& manager() const { return manager_; }
    const QUuid& generation() const { return generation_; }
    bool starting() const { return starting_; }
    bool disconnecting() const { return disconnecting_; }
    int stateValue() const { return static_cast<int>(state_); }

    // The Bundle's KelvoTunnelIdentifier, else the fallback.
    static std::string tunnelIdentifier();
    // True only for the Bundle value "true".
    static bool usesSystemExtension();

Q_SIGNALS:
    void stateChanged();
    void restoredPreferencesChanged();
    void managerChanged();
    void generationChanged();
    void startingChanged();
    void disconnectingChanged();

private:
    void updateState();
    void recordStatusChange(TunnelState previous);
    void record(const char* event, int status = -1);
    void setState(TunnelState state);
    void setManager(std::shared_ptr<TunnelProviderManager> manager);
    void setStarting(bool value);
    void setDisconnecting(bool value);
    QUuid renewGeneration();
    std::shared_ptr<TunnelProviderManager> matchingManager(
        const std::vector<std::shared_ptr<TunnelProviderManager>>& managers) const;

    QCoro::Task<> startTunnel(std::string address, std::optional<std::string> sessionId, std::string locationName,
                              QUuid generation, CancellationToken token);
    QCoro::Task<> waitForStopped(QUuid generation, CancellationToken token);
    QCoro::Task<> pause(Duration duration, CancellationToken token);

    TunnelState state_ = TunnelState::disconnected;
    bool restoredPreferences_ = false;
    std::shared_ptr<TunnelProviderManager> manager_;
    QMetaObject::Connection observer_;
    QUuid generation_;
    bool starting_ = false;
    bool disconnecting_ = false;
    bool isDemo_;

    SleepScheduler& scheduler_;
    std::shared_ptr<TunnelServiceConnection> connection_;
    MacSystemExtension* systemExtension_;
    ConnectionDiagnostics* diagnostics_;
};

}  // namespace kelvo
