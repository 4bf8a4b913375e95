/*
 * Applies a tunnel's network settings to a Linux host through rtnetlink and undoes them.
 * applySettings holds the mutex, removes whatever the last call built, and then runs build. build
 * opens the TUN device, brings it up and adds its addresses, then adds the host route to the
 * server, the excluded routes and the included routes. It then sets the DNS, attaches the packet
 * flow and starts the path monitor. Any failure inside build runs removeAll and leaves as a
 * TunnelError. Routes through other interfaces are written to the journal before they are added,
 * so undoRecordedChange can remove them at replay after a crash. Routes on the TUN device go away
 * with the device and are not journalled.
 */
#include "Platform/tunnel/linux/LinuxTunnelEnvironment.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>

#include "Platform/core/Json.h"
#include "Platform/core/Log.h"
#include "Platform/tunnel/linux/ResolvConfFile.h"
#include "Platform/tunnel/linux/ResolvconfDns.h"
#include "Platform/tunnel/linux/RouteSelection.h"
#include "Platform/tunnel/service/PlatformPacketTunnelProvider.h"
#include "Platform/tunnel/service/ServiceProtocol.h"

namespace kelvo::tunnel::linuxnet {

namespace {

const log::Logger linuxTunnelEnvironmentLog("org.brindlevpn.BrindleVPN.tunnel", "Network");

// Input the settings should not hold becomes networkSettingsInvalid. A failing system call becomes
// networkSettingsFailed, and systemFailed adds strerror's text to the message.
[[noreturn]] void refuse(const std::string& message) {
    throw TunnelError(providerErrorDomain, providerErrorCode::networkSettingsInvalid, message);
}

[[noreturn]] void systemFailed(const std::string& message, int error) {
    throw TunnelError(providerErrorDomain, providerErrorCode::networkSettingsFailed,
                      message + ": " + std::strerror(error));
}

bool ipv6Enabled(const std::string& interface) {
    std::ifstream in("/proc/sys/net/ipv6/conf/" + interface + "/disable_ipv6");
    int disabled = 1;
    // A file that cannot be read counts as IPv6 off: either the kernel has no IPv6 or there is no
    // such interface. Only a value of 0 read from the file turns IPv6 on.
    if (!(in >> disabled)) return false;
    return disabled == 0;
}

IPAddress requireAddress(const std::string& text, int family) {
    auto address = family == AF_INET ? parseIPv4(text) : parseIPv6(text);
    if (!address) refuse("The tunnel settings hold an invalid address.");
    return *address;
}

// A route's destination, with the bits past the prefix cleared as the kernel requires.
Bytes networkOf(const Bytes& address, int prefix) {
    Bytes out = address;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int keep = std::clamp(prefix - static_cast<int>(i * 8), 0, 8);
        out[i] = static_cast<std::uint8_t>(out[i] & (0xff << (8 - keep)));
    }
    return out;
}

// A default route is split into two halves, each more specific than the machine's own default.
std::vector<std::pair<Bytes, int>> tunnelDestinations(const Bytes& destination, int prefix) {
    if (prefix > 0) return {{networkOf(destination, prefix), prefix}};
    Bytes low(destination.size(), 0);
    Bytes high = low;
    if (!high.empty()) high.front() = 0x80;
    return {{low, 1}, {high, 1}};
}

// The most routes of each family and kind a tunnel adds, in the pushed order: far more than a
// network needs, so whatever a server pushes, the machine's tables and the journal stay small.
constexpr std::size_t routeBound = 1024;

template <typename Item>
std::span<const Item> boundedRoutes(const std::vector<Item>& routes, const std::string& what) {
    // A longer list is cut to its first routeBound items, and the cut is logged once for each
    // list.
    if (routes.size() <= routeBound) return routes;
    linuxTunnelEnvironmentLog.notice("The tunnel takes the first " + std::to_string(routeBound) + " of its " +
                                     std::to_string(routes.size()) + " " + what + " (" +
                                     std::to_string(routes.size() - routeBound) + " left out)");
    return {routes.data(), routeBound};
}

}  // namespace

