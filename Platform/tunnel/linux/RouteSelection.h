// Picks, from a dump of the main routing table, the route the kernel takes to a destination when
// the tunnel's routes and the service's own routes are left out: the longest matching prefix,
// then the lowest metric.
#pragma once

#include <optional>
#include <vector>

#include "Platform/tunnel/linux/IPAddress.h"
#include "Platform/tunnel/linux/NetlinkMessage.h"

namespace kelvo::tunnel::linuxnet {

std::optional<Route> routeOutsideTunnel(const std::vector<Route>& routes, const IPAddress& destination,
                                        int tunnelInterface);

// The host route that keeps traffic to `destination` on the path `via` (the route found above):
// destination/32 (or /128) through the same gateway and interface, marked as the service's.
Route hostRouteFor(const IPAddress& destination, const Route& via);

}  // namespace kelvo::tunnel::linuxnet
