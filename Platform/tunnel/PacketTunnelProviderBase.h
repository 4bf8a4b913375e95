// What the tunnel engine needs of the packet-tunnel provider that hosts it: applying network
// settings, the reasserting flag, cancelling the tunnel and the packet flow. The service's
// provider implements it on the TUN device; tests use a fake.
#pragma once

#include <memory>
#include <optional>

#include "Platform/tunnel/NetworkSettings.h"
#include "Platform/tunnel/PacketTunnelFlow.h"
#include "Platform/tunnel/TunnelError.h"

namespace kelvo::tunnel {

class PacketTunnelProviderBase {
public:
    virtual ~PacketTunnelProviderBase() = default;

    // Applies the settings to the tunnel, or removes every setting when there are none. The
    // completion runs once, on any thread, with the failure if there was one.
    virtual void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                          ErrorCompletion completion) = 0;
    // Whether the tunnel is re-establishing its connection (reported as "reasserting").
    virtual void setReasserting(bool reasserting) = 0;
    virtual bool reasserting() const = 0;
    // Ends the tunnel from the provider's side, reporting the error as the reason.
    virtual void cancelTunnelWithError(std::optional<TunnelError> error) = 0;
    virtual std::shared_ptr<PacketTunnelFlow> packetFlow() = 0;
};

}  // namespace kelvo::tunnel
