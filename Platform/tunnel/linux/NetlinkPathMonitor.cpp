/*
 * Turns the kernel's links and routes into a NetworkPath and hands it to an update handler. start
 * opens a non-blocking rtnetlink socket subscribed to link and IPv4/IPv6 route notifications and
 * gives it to a ReadSource on the caller's serial queue. Each wake-up drains that socket and calls
 * refresh, and one refresh is queued at start in any case. refresh dumps routes and links over a
 * separate NetlinkSocket, builds the path with pathFrom, and decides under the mutex whether to
 * deliver it. cancel sets a flag that stops every later delivery.
 */
#include "Platform/tunnel/linux/NetlinkPathMonitor.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Platform/core/Log.h"
#include "Platform/tunnel/linux/LinuxTunnelEnvironment.h"
#include "Platform/tunnel/linux/NetlinkSocket.h"

namespace kelvo::tunnel::linuxnet {

namespace {

const log::Logger netlinkPathMonitorLog("org.brindlevpn.BrindleVPN.tunnel", "Path");

// A uevent file that is missing or unreadable leaves the stream failed, so the loop never runs and
// the result is false.
bool isWwan(const std::string& name) {
    std::ifstream uevent("/sys/class/net/" + name + "/uevent");
    std::string line;
    while (std::getline(uevent, line))
        if (line == "DEVTYPE=wwan") return true;
    return false;
}

}  // namespace

// The checks run in order, so an Ethernet-type link with a wireless folder or a wwan DEVTYPE is
// classed as Wi-Fi or cellular, never as wired.
InterfaceType classifyInterface(const Link& link) {
    if (link.type == ARPHRD_LOOPBACK) return InterfaceType::loopback;
    std::error_code ignored;
    // The error_code overload keeps exists from throwing; a sysfs error counts as no wireless
    // folder.
    if (std::filesystem::exists("/sys/class/net/" + link.name + "/wireless", ignored)) return InterfaceType::wifi;
    if (isWwan(link.name)) return InterfaceType::cellular;
    if (link.type == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

NetworkPath pathFrom(const std::vector<Link>& links, const std::vector<Route>& routes,
                     const InterfaceClassifier& classify) {
    // Only main-table unicast default routes (prefix length 0) that name an output interface
    // count; a route without one (outputInterface 0) is skipped.
    std::vector<const Route*> defaults;
    for (const auto& route : routes)
        if (route.prefixLength == 0 && route.table == mainTable && route.type == RTN_UNICAST && route.outputInterface)
            defaults.push_back(&route);
    // A missing priority sorts as 0, and equal metrics keep dump order. Example: priorities 600,
    // none, 100 give the order none, 100, 600.
    std::stable_sort(defaults.begin(), defaults.end(),
                     [](const Route* a, const Route* b) { return a->priority.value_or(0) < b->priority.value_or(0); });

    NetworkPath path;
    for (const auto* route : defaults) {
        auto link =
            std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.index == route->outputInterface; });
        if (link == links.end() || !(link->flags & IFF_UP)) continue;
        if (link->name.starts_with(tunNamePrefix)) continue;
        // A link with both an IPv4 and an IPv6 default route is listed once, at its best-metric
        // position.
        if (std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                        [&](const NetworkInterface& i) { return i.index == static_cast<unsigned>(link->index); }))
            continue;
        path.availableInterfaces.push_back({link->name, static_cast<unsigned>(link->index), classify(*link)});
    }
    if (!path.availableInterfaces.empty()) {
        path.status = PathStatus::satisfied;
        // Only the best interface's type is recorded as used.
        path.usedInterfaceTypes.push_back(path.availableInterfaces.front().type);
    }
    return path;
}

// The constructor is private, so make_shared cannot reach it; shared ownership is needed for
// weak_from_this in start.
std::shared_ptr<NetlinkPathMonitor> NetlinkPathMonitor::make(bool everyChange) {
    return std::shared_ptr<NetlinkPathMonitor>(new NetlinkPathMonitor(everyChange));
}

NetlinkPathMonitor::~NetlinkPathMonitor() {
    // Once a source exists, its cancel handler closes the socket, so it is not closed here as
    // well.
    if (source_)
        source_->cancel();
    else if (events_ >= 0)
        ::close(events_);
}

void NetlinkPathMonitor::setUpdateHandler(UpdateHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void NetlinkPathMonitor::start(std::shared_ptr<SerialQueue> queue) {
    std::lock_guard lock(mutex_);
    // Runs once: a second start, or a start after cancel, does nothing.
    if (queue_ || cancelled_) return;
    queue_ = std::move(queue);
    events_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (events_ >= 0) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        // On a failed bind the socket is dropped and the path is only read by the one refresh
        // queued below.
        if (::bind(events_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(events_);
            events_ = -1;
        }
    }
    if (events_ < 0) {
        netlinkPathMonitorLog.error("Cannot follow the network's changes; the path is read once");
    } else {
        source_ = ReadSource::make(queue_, events_);
        // If no source is made, events_ stays open until the destructor closes it.
        if (source_) {
            std::weak_ptr<NetlinkPathMonitor> weak = weak_from_this();
            int fd = events_;
            // The handler captures the fd and a weak pointer, not this. The socket is
            // non-blocking, so recv returns -1 once it is empty and the loop ends. The content is
            // discarded; it only signals that something changed.
            source_->setEventHandler([weak, fd] {
                // Drain every notification, then look at the whole picture once.
                Bytes buffer(32 * 1024);
                while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
                }
                if (auto self = weak.lock()) self->refresh();
            });
            source_->setCancelHandler([fd] { ::close(fd); });
            source_->resume();
        }
    }
    // Queued even when notifications failed, so the first path is always read.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->refresh();
    });
}

void NetlinkPathMonitor::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (source_) source_->cancel();
}

void NetlinkPathMonitor::refresh() {
    UpdateHandler handler;
    NetworkPath path;
    try {
        // A fresh blocking socket per refresh keeps dump replies apart from the notification
        // socket.
        NetlinkSocket netlink;
        auto routes = netlink.routes(AF_INET);
        auto routes6 = netlink.routes(AF_INET6);
        // IPv6 routes come after IPv4 ones, so on equal metrics an IPv4 route ranks first.
        routes.insert(routes.end(), routes6.begin(), routes6.end());
        path = pathFrom(netlink.links(), routes);
    } catch (const std::exception& error) {
        netlinkPathMonitorLog.error(std::string("Reading the network path failed: ") + error.what());
        // On failure nothing is delivered and last_ is left unchanged.
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The first path is always delivered. After that, an unchanged path is dropped unless
        // everyChange_ is set.
        if (cancelled_ || (delivered_ && path == last_ && !everyChange_)) return;
        delivered_ = true;
        last_ = path;
        // The handler is copied so it runs outside the lock; it may call setUpdateHandler or
        // cancel without deadlocking.
        handler = handler_;
    }
    if (handler) handler(path);
}

PathMonitorFactory netlinkPathMonitors() {
    return [] { return NetlinkPathMonitor::make(); };
}

PathMonitorFactory netlinkRouteChanges() {
    return [] { return NetlinkPathMonitor::make(true); };
}

}  // namespace kelvo::tunnel::linuxnet
