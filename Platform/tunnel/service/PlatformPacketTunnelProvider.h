// The base of a packet-tunnel provider hosted by the tunnel service. The service makes one per
// start, attaches it to the tunnel's configuration and environment, and calls its entry points
// (start, stop, sleep, wake); the provider calls back into the platform through the
// PacketTunnelProviderBase members, which this class implements on the environment.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/tunnel/PacketTunnelProviderBase.h"
#include "Platform/tunnel/service/ProviderEnvironment.h"
#include "Platform/tunnel/service/StartOptions.h"
#include "Platform/tunnel/service/TunnelConfiguration.h"
#include "Platform/tunnel/service/VPNStatus.h"

namespace kelvo::tunnel {

// The domain of the platform's own failures towards the provider.
inline constexpr const char* providerErrorDomain = "NETunnelProviderErrorDomain";
namespace providerErrorCode {
inline constexpr long networkSettingsInvalid = 1;
inline constexpr long networkSettingsCanceled = 2;
inline constexpr long networkSettingsFailed = 3;
}  // namespace providerErrorCode

class PlatformPacketTunnelProvider : public PacketTunnelProviderBase {
public:
    // How the running tunnel reaches the service.
    struct Host {
        std::shared_ptr<ProviderEnvironment> environment;
        std::optional<TunnelProviderProtocol> protocolConfiguration;
        std::function<void(bool)> reassertingChanged;
        std::function<void(std::optional<TunnelError>)> cancelled;
    };

    // Called by the service once, before startTunnel.
    void attach(Host host);
    // Called by the service after the tunnel stopped: later calls of the provider reach nothing.
    void detach();

    // Entry points. Each completion runs once, on any thread.
    virtual void startTunnel(std::optional<StartOptions> options, ErrorCompletion completion) = 0;
    virtual void stopTunnel(StopReason reason, std::function<void()> completion) = 0;
    virtual void sleep(std::function<void()> completion) { completion(); }
    virtual void wake() {}

    // The platform's side.
    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                  ErrorCompletion completion) override;
    void setReasserting(bool reasserting) override;
    bool reasserting() const override;
    void cancelTunnelWithError(std::optional<TunnelError> error) override;
    std::shared_ptr<PacketTunnelFlow> packetFlow() override;
    // The protocol of the configuration this tunnel was started for.
    std::optional<TunnelProviderProtocol> protocolConfiguration() const;
    // Why the machine refused the last settings, until settings are applied again: a run that
    // ends now ended on this, which says more than the engine's own error can.
    std::optional<TunnelError> settingsFailure() const;

private:
    mutable std::mutex mutex_;
    std::optional<Host> host_;
    std::shared_ptr<PacketTunnelFlow> flow_;  // kept after detach, so late readers stay safe
    bool reasserting_ = false;
    std::optional<TunnelError> settingsFailure_;
};

}  // namespace kelvo::tunnel
