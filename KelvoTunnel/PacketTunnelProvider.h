// The tunnel service's packet-tunnel provider: accepts a start only with fresh session credentials
// that match the tunnel configuration, builds the OpenVPN profile, runs it through OpenVPNTunnel,
// records the connection diagnostics of its life, and adjusts every set of network settings
// before the platform applies them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "Packages/Carrack/OpenVPNTunnel.h"
#include "Platform/core/Clock.h"
#include "Platform/tunnel/PathMonitor.h"
#include "Platform/tunnel/SerialQueue.h"
#include "Platform/tunnel/TimerDriver.h"
#include "Platform/tunnel/TimerSource.h"
#include "Platform/tunnel/service/PlatformPacketTunnelProvider.h"

namespace kelvo {

class PacketTunnelProvider final : public tunnel::PlatformPacketTunnelProvider,
                                   public std::enable_shared_from_this<PacketTunnelProvider> {
public:
    // What the provider runs on; empty fields take the process's real ones.
    struct Services {
        ConnectionDiagnostics* diagnostics = nullptr;  // ConnectionDiagnostics::shared()
        tunnel::TimerDriver* timers = nullptr;         // the system's; its clock is the provider's
        tunnel::PathMonitorFactory lifecycleMonitors;  // none: no path is recorded
        carrack::OpenVPNTunnel::Services tunnel;       // the engine's own services
    };

    static constexpr const char* credentialsOption = "KelvoSessionCredentials";
    static constexpr const char* sessionExpired = "Session expired. Reconnect in Brindle VPN.";
    // Failures that are KelvoError sentences travel in this domain.
    static constexpr const char* kelvoErrorDomain = "KelvoError";
    static constexpr const char* placeholderIPv6Address = "fd42:6b65:6c76:6f::2";
    static constexpr int placeholderIPv6Prefix = 64;

    static std::shared_ptr<PacketTunnelProvider> make();
    static std::shared_ptr<PacketTunnelProvider> make(Services services);
    ~PacketTunnelProvider() override;

    void startTunnel(std::optional<tunnel::StartOptions> options, tunnel::ErrorCompletion completion) override;
    void stopTunnel(tunnel::StopReason reason, std::function<void()> completion) override;
    void sleep(std::function<void()> completion) override;
    void wake() override;
    void setTunnelNetworkSettings(std::optional<tunnel::PacketTunnelNetworkSettings> settings,
                                  tunnel::ErrorCompletion completion) override;

    void recordEngineEvent(const std::string& text);
    void startLifecycle();
    void stopLifecycle();
    void recordNetworkPath(const tunnel::NetworkPath& path);
    void recordHeartbeat();

    // The settings as the override hands them on.
    static tunnel::PacketTunnelNetworkSettings adjustedSettings(tunnel::PacketTunnelNetworkSettings settings);

private:
    explicit PacketTunnelProvider(Services services);
    void failStart(const tunnel::TunnelError& error, const tunnel::ErrorCompletion& completion);
    std::shared_ptr<carrack::OpenVPNTunnel> takeRuntime();

    std::mutex mutex_;
    std::shared_ptr<carrack::OpenVPNTunnel> runtime_;
    ConnectionDiagnostics& diagnostics_;
    std::shared_ptr<tunnel::PathMonitor> monitor_;
    std::shared_ptr<tunnel::TimerSource> heartbeat_;

    tunnel::TimerDriver& timers_;
    tunnel::PathMonitorFactory lifecycleMonitors_;
    carrack::OpenVPNTunnel::Services tunnelServices_;
};

}  // namespace kelvo
