// A tunnel configuration as the tunnel service keeps it, with the calls that load, save and start
// it: the application's view of one entry in the service's VPN preferences. The connection
// status is the one the service last pushed for this configuration. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "Platform/app/CancellationToken.h"
#include "Platform/app/TunnelServiceConnection.h"

namespace kelvo {

struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    bool disconnectOnSleep = false;
    bool includeAllNetworks = false;
    bool enforceRoutes = false;
    bool excludeLocalNetworks = false;
    // An object of strings, numbers and booleans, as the service keeps it.
    std::optional<nlohmann::ordered_json> providerConfiguration;

    friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};

class TunnelProviderManager : public std::enable_shared_from_this<TunnelProviderManager> {
public:
    // A new, unsaved configuration on this connection.
    explicit TunnelProviderManager(std::shared_ptr<TunnelServiceConnection> connection);

    // Every configuration the service keeps, in the order they were first saved. Throws
    // TunnelServiceError or JSON errors of an unreadable reply.
    static QCoro::Task<std::vector<std::shared_ptr<TunnelProviderManager>>> loadAllFromPreferences(
        std::shared_ptr<TunnelServiceConnection> connection, CancellationToken token = {});

    // Stores this configuration (a new one gets its id) and takes the stored form back.
    QCoro::Task<> saveToPreferences(CancellationToken token = {});
    // Reads this configuration back from the service (and its status).
    QCoro::Task<> loadFromPreferences(CancellationToken token = {});

    // The status numbers 0-5: invalid, disconnected, connecting, connected, reasserting,
    // disconnecting. An unsaved configuration is invalid.
    int connectionStatus() const;
    // Asks the service to start the tunnel; returns once the start is under way.
    QCoro::Task<> startVPNTunnel(std::optional<nlohmann::ordered_json> options, CancellationToken token = {});
    // Asks the service to stop the tunnel and does not wait for the answer.
    void stopVPNTunnel();

    const std::optional<std::string>& id() const { return id_; }
    std::string localizedDescription;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    std::optional<TunnelProviderProtocol> protocolConfiguration;

    nlohmann::ordered_json toJson() const;
    // Throws json::JsonError (through the strict readers) for a record that is not a configuration.
    void assign(const nlohmann::ordered_json& record);
    const std::shared_ptr<TunnelServiceConnection>& connection() const { return connection_; }

private:
    std::shared_ptr<TunnelServiceConnection> connection_;
    std::optional<std::string> id_;
};

}  // namespace kelvo