// The boot id goes into the record so that a replay after a reboot skips the route; the family is
// stored as 4 or 6.
nlohmann::ordered_json routeChange(const Route& route, const std::string& bootId) {
    nlohmann::ordered_json change = {{"kind", "route"},
                                     {"boot", bootId},
                                     {"family", route.family == AF_INET ? 4 : 6},
                                     {"destination", IPAddress{route.family, route.destination}.text()},
                                     {"prefixLength", route.prefixLength},
                                     {"interface", route.outputInterface}};
    if (route.gateway) change["gateway"] = IPAddress{route.family, *route.gateway}.text();
    return change;
}

bool undoRecordedChange(const nlohmann::ordered_json& change, NetlinkSocket& netlink, const std::string& bootId,
                        const std::optional<std::filesystem::path>& resolvconfProgram) {
    json::ObjectReader reader(change);
    auto kind = reader.string("kind");
    if (kind == "route") {
        // Routes do not outlive a reboot, and the interface numbers of another boot mean nothing.
        if (reader.string("boot") != bootId) return true;
        Route route;
        // Any value other than 4 is taken as IPv6.
        route.family = reader.integer("family", 4, 6) == 4 ? AF_INET : AF_INET6;
        auto destination =
            route.family == AF_INET ? parseIPv4(reader.string("destination")) : parseIPv6(reader.string("destination"));
        // A destination that does not parse cannot be removed, so the entry counts as done and
        // leaves the journal.
        if (!destination) return true;
        route.destination = destination->bytes;
        route.prefixLength = static_cast<int>(reader.integer("prefixLength", 0, 128));
        if (auto gateway = reader.optionalString("gateway")) {
            auto address = parseIPAddress(*gateway);
            // A gateway that does not parse is left out, and the delete is sent without it.
            if (address) route.gateway = address->bytes;
        }
        route.outputInterface = static_cast<int>(reader.integer("interface", 0));
        auto sequence = netlink.nextSequence();
        // request returns 0 on the kernel's acknowledgement, otherwise a positive errno.
        int error = netlink.request(netlink::deleteRoute(route, sequence), sequence);
        // Gone already (its interface went, or somebody removed it): nothing left to undo.
        if (error == 0 || error == ESRCH || error == ENODEV || error == ENOENT) return true;
        linuxTunnelEnvironmentLog.error("Removing the route " + route.describe() + " failed: " + std::strerror(error));
        return false;
    }
    if (kind == "resolvconf") {
        // Entries of earlier builds name the resolvconf they ran. The journal is data: what
        // undoes an entry follows from its kind alone, and a program it names is never run.
        if (auto named = change.find("program"); named != change.end())
            linuxTunnelEnvironmentLog.notice(
                "A journal entry names the program " + named->dump() +
                "; it is not run, the record is removed with the service's own resolvconf");
        auto record = reader.string("record");
        // Without resolvconf on the machine there are no records left to remove.
        return !resolvconfProgram || removeResolvconfRecord(*resolvconfProgram, record);
    }
    // The result of restoreResolvConf decides whether the entry is kept.
    if (kind == "resolvConfFile") return restoreResolvConf(ResolvConfChange::from(change));
    linuxTunnelEnvironmentLog.error("The journal holds a change of unknown kind " + kind + "; dropping it");
    // Returning true drops an entry that could never be undone, instead of keeping it in the
    // journal for good.
    return true;
}

// The packet flow is made once and outlives each build; only attach and detach change with the
// settings.
LinuxTunnelEnvironment::LinuxTunnelEnvironment(Options options)
    : options_(std::move(options)), flow_(TunPacketFlow::make()) {}

LinuxTunnelEnvironment::~LinuxTunnelEnvironment() {
    teardown();
}

std::optional<std::string> LinuxTunnelEnvironment::interfaceName() const {
    std::lock_guard lock(mutex_);
    if (!tun_) return std::nullopt;
    return tun_->name();
}

