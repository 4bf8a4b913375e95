/*
 * Decides when to force a transport rebuild. Engine texts track whether the session is connected,
 * and a UDP send failure or a changed interface signature goes to forceIfDue, which requires the
 * session to be connected and not suspended, and the minimum interval to have passed.
 * interfaceSignature turns a path into the sorted text that these comparisons use.
 */
#include "Packages/Carrack/TunnelRecoveryPolicy.h"

#include <algorithm>
#include <vector>

namespace kelvo::carrack {

bool TunnelRecoveryPolicy::observeEvent(const std::string& text, double uptime) {
    if (!running) return false;
    // Only these exact texts change connected; any other text, including fatal variants, leaves it
    // as it is.
    if (text == "CONNECTED fatal=0") connected = true;
    if (text == "RECONNECTING fatal=0" || text == "PAUSE fatal=0") connected = false;
    if (text != "UDP_SEND_FAILED") return false;
    return forceIfDue(uptime);
}

bool TunnelRecoveryPolicy::observePath(const std::string& signature, double uptime) {
    if (!running) return false;
    // previousPath is replaced before the checks, so even an ignored update becomes the baseline
    // for the next one.
    auto old = std::move(previousPath);
    previousPath = signature;
    if (!old) return false;
    if (signature == *old || signature.empty()) return false;
    return forceIfDue(uptime);
}

bool TunnelRecoveryPolicy::forceIfDue(double uptime) {
    if (!connected || suspended) return false;
    // Example: after a reconnect forced at uptime 100, a request at 105 returns false and
    // lastRecovery stays 100; one at 110 succeeds.
    if (lastRecovery && uptime - *lastRecovery < minimumInterval) return false;
    lastRecovery = uptime;
    // connected drops so that no second force can happen until the engine reports CONNECTED again.
    connected = false;
    return true;
}

std::string interfaceSignature(const tunnel::NetworkPath& path) {
    if (path.status != tunnel::PathStatus::satisfied) return {};
    std::vector<std::string> parts;
    for (const auto& interface : path.availableInterfaces) {
        const char* name = nullptr;
        switch (interface.type) {
            case tunnel::InterfaceType::wifi: name = "wifi"; break;
            case tunnel::InterfaceType::cellular: name = "cellular"; break;
            case tunnel::InterfaceType::wiredEthernet: name = "wiredEthernet"; break;
            default: break;
        }
        if (!name || !path.usesInterfaceType(interface.type)) continue;
        parts.push_back(std::string(name) + ":" + std::to_string(interface.index));
    }
    // Sorting makes the signature independent of the order in which the path lists its interfaces.
    std::sort(parts.begin(), parts.end());
    std::string signature;
    for (const auto& part : parts) {
        if (!signature.empty()) signature += ",";
        signature += part;
    }
    return signature;
}

}  // namespace kelvo::carrack
