// What the service does on the system for one running tunnel: apply the network settings the
// provider sets (the TUN device, addresses, routes, DNS), offer the packet flow, and undo it all.
// The Linux implementation lives in Platform/tunnel/linux; tests use a fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Platform/tunnel/NetworkSettings.h"
#include "Platform/tunnel/PacketTunnelFlow.h"

namespace kelvo::tunnel {

class ProviderEnvironment {
public:
    virtual ~ProviderEnvironment() = default;

    // Applies the settings, replacing earlier ones, or removes every setting for none. Throws
    // TunnelError when the system refuses them (what was applied of them is removed again).
    virtual void applySettings(const std::optional<PacketTunnelNetworkSettings>& settings) = 0;
    // The tunnel's packets; the same flow for the environment's whole life.
    virtual std::shared_ptr<PacketTunnelFlow> packetFlow() = 0;
    // Undoes every change this environment made. Idempotent; never throws.
    virtual void teardown() noexcept = 0;
};

using ProviderEnvironmentFactory = std::function<std::shared_ptr<ProviderEnvironment>()>;

}  // namespace kelvo::tunnel