void LinuxTunnelEnvironment::applySettings(const std::optional<PacketTunnelNetworkSettings>& settings) {
    std::lock_guard lock(mutex_);
    // Each call replaces what the last one built; settings of none only clear it.
    removeAll();
    if (!settings) return;
    try {
        build(*settings);
    } catch (const TunnelError&) {
        removeAll();
        throw;
    } catch (const std::system_error& error) {
        removeAll();
        const int code = error.code().value();
        // A full disk or quota shows up when the journal is written; it is reported as
        // storageFailed, not as a network failure.
        if (code == ENOSPC || code == EDQUOT) {
            // Nothing is changed that the journal cannot undo, so a full disk stops the start;
            // the log keeps which file it was.
            linuxTunnelEnvironmentLog.error(std::string("The tunnel settings could not be applied: ") + error.what());
            throw TunnelError(service::errorDomain, static_cast<long>(service::ErrorCode::storageFailed),
                              "The service has no space left to write its state.");
        }
        // Any other system error becomes networkSettingsFailed with strerror's text.
        systemFailed("The tunnel settings could not be applied", code);
    } catch (const std::exception& error) {
        removeAll();
        throw TunnelError(providerErrorDomain, providerErrorCode::networkSettingsFailed, error.what());
    }
}

void LinuxTunnelEnvironment::teardown() noexcept {
    std::lock_guard lock(mutex_);
    removeAll();
}

std::optional<std::uint64_t> LinuxTunnelEnvironment::addRoute(const Route& route, bool journalled) {
    std::optional<std::uint64_t> id;
    // The record is written before the route is added. If the service dies between the two, replay
    // finds no such route, and undoRecordedChange takes ESRCH or ENOENT as done.
    if (journalled) id = options_.journal->record(routeChange(route, currentBootId()));
    auto sequence = netlink_->nextSequence();
    int error = netlink_->request(netlink::addRoute(route, sequence), sequence);
    // With EEXIST the record is forgotten and none is returned. The caller then does not track the
    // route, and teardown leaves the route that was there before.
    if (error == EEXIST) {
        // An equal route is there already and is not ours to remove later.
        if (id) options_.journal->forget(*id);
        linuxTunnelEnvironmentLog.notice("The route " + route.describe() + " exists already");
        return std::nullopt;
    }
    if (error != 0) {
        if (id) options_.journal->forget(*id);
        systemFailed("The route " + route.describe() + " could not be added", error);
    }
    return id;
}

void LinuxTunnelEnvironment::removeJournalledRoute(std::uint64_t id, const Route& route) noexcept {
    try {
        // The undo goes through the same code as journal replay. The entry is forgotten only when
        // the undo succeeds; otherwise it stays for a later replay. Exceptions are logged because
        // this method is noexcept.
        if (undoRecordedChange(routeChange(route, currentBootId()), *netlink_, currentBootId(), std::nullopt))
            options_.journal->forget(id);
    } catch (const std::exception& error) {
        linuxTunnelEnvironmentLog.error(std::string("Removing a route failed: ") + error.what());
    }
}

// After a change of network the server is reached another way: the host route follows, so the
// engine's reconnect does not go out through a link that is gone.
void LinuxTunnelEnvironment::followServerPath() {
    // Called from the path monitor's handler on its own queue; the mutex orders it with
    // applySettings and teardown.
    std::lock_guard lock(mutex_);
    if (!tun_ || !server_ || !netlink_) return;
    try {
        // The TUN device's index is passed here, while build passes 0 because it looks before the
        // device exists.
        auto path = routeOutsideTunnel(netlink_->routes(server_->family), *server_, tun_->index());
        if (!path) return;  // no way out at all: keep the last one for when the link returns
        auto route = hostRouteFor(*server_, *path);
        if (serverRoute_ && serverRoute_->second == route) return;
        linuxTunnelEnvironmentLog.notice("The server is now reached through " + route.describe());
        // The old route is removed before the new one is added. If the new one already exists,
        // serverRoute_ stays empty and nothing is removed at teardown.
        if (serverRoute_) removeJournalledRoute(serverRoute_->first, serverRoute_->second);
        serverRoute_.reset();
        if (auto id = addRoute(route, true)) serverRoute_.emplace(*id, route);
    } catch (const std::exception& error) {
        linuxTunnelEnvironmentLog.error(std::string("Following the server's path failed: ") + error.what());
    }
}

