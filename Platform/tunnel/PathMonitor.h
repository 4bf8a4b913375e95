// Watches the machine's network path: whether traffic can leave and through which interfaces.
// The service's monitor follows rtnetlink; tests push paths through a fake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/tunnel/SerialQueue.h"

namespace kelvo::tunnel {

enum class InterfaceType { other, wifi, cellular, wiredEthernet, loopback };

struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    InterfaceType type = InterfaceType::other;
    bool operator==(const NetworkInterface&) const = default;
};

enum class PathStatus { satisfied, unsatisfied, requiresConnection };

struct NetworkPath {
    PathStatus status = PathStatus::unsatisfied;
    // The interfaces the path may use, in order of preference.
    std::vector<NetworkInterface> availableInterfaces;
    // The interface types the path uses now.
    std::vector<InterfaceType> usedInterfaceTypes;
    bool isExpensive = false;
    bool isConstrained = false;

    bool usesInterfaceType(InterfaceType type) const;
    bool operator==(const NetworkPath&) const = default;
};

class PathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;

    virtual ~PathMonitor() = default;

    // Set before start().
    virtual void setUpdateHandler(UpdateHandler handler) = 0;
    // Delivers the current path and then every change, on the queue.
    virtual void start(std::shared_ptr<SerialQueue> queue) = 0;
    // No update is delivered after cancel() returns on the monitor's queue. Idempotent.
    virtual void cancel() = 0;
};

// Makes a fresh, unstarted monitor for each user.
using PathMonitorFactory = std::function<std::shared_ptr<PathMonitor>()>;

}  // namespace kelvo::tunnel
