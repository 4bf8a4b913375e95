/*
 * Runs one client-core session through CRKClient and pairs it with transport recovery.
 * Path-monitor updates and engine diagnostic texts feed a TunnelRecoveryPolicy, and when the
 * policy says so the engine is told to reconnect. The policy and the path monitor are reached
 * through recoveryQueue_: start, stop, pause and resume enter it synchronously, and the diagnostic
 * handler enters it asynchronously. start claims recovery before starting the engine and releases
 * it if the start fails, while stop releases recovery before stopping the engine. Callbacks hold
 * weak references, so updates that arrive after the tunnel is destroyed are dropped.
 */
#include "Packages/Carrack/OpenVPNTunnel.h"

#include "Packages/Carrack/EngineError.h"

namespace kelvo::carrack {

namespace {

// Stands in when the service offers no path monitor: recovery still runs on engine texts.
class SilentPathMonitor final : public tunnel::PathMonitor {
public:
    // All three do nothing, so the update handler is never called and recovery rests on
    // UDP_SEND_FAILED texts alone.
    void setUpdateHandler(UpdateHandler) override {}
    void start(std::shared_ptr<tunnel::SerialQueue>) override {}
    void cancel() override {}
};

}  // namespace

// Construction goes through init because the diagnostic handler needs a weak_ptr to the tunnel,
// and that exists only once a shared_ptr owns the object.
std::shared_ptr<OpenVPNTunnel> OpenVPNTunnel::init(std::shared_ptr<tunnel::PacketTunnelProviderBase> provider,
                                                   DiagnosticsHandler diagnostics, Services services) {
    std::shared_ptr<OpenVPNTunnel> tunnel(new OpenVPNTunnel(std::move(provider), std::move(services)));
    std::weak_ptr<OpenVPNTunnel> weak = tunnel;
    tunnel->native_->setDiagnosticHandler([weak, diagnostics = std::move(diagnostics)](const std::string& text) {
        // The provider's sink hears every text, even after the tunnel object is gone.
        if (diagnostics) diagnostics(text);
        if (auto self = weak.lock()) self->handleEngineDiagnostic(text);
    });
    return tunnel;
}

OpenVPNTunnel::OpenVPNTunnel(std::shared_ptr<tunnel::PacketTunnelProviderBase> provider, Services services)
    : recoveryQueue_(tunnel::SerialQueue::make("vpn.openvpn.recovery")),
      timers_(services.timers ? *services.timers : tunnel::TimerDriver::system()),
      pathMonitors_(std::move(services.pathMonitors)) {
    CRKClient::Options options;
    // The client receives a pointer to the same driver, so uptime here and the engine's timers
    // read one clock.
    options.timers = &timers_;
    options.engines = std::move(services.engines);
    native_ = CRKClient::initWithProvider(provider, std::move(options));
}

// The monitor is cancelled first so no path update arrives while the engine stops; the empty
// completion means nothing waits for that stop.
OpenVPNTunnel::~OpenVPNTunnel() {
    if (pathMonitor_) pathMonitor_->cancel();
    native_->stopWithCompletion([] {});
}

// Uptime is the monotonic clock in seconds, as a double; the policy compares differences of it
// against its 10-second interval.
double OpenVPNTunnel::uptime() const {
    return std::chrono::duration<double>(timers_.clock().monotonic()).count();
}

void OpenVPNTunnel::start(const OpenVPNConfiguration& configuration, tunnel::ErrorCompletion completion) {
    bool started = false;
    // startRecovery refuses while a path monitor exists. A second start without a stop therefore
    // completes with code 3 (busy) and never reaches the engine.
    recoveryQueue_->sync([&] { started = startRecovery(); });
    if (!started) {
        completion(makeEngineError(engineCode::busy));
        return;
    }
    native_->startWithConfiguration(
        configuration.profile(),
        [self = shared_from_this(), completion = std::move(completion)](std::optional<tunnel::TunnelError> error) {
            // A failed start releases recovery so a later start can claim it again; after a
            // successful start, the monitor stays until stop.
            if (error) self->recoveryQueue_->sync([&] { self->stopRecovery(); });
            completion(std::move(error));
        });
}

void OpenVPNTunnel::stop(std::function<void()> completion) {
    // Recovery stops before the engine so that no reconnect is requested for a session that is
    // shutting down.
    recoveryQueue_->sync([this] { stopRecovery(); });
    native_->stopWithCompletion(std::move(completion));
}

void OpenVPNTunnel::pause() {
    recoveryQueue_->sync([this] {
        // The flag and the engine call change in one queue block, so forceIfDue never sees the
        // flag disagree with the engine's paused state.
        recovery_.suspended = true;
        native_->pause();
    });
}

void OpenVPNTunnel::resume() {
    recoveryQueue_->sync([this] {
        recovery_.suspended = false;
        native_->resume();
    });
}

TunnelRecoveryPolicy OpenVPNTunnel::recoverySnapshot() const {
    TunnelRecoveryPolicy copy;
    recoveryQueue_->sync([&] { copy = recovery_; });
    return copy;
}

bool OpenVPNTunnel::startRecovery() {
    if (pathMonitor_) return false;
    // Each start resets the policy, so previousPath is empty and the first path update only
    // records a baseline.
    recovery_ = TunnelRecoveryPolicy{};
    recovery_.running = true;
    pathMonitor_ = pathMonitors_ ? pathMonitors_() : nullptr;
    if (!pathMonitor_) pathMonitor_ = std::make_shared<SilentPathMonitor>();
    std::weak_ptr<OpenVPNTunnel> weak = weak_from_this();
    pathMonitor_->setUpdateHandler([weak](const tunnel::NetworkPath& path) {
        if (auto self = weak.lock()) self->handlePathUpdate(path);
    });
    pathMonitor_->start(recoveryQueue_);
    return true;
}

void OpenVPNTunnel::stopRecovery() {
    recovery_.running = false;
    if (pathMonitor_) {
        pathMonitor_->cancel();
        pathMonitor_.reset();
    }
}

void OpenVPNTunnel::handlePathUpdate(const tunnel::NetworkPath& path) {
    const std::string signature = interfaceSignature(path);
    // A satisfied path that uses no Wi-Fi, cellular or wired interface is skipped so it cannot
    // overwrite the baseline. An unsatisfied path still records an empty signature, and when
    // "wifi:14" follows it, that counts as a change.
    if (path.status == tunnel::PathStatus::satisfied && signature.empty()) return;
    if (recovery_.observePath(signature, uptime())) native_->reconnect();
}

void OpenVPNTunnel::handleEngineDiagnostic(const std::string& text) {
    std::weak_ptr<OpenVPNTunnel> weak = weak_from_this();
    // The text is copied and handled later on the recovery queue; the weak reference drops texts
    // that arrive after the tunnel is gone.
    recoveryQueue_->async([weak, text] {
        auto self = weak.lock();
        if (!self) return;
        if (self->recovery_.observeEvent(text, self->uptime())) self->native_->reconnect();
    });
}

}  // namespace kelvo::carrack
