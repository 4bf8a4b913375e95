/*
 * Runs at most one tunnel at a time, held in active_, and keeps each configuration's last error.
 * Requests naming a configuration check the caller against its owner; root may use any. start
 * builds an Active record with a new generation, attaches a host to the provider and asks the
 * provider to start. Provider callbacks are not acted on directly: they are posted to
 * options_.queue tagged with that generation, and dropped if that tunnel is gone. Every stop runs
 * through beginStop and ends in finish, which clears active_ and runs the waiters in stopWaiters_.
 */
#include "Platform/tunnel/service/TunnelController.h"

#include "Platform/core/Log.h"

namespace kelvo::tunnel {

namespace {

using service::ErrorCode;
using service::ServiceError;

const log::Logger tunnelControllerLog("org.brindlevpn.BrindleVPN.tunnel", "Service");

// refuse always throws, so the switch cases in save need no break.
[[noreturn]] void refuse(ErrorCode code, std::string message) {
    throw ServiceFailure(ServiceError::of(code, std::move(message)));
}

}  // namespace

// The callbacks made in start and beginStop use weak_from_this, which needs the controller to be
// owned by a shared_ptr; make creates it that way.
std::shared_ptr<TunnelController> TunnelController::make(Options options) {
    return std::shared_ptr<TunnelController>(new TunnelController(std::move(options)));
}

TunnelController::TunnelController(Options options) : options_(std::move(options)) {}

void TunnelController::setStatusObserver(StatusObserver observer) {
    observer_ = std::move(observer);
}

std::vector<TunnelConfiguration> TunnelController::loadAll(uid_t caller) const {
    return options_.store->ownedBy(caller);
}

// The active record is asked first, so a running tunnel's owner is still known after its
// configuration has left the store. Status and the owner's checks keep working while that tunnel
// shuts down.
std::optional<uid_t> TunnelController::ownerOf(const std::string& configurationId) const {
    if (active_ && active_->configurationId == configurationId) return active_->owner;
    return options_.store->ownerOf(configurationId);
}

// An unknown id gives false just like someone else's id. Callers answer both with notFound, so a
// caller cannot tell a foreign id from an absent one.
bool TunnelController::mayUse(const std::string& configurationId, uid_t caller) const {
    if (caller == 0) return true;
    auto owner = ownerOf(configurationId);
    return owner && *owner == caller;
}

// An empty id is a new configuration, so there is no owner to check. An out_of_range from the
// store gets the same notFound answer as a foreign id.
TunnelConfiguration TunnelController::save(TunnelConfiguration configuration, uid_t caller) {
    if (!configuration.id.empty() && !mayUse(configuration.id, caller))
        refuse(ErrorCode::notFound, "No tunnel configuration has that id.");
    try {
        return options_.store->save(std::move(configuration), caller);
    } catch (const std::out_of_range&) {
        refuse(ErrorCode::notFound, "No tunnel configuration has that id.");
    } catch (const StoreLimitExceeded& error) {
        // configurationBytes maps to invalidParameters because the one configuration is too large
        // by itself. Every other limit is about how many or how much is already stored.
        switch (error.limit()) {
            case StoreLimitExceeded::Limit::configurations:
                refuse(ErrorCode::tooManyConfigurations, "The service keeps no more tunnel configurations.");
            case StoreLimitExceeded::Limit::configurationBytes:
                refuse(ErrorCode::invalidParameters, "The tunnel configuration is too large.");
            case StoreLimitExceeded::Limit::storeBytes:
                refuse(ErrorCode::tooManyConfigurations,
                       "The service has no room for more tunnel configurations. Remove one first.");
            case StoreLimitExceeded::Limit::machineConfigurations:
                refuse(ErrorCode::tooManyConfigurations,
                       "The service keeps no more tunnel configurations on this machine.");
            case StoreLimitExceeded::Limit::machineBytes:
                refuse(ErrorCode::tooManyConfigurations,
                       "The service has no room for more tunnel configurations on this machine.");
        }
        // Reached only for a Limit value that no case names; the original exception is rethrown.
        throw;
    } catch (const std::system_error& error) {
        tunnelControllerLog.error(std::string("Saving a tunnel configuration failed: ") + error.what());
        refuse(ErrorCode::storageFailed, "The tunnel configuration could not be saved.");
    }
}

// The store lookup comes first so an unknown id and a foreign one fail alike. If the store fails,
// the tunnel keeps running and the last error is kept.
void TunnelController::remove(const std::string& configurationId, uid_t caller) {
    if (!options_.store->find(configurationId) || !mayUse(configurationId, caller))
        refuse(ErrorCode::notFound, "No tunnel configuration has that id.");
    try {
        options_.store->remove(configurationId);
    } catch (const std::system_error& error) {
        tunnelControllerLog.error(std::string("Removing a tunnel configuration failed: ") + error.what());
        refuse(ErrorCode::storageFailed, "The tunnel configuration could not be removed.");
    }
    lastErrors_.erase(configurationId);
    if (active_ && active_->configurationId == configurationId && !active_->stopping)
        beginStop(StopReason::configurationRemoved);
}

// There is no caller check here. Any running tunnel is stopped, whoever owns it.
void TunnelController::removeAll() {
    try {
        options_.store->removeAll();
    } catch (const std::system_error& error) {
        tunnelControllerLog.error(std::string("Removing the tunnel configurations failed: ") + error.what());
        refuse(ErrorCode::storageFailed, "The tunnel configurations could not be removed.");
    }
    lastErrors_.clear();
    if (active_ && !active_->stopping) beginStop(StopReason::configurationRemoved);
}

// A second start of the same configuration while it is up or coming up returns without error. A
// stopping tunnel, or another configuration's, is refused as busy. The environment and provider
// are made before active_ is set, so a failure there leaves no active record behind.
void TunnelController::start(const std::string& configurationId, std::optional<StartOptions> options, uid_t caller) {
    auto configuration = options_.store->find(configurationId);
    auto owner = options_.store->ownerOf(configurationId);
    if (!configuration || !owner || !mayUse(configurationId, caller))
        refuse(ErrorCode::notFound, "No tunnel configuration has that id.");
    if (active_) {
        if (active_->configurationId == configurationId && !active_->stopping) return;  // already up or coming up
        refuse(ErrorCode::busy, "Another tunnel is running or still stopping.");
    }
    if (!configuration->isEnabled) refuse(ErrorCode::configurationDisabled, "The tunnel configuration is disabled.");
    if (!configuration->protocolConfiguration ||
        configuration->protocolConfiguration->providerBundleIdentifier != options_.providerIdentifier)
        refuse(ErrorCode::providerNotFound, "This service does not host that tunnel provider.");

    lastErrors_.erase(configurationId);
    Active active;
    active.configurationId = configurationId;
    active.owner = *owner;
    active.generation = ++generation_;
    active.protocol = configuration->protocolConfiguration;
    try {
        active.environment = options_.environments();
        active.provider = options_.providers(active.owner);
    } catch (const std::exception& error) {
        tunnelControllerLog.error(std::string("The tunnel could not be prepared: ") + error.what());
        refuse(ErrorCode::startFailed, "The tunnel could not be prepared.");
    }
    active_ = std::move(active);
    // setStatus does nothing without active_, so the record must be in place first.
    setStatus(VPNStatus::connecting);

    const auto generation = active_->generation;
    PlatformPacketTunnelProvider::Host host;
    host.environment = active_->environment;
    host.protocolConfiguration = active_->protocol;
    // The host is held by the provider, which active_ holds, so the callbacks keep only a weak
    // pointer; a strong one would form a cycle keeping the controller alive.
    host.reassertingChanged = [weak = weak_from_this(), generation](bool reasserting) {
        if (auto self = weak.lock())
            self->post(generation, [reasserting](TunnelController& c) { c.reassertingChanged(reasserting); });
    };
    host.cancelled = [weak = weak_from_this(), generation](std::optional<TunnelError> error) {
        if (auto self = weak.lock())
            self->post(generation, [error = std::move(error)](TunnelController& c) { c.cancelled(error); });
    };
    active_->provider->attach(std::move(host));
    tunnelControllerLog.notice("Starting the tunnel of configuration " + configurationId);
    auto provider = active_->provider;
    auto completion = [weak = weak_from_this(), generation](std::optional<TunnelError> error) {
        if (auto self = weak.lock())
            self->post(generation, [error = std::move(error)](TunnelController& c) { c.startCompleted(error); });
    };
    // A startTunnel that throws is turned into a failed completion, so it takes the same path as
    // an error the provider reports: posted, then handled by startCompleted.
    try {
        provider->startTunnel(std::move(options), completion);
    } catch (const std::exception& error) {
        completion(TunnelError(service::errorDomain, static_cast<long>(ErrorCode::startFailed), error.what()));
    }
}

// A foreign configuration is ignored silently, as for a tunnel that is down, so the caller learns
// nothing about it.
void TunnelController::stop(const std::string& configurationId, uid_t caller) {
    if (!active_ || active_->configurationId != configurationId || active_->stopping) return;
    if (!mayUse(configurationId, caller)) return;  // as for a tunnel that is down
    beginStop(StopReason::userInitiated);
}

// Foreign or unknown ids give invalid. The running configuration gives its own status. A stored
// configuration that is not running gives disconnected.
VPNStatus TunnelController::status(const std::string& configurationId, uid_t caller) const {
    if (!mayUse(configurationId, caller)) return VPNStatus::invalid;
    if (active_ && active_->configurationId == configurationId) return active_->status;
    return options_.store->find(configurationId) ? VPNStatus::disconnected : VPNStatus::invalid;
}

std::optional<ServiceError> TunnelController::lastError(const std::string& configurationId, uid_t caller) const {
    if (!mayUse(configurationId, caller)) return std::nullopt;
    auto found = lastErrors_.find(configurationId);
    if (found == lastErrors_.end()) return std::nullopt;
    return found->second;
}

// done runs at once when there is nothing to pause. With disconnectOnSleep the tunnel is stopped
// and done waits for finish. Otherwise the provider runs done after pausing.
void TunnelController::sleep(std::function<void()> done) {
    if (!active_ || active_->stopping || active_->starting) {
        done();
        return;
    }
    if (active_->protocol && active_->protocol->disconnectOnSleep) {
        beginStop(StopReason::sleep);
        stopWaiters_.push_back(std::move(done));
        return;
    }
    tunnelControllerLog.notice("The machine goes to sleep; pausing the tunnel");
    active_->provider->sleep(std::move(done));
}

void TunnelController::wake() {
    if (!active_ || active_->stopping || active_->starting) return;
    tunnelControllerLog.notice("The machine woke up; resuming the tunnel");
    active_->provider->wake();
}

// done is queued even when a stop is already under way, so it runs when that stop finishes.
void TunnelController::shutdown(std::function<void()> done) {
    if (!active_) {
        done();
        return;
    }
    stopWaiters_.push_back(std::move(done));
    if (!active_->stopping) beginStop(StopReason::none);
}

// Nothing is reported when no tunnel is active or the status is unchanged, so the observer sees
// each change once, with the configuration id.
void TunnelController::setStatus(VPNStatus status) {
    if (!active_ || active_->status == status) return;
    active_->status = status;
    tunnelControllerLog.info("Tunnel status " + std::to_string(static_cast<int>(status)));
    if (observer_) observer_(active_->configurationId, status);
}

// The generation is checked again when the work runs. For example, a cancel from generation 3 that
// arrives after generation 4 has started is dropped.
void TunnelController::post(std::uint64_t generation, std::function<void(TunnelController&)> work) {
    options_.queue->async([weak = weak_from_this(), generation, work = std::move(work)] {
        auto self = weak.lock();
        if (!self || !self->active_ || self->active_->generation != generation) return;
        work(*self);
    });
}

// A completion that arrives after a stop has begun is ignored, because that stop already ends in
// finish. On error a settings failure from the provider replaces the reported error. finish is
// called directly, without stopTunnel, since the tunnel never came up.
void TunnelController::startCompleted(std::optional<TunnelError> error) {
    if (!active_->starting || active_->stopping) return;
    active_->starting = false;
    if (error) {
        if (auto cause = active_->provider->settingsFailure()) error = cause;
        tunnelControllerLog.error(std::string("The tunnel did not start: ") + error->what());
        lastErrors_[active_->configurationId] = ServiceError::of(*error);
        setStatus(VPNStatus::disconnecting);
        finish();
        return;
    }
    setStatus(active_->reasserting ? VPNStatus::reasserting : VPNStatus::connected);
}

// The flag is recorded even while starting, so startCompleted can report reasserting instead of
// connected.
void TunnelController::reassertingChanged(bool reasserting) {
    active_->reasserting = reasserting;
    if (active_->stopping || active_->starting) return;
    setStatus(reasserting ? VPNStatus::reasserting : VPNStatus::connected);
}

// A cancel during a stop is ignored. A cancel without an error stops the tunnel but records no
// last error; start has already erased the previous one.
void TunnelController::cancelled(std::optional<TunnelError> error) {
    if (active_->stopping) return;
    if (auto cause = active_->provider->settingsFailure()) error = cause;
    tunnelControllerLog.error(std::string("The provider cancelled the tunnel: ") +
                              (error ? error->what() : "no reason given"));
    if (error) lastErrors_[active_->configurationId] = ServiceError::of(*error);
    beginStop(StopReason::providerFailed);
}

// stopping is set before stopTunnel, so stop, remove and shutdown calls made meanwhile do not
// begin a second stop. A throwing stopTunnel still reaches finish through done.
void TunnelController::beginStop(StopReason reason) {
    active_->stopping = true;
    setStatus(VPNStatus::disconnecting);
    const auto generation = active_->generation;
    auto provider = active_->provider;
    auto done = [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->post(generation, [](TunnelController& c) { c.finish(); });
    };
    try {
        provider->stopTunnel(reason, done);
    } catch (const std::exception& error) {
        tunnelControllerLog.error(std::string("The provider failed to stop: ") + error.what());
        done();
    }
}

// Disconnected is set while active_ still exists, because setStatus needs it. The waiters are
// moved out before they run, so a waiter that calls sleep or shutdown again sees an empty list and
// no tunnel.
void TunnelController::finish() {
    active_->environment->teardown();
    active_->provider->detach();
    setStatus(VPNStatus::disconnected);
    tunnelControllerLog.notice("The tunnel is down");
    active_.reset();
    auto waiters = std::move(stopWaiters_);
    // A moved-from vector is only valid with unspecified contents, so it is cleared to be sure it
    // is empty.
    stopWaiters_.clear();
    for (auto& waiter : waiters) waiter();
}

}  // namespace kelvo::tunnel
