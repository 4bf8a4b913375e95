// When to force the engine to rebuild its transport: after a real change of the network the
// tunnel runs over, or a failed UDP send, while the session is connected and the device awake,
// and no sooner than 10 s of uptime after the previous forced reconnect.
#pragma once

#include <optional>
#include <string>

#include "Platform/tunnel/PathMonitor.h"

namespace kelvo::carrack {

struct TunnelRecoveryPolicy {
    static constexpr double minimumInterval = 10.0;  // seconds of uptime between forced reconnects

    bool running = false;
    bool connected = false;
    bool suspended = false;
    std::optional<std::string> previousPath;
    std::optional<double> lastRecovery;

    // An engine diagnostic text at this uptime (seconds); true: reconnect now.
    bool observeEvent(const std::string& text, double uptime);
    // A path's interface signature at this uptime; true: reconnect now.
    bool observePath(const std::string& signature, double uptime);

private:
    bool forceIfDue(double uptime);
};

// The interfaces a path uses, as "wifi:14,wiredEthernet:2": Wi-Fi, cellular and wired Ethernet
// interfaces the path uses, sorted; empty when the path is not satisfied.
std::string interfaceSignature(const tunnel::NetworkPath& path);

}  // namespace kelvo::carrack