void LinuxTunnelEnvironment::build(const PacketTunnelNetworkSettings& settings) {
    // The netlink socket is made on the first build and kept for later builds.
    if (!netlink_) netlink_ = std::make_unique<NetlinkSocket>();

    // Where the server was reached before the tunnel's routes exist.
    auto server = parseIPAddress(settings.tunnelRemoteAddress);
    if (!server) refuse("The tunnel settings name no valid server address.");
    // Both tables are read before the TUN device and any tunnel route exist. The server's path and
    // every excluded route are chosen from these snapshots, so they go the way the machine went
    // before the tunnel.
    auto outside4 = netlink_->routes(AF_INET);
    auto outside6 = netlink_->routes(AF_INET6);
    auto serverPath = routeOutsideTunnel(server->family == AF_INET ? outside4 : outside6, *server, 0);

    tun_ = TunDevice::open(options_.tunNameTemplate);
    const int index = tun_->index();
    const std::string& name = tun_->name();
    linuxTunnelEnvironmentLog.notice("Tunnel device " + name);

    auto sequence = netlink_->nextSequence();
    if (int error = netlink_->request(netlink::setLinkUp(index, settings.mtu, sequence), sequence))
        systemFailed("The tunnel device could not be brought up", error);

    // Without IPv6 on the device, the IPv6 settings are ignored whole: no addresses, no routes.
    const bool withIPv6 = settings.ipv6Settings && ipv6Enabled(name);
    if (settings.ipv6Settings && !withIPv6)
        linuxTunnelEnvironmentLog.notice("IPv6 is off on this machine; the tunnel carries IPv4 only");

    if (const auto& v4 = settings.ipv4Settings) {
        // The two lists are read in pairs by index, so their lengths must match.
        if (v4->addresses.size() != v4->subnetMasks.size())
            refuse("The tunnel's IPv4 addresses and masks differ in number.");
        for (std::size_t i = 0; i < v4->addresses.size(); ++i) {
            auto address = requireAddress(v4->addresses[i], AF_INET);
            auto prefix = prefixOfMask(v4->subnetMasks[i]);
            if (!prefix) refuse("The tunnel settings hold an invalid subnet mask.");
            sequence = netlink_->nextSequence();
            if (int error = netlink_->request(netlink::addAddress(index, address, *prefix, sequence), sequence))
                systemFailed("The tunnel address could not be set", error);
        }
    }
    if (withIPv6) {
        const auto& v6 = *settings.ipv6Settings;
        if (v6.addresses.size() != v6.networkPrefixLengths.size())
            refuse("The tunnel's IPv6 addresses and prefixes differ in number.");
        for (std::size_t i = 0; i < v6.addresses.size(); ++i) {
            auto address = requireAddress(v6.addresses[i], AF_INET6);
            int prefix = v6.networkPrefixLengths[i];
            if (prefix < 0 || prefix > 128) refuse("The tunnel settings hold an invalid IPv6 prefix.");
            sequence = netlink_->nextSequence();
            if (int error = netlink_->request(netlink::addAddress(index, address, prefix, sequence), sequence))
                systemFailed("The tunnel's IPv6 address could not be set", error);
        }
    }

    // The server stays reachable outside the tunnel, else the tunnel's own packets would loop.
    server_ = server;
    if (serverPath) {
        auto route = hostRouteFor(*server, *serverPath);
        if (auto id = addRoute(route, true)) serverRoute_.emplace(*id, route);
    } else {
        linuxTunnelEnvironmentLog.notice("No route leads to the server outside the tunnel");
    }

    // Sends an excluded network the way the snapshot table sends its first address. The host route
    // is widened to the excluded prefix and journalled, because it lies outside the TUN device.
    auto exclude = [&](int family, const Bytes& destination, int prefix, const std::vector<Route>& table) {
        IPAddress address{family, networkOf(destination, prefix)};
        auto path = routeOutsideTunnel(table, address, index);
        if (!path) return;  // nowhere to send it but the tunnel
        Route route = hostRouteFor(address, *path);
        route.prefixLength = prefix;
        if (auto id = addRoute(route, true)) journalledRoutes_.emplace_back(*id, route);
    };
    // Routes on the TUN device are not journalled; they disappear with the device. An EEXIST
    // result is ignored, and any other error throws.
    auto include = [&](int family, const Bytes& destination, int prefix) {
        for (const auto& [network, length] : tunnelDestinations(destination, prefix)) {
            Route route;
            route.family = family;
            route.destination = network;
            route.prefixLength = length;
            route.outputInterface = index;
            addRoute(route, false);  // goes with the device
        }
    };

    if (const auto& v4 = settings.ipv4Settings) {
        // One invalid mask or address anywhere stops the whole build, and applySettings removes
        // what was already added.
        for (const auto& r : boundedRoutes(v4->excludedRoutes, "excluded IPv4 routes")) {
            auto prefix = prefixOfMask(r.destinationSubnetMask);
            if (!prefix) refuse("The tunnel settings hold an invalid subnet mask.");
            exclude(AF_INET, requireAddress(r.destinationAddress, AF_INET).bytes, *prefix, outside4);
        }
        for (const auto& r : boundedRoutes(v4->includedRoutes, "IPv4 routes")) {
            auto prefix = prefixOfMask(r.destinationSubnetMask);
            if (!prefix) refuse("The tunnel settings hold an invalid subnet mask.");
            include(AF_INET, requireAddress(r.destinationAddress, AF_INET).bytes, *prefix);
        }
    }
    if (withIPv6) {
        for (const auto& r : boundedRoutes(settings.ipv6Settings->excludedRoutes, "excluded IPv6 routes")) {
            if (r.destinationNetworkPrefixLength < 0 || r.destinationNetworkPrefixLength > 128)
                refuse("The tunnel settings hold an invalid IPv6 prefix.");
            exclude(AF_INET6, requireAddress(r.destinationAddress, AF_INET6).bytes, r.destinationNetworkPrefixLength,
                    outside6);
        }
        for (const auto& r : boundedRoutes(settings.ipv6Settings->includedRoutes, "IPv6 routes")) {
            if (r.destinationNetworkPrefixLength < 0 || r.destinationNetworkPrefixLength > 128)
                refuse("The tunnel settings hold an invalid IPv6 prefix.");
            include(AF_INET6, requireAddress(r.destinationAddress, AF_INET6).bytes, r.destinationNetworkPrefixLength);
        }
    }

    // DNS is set only when servers are given and a configurator factory exists; missing match
    // domains become an empty list.
    if (settings.dnsSettings && !settings.dnsSettings->servers.empty() && options_.dns) {
        DnsRequest request;
        request.interfaceName = name;
        request.interfaceIndex = index;
        request.servers = settings.dnsSettings->servers;
        request.matchDomains = settings.dnsSettings->matchDomains.value_or(std::vector<std::string>{});
        dns_ = options_.dns();
        dns_->apply(request);
    }

    // Packets flow only after routes and DNS are in place.
    flow_->attach(tun_->descriptor(), TunPacketFlow::Framing::virtioHeader);

    if (options_.pathMonitors) {
        pathMonitor_ = options_.pathMonitors();
        // A weak pointer keeps the handler from holding the environment alive. weak_from_this is
        // empty unless a shared_ptr owns the object, and then the handler does nothing.
        std::weak_ptr<LinuxTunnelEnvironment> weak = weak_from_this();
        pathMonitor_->setUpdateHandler([weak](const NetworkPath&) {
            if (auto self = weak.lock()) self->followServerPath();
        });
        pathMonitor_->start(SerialQueue::make("vpn.tun.path"));
    }
}

// Undoes build in roughly reverse order. The monitor is cancelled first, so followServerPath
// cannot add a route during teardown. DNS is reverted, the excluded routes are removed newest
// first, and then the server route. The device is closed last and takes its own routes with it.
void LinuxTunnelEnvironment::removeAll() noexcept {
    if (pathMonitor_) {
        pathMonitor_->cancel();
        pathMonitor_.reset();
    }
    if (dns_) {
        dns_->revert();
        dns_.reset();
    }
    for (auto it = journalledRoutes_.rbegin(); it != journalledRoutes_.rend(); ++it)
        removeJournalledRoute(it->first, it->second);
    journalledRoutes_.clear();
    if (serverRoute_) removeJournalledRoute(serverRoute_->first, serverRoute_->second);
    serverRoute_.reset();
    server_.reset();
    // The flow stops using the descriptor before the device is closed.
    flow_->detach();
    tun_.reset();
}

}  // namespace kelvo::tunnel::linuxnet
