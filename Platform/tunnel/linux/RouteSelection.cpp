#include "Platform/tunnel/linux/RouteSelection.h"

#include <linux/rtnetlink.h>

namespace kelvo::tunnel::linuxnet {

std::optional<Route> routeOutsideTunnel(const std::vector<Route>& routes, const IPAddress& destination,
                                        int tunnelInterface) {
    const Route* best = nullptr;
    for (const auto& route : routes) {
        if (route.family != destination.family || route.table != mainTable || route.type != RTN_UNICAST) continue;
        if (route.outputInterface == 0 || route.outputInterface == tunnelInterface) continue;
        if (route.protocol == routeProtocol) continue;  // the service's own pins lead nowhere new
        if (!samePrefix(route.destination, destination.bytes, route.prefixLength)) continue;
        if (!best || route.prefixLength > best->prefixLength ||
            (route.prefixLength == best->prefixLength && route.priority.value_or(0) < best->priority.value_or(0)))
            best = &route;
    }
    if (!best) return std::nullopt;
    return *best;
}

Route hostRouteFor(const IPAddress& destination, const Route& via) {
    Route route;
    route.family = destination.family;
    route.destination = destination.bytes;
    route.prefixLength = static_cast<int>(destination.bytes.size() * 8);
    route.gateway = via.gateway;
    route.outputInterface = via.outputInterface;
    route.table = mainTable;
    route.protocol = routeProtocol;
    route.type = RTN_UNICAST;
    return route;
}

}  // namespace kelvo::tunnel::linuxnet
