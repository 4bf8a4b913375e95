// The VPN layer of the tunnel service: keeps the tunnel configurations, starts and stops the one
// tunnel that runs at a time, follows its status (the platform's numbers 0-5) and remembers the
// error that ended each configuration's last run. Every member runs on the service's queue.
//
// Each configuration belongs to the user that saved it. A caller other than root lists, saves
// over, removes, starts, stops and reads the status and last error of its own configurations
// only: another user's id is treated as unknown. Root reaches every configuration by its id, but
// lists only its own (and those of a store written before configurations had owners), so that a
// list is always one user's share of the store.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/tunnel/SerialQueue.h"
#include "Platform/tunnel/service/ConfigurationStore.h"
#include "Platform/tunnel/service/PlatformPacketTunnelProvider.h"
#include "Platform/tunnel/service/ServiceProtocol.h"

namespace kelvo::tunnel {

// A refused operation, answered on the socket with its error.
class ServiceFailure : public std::runtime_error {
public:
    explicit ServiceFailure(service::ServiceError error)
        : std::runtime_error(error.message), error_(std::move(error)) {}
    const service::ServiceError& error() const { return error_; }

private:
    service::ServiceError error_;
};

class TunnelController : public std::enable_shared_from_this<TunnelController> {
public:
    // Makes the provider of a tunnel of the configuration's owner.
    using ProviderFactory = std::function<std::shared_ptr<PlatformPacketTunnelProvider>(uid_t owner)>;
    using StatusObserver = std::function<void(const std::string& configurationId, VPNStatus status)>;

    struct Options {
        std::shared_ptr<SerialQueue> queue;
        std::shared_ptr<ConfigurationStore> store;
        ProviderFactory providers;
        ProviderEnvironmentFactory environments;
        // The provider this service hosts; configurations naming another cannot start.
        std::string providerIdentifier;
    };

    static std::shared_ptr<TunnelController> make(Options options);

    void setStatusObserver(StatusObserver observer);

    // `caller` is the uid of the peer asking; root (0) is the machine itself.
    std::vector<TunnelConfiguration> loadAll(uid_t caller = 0) const;
    // A configuration without id is the caller's new one. Throws ServiceFailure.
    TunnelConfiguration save(TunnelConfiguration configuration, uid_t caller = 0);
    // Stops the configuration's tunnel first when it runs. Throws ServiceFailure.
    void remove(const std::string& configurationId, uid_t caller = 0);
    // Removes every configuration, stopping a running tunnel first. Throws ServiceFailure.
    void removeAll();
    // Returns once the start is under way; the status reports how it ends. Throws ServiceFailure.
    void start(const std::string& configurationId, std::optional<StartOptions> options, uid_t caller = 0);
    // Returns at once; the status reports the stop. Nothing happens for a tunnel that is down.
    void stop(const std::string& configurationId, uid_t caller = 0);
    // invalid for an unknown configuration, disconnected for one that does not run.
    VPNStatus status(const std::string& configurationId, uid_t caller = 0) const;
    std::optional<service::ServiceError> lastError(const std::string& configurationId, uid_t caller = 0) const;
    // Who the configuration (stored, or still running after its removal) belongs to.
    std::optional<uid_t> ownerOf(const std::string& configurationId) const;

    // The machine is about to sleep: done runs once the provider has paused (at once when no
    // tunnel runs). wake() follows when it is up again.
    void sleep(std::function<void()> done);
    void wake();
    // Stops a running tunnel for good; done runs once everything is undone.
    void shutdown(std::function<void()> done);

private:
    struct Active {
        std::string configurationId;
        uid_t owner = 0;
        std::uint64_t generation = 0;
        std::shared_ptr<PlatformPacketTunnelProvider> provider;
        std::shared_ptr<ProviderEnvironment> environment;
        std::optional<TunnelProviderProtocol> protocol;
        VPNStatus status = VPNStatus::disconnected;
        bool starting = true;
        bool stopping = false;
        bool reasserting = false;
    };

    explicit TunnelController(Options options);
    // Root, or the configuration's owner.
    bool mayUse(const std::string& configurationId, uid_t caller) const;
    void setStatus(VPNStatus status);
    void post(std::uint64_t generation, std::function<void(TunnelController&)> work);
    void startCompleted(std::optional<TunnelError> error);
    void reassertingChanged(bool reasserting);
    void cancelled(std::optional<TunnelError> error);
    void beginStop(StopReason reason);
    void finish();

    Options options_;
    StatusObserver observer_;
    std::optional<Active> active_;
    std::uint64_t generation_ = 0;
    std::map<std::string, service::ServiceError> lastErrors_;
    std::vector<std::function<void()>> stopWaiters_;
};

}  // namespace kelvo::tunnel
