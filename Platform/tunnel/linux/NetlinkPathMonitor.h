// The machine's network path from rtnetlink: satisfied while a default route (IPv4 or IPv6) of
// the main table leads through an interface that is up and is not one of the service's TUN
// devices. Interfaces with /sys/class/net/NAME/wireless are Wi-Fi, WWAN devices cellular, other
// Ethernet-type interfaces (veth included) wired Ethernet. A path is delivered at start and then
// at every change the kernel announces that alters it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/tunnel/PathMonitor.h"
#include "Platform/tunnel/ReadSource.h"
#include "Platform/tunnel/linux/NetlinkMessage.h"

namespace kelvo::tunnel::linuxnet {

// The kind of an interface; the real one reads sysfs.
using InterfaceClassifier = std::function<InterfaceType(const Link& link)>;
InterfaceType classifyInterface(const Link& link);

// The path the links and routes make (the order of available interfaces follows the routes'
// metrics, best first; the path uses the type of the best one).
NetworkPath pathFrom(const std::vector<Link>& links, const std::vector<Route>& routes,
                     const InterfaceClassifier& classify = classifyInterface);

class NetlinkPathMonitor final : public PathMonitor, public std::enable_shared_from_this<NetlinkPathMonitor> {
public:
    // everyChange: deliver the path after every change of links or routes the kernel announces,
    // also when the path stays the same (for users that look at more than the path).
    static std::shared_ptr<NetlinkPathMonitor> make(bool everyChange = false);
    ~NetlinkPathMonitor() override;

    void setUpdateHandler(UpdateHandler handler) override;
    void start(std::shared_ptr<SerialQueue> queue) override;
    void cancel() override;

private:
    explicit NetlinkPathMonitor(bool everyChange) : everyChange_(everyChange) {}
    void refresh();  // on the queue

    std::mutex mutex_;
    UpdateHandler handler_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<ReadSource> source_;
    int events_ = -1;
    bool cancelled_ = false;
    bool delivered_ = false;
    bool everyChange_ = false;
    NetworkPath last_;
};

PathMonitorFactory netlinkPathMonitors();
// Monitors that deliver after every announced change of links or routes.
PathMonitorFactory netlinkRouteChanges();

}  // namespace kelvo::tunnel::linuxnet
