// The provider's settings on a Linux machine: a TUN device with the tunnel's addresses and MTU,
// its included routes (a default route becomes two halves, so the machine's own default route
// stays and comes back by itself), excluded routes and the host route to the VPN server through
// the path the server was reached on before, and the tunnel's DNS. Routes outside the TUN device
// and DNS changes outside systemd-resolved are journalled.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/tunnel/PathMonitor.h"
#include "Platform/tunnel/linux/ChangeJournal.h"
#include "Platform/tunnel/linux/DnsConfigurator.h"
#include "Platform/tunnel/linux/NetlinkSocket.h"
#include "Platform/tunnel/linux/TunDevice.h"
#include "Platform/tunnel/linux/TunPacketFlow.h"
#include "Platform/tunnel/service/ProviderEnvironment.h"

namespace kelvo::tunnel::linuxnet {

// The TUN devices of the service are named with this prefix.
inline constexpr const char* tunNamePrefix = "tunbvpn";

class LinuxTunnelEnvironment final : public ProviderEnvironment,
                                     public std::enable_shared_from_this<LinuxTunnelEnvironment> {
public:
    struct Options {
        std::shared_ptr<ChangeJournal> journal;
        DnsConfiguratorFactory dns;
        // Network changes, after which the host route to the server follows the new path; none:
        // the route stays as first set.
        PathMonitorFactory pathMonitors;
        std::string tunNameTemplate = std::string(tunNamePrefix) + "%d";
    };

    explicit LinuxTunnelEnvironment(Options options);
    ~LinuxTunnelEnvironment() override;

    void applySettings(const std::optional<PacketTunnelNetworkSettings>& settings) override;
    std::shared_ptr<PacketTunnelFlow> packetFlow() override { return flow_; }
    void teardown() noexcept override;

    // The TUN device's name while settings are applied; for logs and tests.
    std::optional<std::string> interfaceName() const;

private:
    void build(const PacketTunnelNetworkSettings& settings);
    void removeAll() noexcept;
    // Returns the journal id of a journalled route the service added (none: it existed already).
    std::optional<std::uint64_t> addRoute(const Route& route, bool journalled);
    void removeJournalledRoute(std::uint64_t id, const Route& route) noexcept;
    void followServerPath();

    Options options_;
    std::shared_ptr<TunPacketFlow> flow_;
    mutable std::mutex mutex_;
    std::unique_ptr<NetlinkSocket> netlink_;
    std::unique_ptr<TunDevice> tun_;
    std::unique_ptr<DnsConfigurator> dns_;
    std::vector<std::pair<std::uint64_t, Route>> journalledRoutes_;
    std::optional<IPAddress> server_;
    std::optional<std::pair<std::uint64_t, Route>> serverRoute_;
    std::shared_ptr<PathMonitor> pathMonitor_;
};

// Journal records of a route the service added, and their undo (used at replay).
nlohmann::ordered_json routeChange(const Route& route, const std::string& bootId);
// Undoes one journalled change of any kind the service records; false to keep it. What undoes it
// follows from the entry's kind: a resolvconf record is removed with `resolvconfProgram` (the
// machine's own, as the service found it; none when the machine has none), whatever program
// the entry may name.
bool undoRecordedChange(const nlohmann::ordered_json& change, NetlinkSocket& netlink, const std::string& bootId,
                        const std::optional<std::filesystem::path>& resolvconfProgram);

}  // namespace kelvo::tunnel::linuxnet
