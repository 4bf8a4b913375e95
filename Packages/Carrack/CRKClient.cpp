/*
 * Runs one engine session at a time for a packet tunnel provider and keeps every piece of session
 * state on the serial control queue. A start is validated and evaluated there, then the engine's
 * blocking runSession goes to the worker queue, and its end hops back to exitStep. While it runs,
 * the engine reports events and asks to establish the tunnel. establish blocks the core thread on
 * an Establishment until the control queue has applied the network settings and built a packet
 * bridge, whose descriptor it returns. Packets read from the provider's flow reach the bridge
 * through pump_, which is guarded by a mutex because flow completions run off the control queue.
 * Every ending passes through finishWithError, which clears the settings, and then
 * finishAfterClearing, which answers the start and stop callers.
 */
#include "Packages/Carrack/CRKClient.h"

#include <atomic>
#include <cstdlib>

#include "Packages/Carrack/CarrackVersion.h"
#include "Packages/Carrack/EngineError.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Log.h"
#include "Platform/tunnel/Semaphore.h"

namespace kelvo::carrack {

using tunnel::TunnelError;

namespace {

// The engine gets only a weak pointer to its client, so it holds no strong reference back to it.
CRKClient::EngineFactory defaultEngines() {
    return [](std::weak_ptr<EngineClient> client) { return std::make_shared<Engine>(std::move(client)); };
}

// The environment variable wins when it is exactly "1"; any other value, such as "true", falls
// through to the bundle's CarrackDiagnostics string, which must also be exactly "1". It is read
// again on every call.
bool diagnosticsLogging() {
    const char* variable = std::getenv("CARRACK_DIAGNOSTICS");
    if (variable && std::string(variable) == "1") return true;
    return Bundle::main().string("CarrackDiagnostics") == std::optional<std::string>("1");
}

}  // namespace

// One establish call, shared by the core thread (which waits) and the control queue (which
// answers). Whoever comes second at the time-out sees the other's mark.
namespace {
// The descriptor value the core thread leaves when it gave up waiting.
constexpr int abandoned = -2;
}  // namespace

// The semaphore starts at 0, so the waiting core thread blocks until establishStep signals.
// descriptor stays -1 until a bridge is offered. cancelled tells a late answer not to build a
// bridge.
struct CRKClient::Establishment {
    explicit Establishment(tunnel::TimerDriver& timers) : semaphore(0, timers) {}
    tunnel::Semaphore semaphore;
    std::atomic<int> descriptor{-1};
    std::atomic<bool> cancelled{false};
};

std::shared_ptr<CRKClient> CRKClient::initWithProvider(std::weak_ptr<tunnel::PacketTunnelProviderBase> provider,
                                                       Options options) {
    return std::shared_ptr<CRKClient>(new CRKClient(std::move(provider), std::move(options)));
}

// The control queue holds session state and the worker queue runs the blocking session. Timers and
// engines come from the options when they are given, otherwise the system driver and the client
// core's engines are used.
CRKClient::CRKClient(std::weak_ptr<tunnel::PacketTunnelProviderBase> provider, Options options)
    : provider_(std::move(provider)),
      control_(tunnel::SerialQueue::make("vpn.openvpn.control")),
      worker_(tunnel::SerialQueue::make("vpn.openvpn.core")),
      timers_(options.timers ? *options.timers : tunnel::TimerDriver::system()),
      engines_(options.engines ? std::move(options.engines) : defaultEngines()) {}

// Closes any bridge still open, so its descriptor does not outlive the client.
CRKClient::~CRKClient() {
    if (bridge_) bridge_->close();
}

std::string CRKClient::coreVersion() {
    return std::string(CarrackVersion::core);
}

// Fixed settings for every session: a 15-second connect timeout, no compression and TLS 1.2 at
// least, with the profile text as the content.
openvpn::ClientAPI::Config CRKClient::makeClientConfig(const std::string& profile) {
    openvpn::ClientAPI::Config config;
    config.guiVersion = "Carrack 0.1";
    config.connTimeout = 15;
    config.tunPersist = false;
    config.compressionMode = "no";
    config.tlsVersionMinOverride = "tls_1_2";
    config.tlsCertProfileOverride = "preferred";
    config.content = profile;
    return config;
}

// Rejects an empty profile or one of profileLimit bytes or more before any engine runs; for
// example, a profile of exactly profileLimit bytes fails. An exception from evaluate counts as a
// rejection.
bool CRKClient::validateConfiguration(const std::string& profile, std::optional<TunnelError>& error,
                                      const EngineFactory& engines) {
    if (profile.empty() || profile.size() >= profileLimit) {
        error = makeEngineError(engineCode::profileSize, engineText::cannotConnect);
        return false;
    }
    // A throw-away engine without a client: its log lines go nowhere.
    auto engine = engines ? engines({}) : std::make_shared<Engine>();
    openvpn::ClientAPI::EvalConfig evaluation;
    try {
        evaluation = engine->evaluate(makeClientConfig(profile));
    } catch (...) {
        evaluation.error = true;
    }
    // Only profiles that connect on their own: no user name or password, no key password and
    // no external key.
    if (evaluation.error || !evaluation.autologin || evaluation.externalPki || evaluation.privateKeyPasswordRequired) {
        error = makeEngineError(engineCode::profileRejected, engineText::invalidProfile);
        return false;
    }
    return true;
}

// Refused as busy while a core exists, while an ending is in progress, or once the provider is
// gone. The profile is evaluated twice: by the throw-away engine in validateConfiguration, then by
// the engine that will run the session.
void CRKClient::startWithConfiguration(std::string profile, tunnel::ErrorCompletion completion) {
    control_->async([self = shared_from_this(), profile = std::move(profile), completion = std::move(completion)] {
        if (self->core_ || self->finishing_ || !self->provider_.lock()) {
            completion(makeEngineError(engineCode::busy, engineText::cannotConnect));
            return;
        }
        std::optional<TunnelError> invalid;
        if (!validateConfiguration(profile, invalid, self->engines_)) {
            completion(invalid);
            return;
        }
        auto engine = self->engines_(self->weak_from_this());
        // core_ is set before evaluation and reset again if evaluation fails, so a failed start
        // leaves no core.
        self->core_ = engine;
        openvpn::ClientAPI::EvalConfig evaluation;
        try {
            evaluation = engine->evaluate(makeClientConfig(profile));
        } catch (...) {
            evaluation.error = true;
        }
        if (evaluation.error) {
            self->core_.reset();
            completion(makeEngineError(engineCode::profileRejected, engineText::cannotConnect));
            return;
        }
        // startCompletion_ is kept until a CONNECTED event or the end of the session. The stop
        // flag and any earlier failure are reset for this run.
        self->startCompletion_ = completion;
        self->stopRequested_ = false;
        self->failure_.reset();
        // runSession blocks the worker until the session ends, and true means it failed. The
        // result is passed back to the control queue so that exitStep runs with the rest of the
        // state.
        self->worker_->async([self, engine] {
            bool failed = true;  // an exception out of the core counts as an error
            try {
                failed = engine->runSession();
            } catch (...) {
            }
            self->control_->async([self, engine, failed] { self->exitStep(engine, failed); });
        });
    });
}

// An exit from an engine that is no longer core_ is ignored. A failure_ recorded by a fatal event
// takes precedence; otherwise a failed run gives connectFailed and a clean one gives connectEnded.
void CRKClient::exitStep(const std::shared_ptr<Engine>& engine, bool failed) {
    if (core_ != engine) return;
    recordDiagnostic("CORE_EXIT error=" + std::to_string(failed ? 1 : 0) +
                     " requested=" + std::to_string(stopRequested_ ? 1 : 0));
    TunnelError error = failure_ ? *failure_
                                 : makeEngineError(failed ? engineCode::connectFailed : engineCode::connectEnded,
                                                   engineText::cannotConnect);
    finishWithError(error);
}

// finishing_ makes a second ending a no-op. Reading is switched off and published to the pump
// before the bridge closes, so flow completions stop forwarding. Clearing the settings goes
// through settingsUpdates_, the same object applySettings enters and leaves.
void CRKClient::finishWithError(TunnelError error) {
    if (finishing_) return;
    finishing_ = true;
    reading_ = false;
    updatePump();
    if (bridge_) {
        bridge_->close();
        bridge_.reset();
    }
    settingsUpdates_.notify(control_, [self = shared_from_this(), error] {
        auto provider = self->provider_.lock();
        if (!provider) {
            self->finishAfterClearing(error, std::nullopt);
            return;
        }
        provider->setTunnelNetworkSettings(std::nullopt, [self, error](std::optional<TunnelError> clearError) {
            self->control_->async([self, error, clearError] { self->finishAfterClearing(error, clearError); });
        });
    });
}

// Resetting core_ and finishing_ lets a new start be accepted. stopRequested_ stays set until the
// next start resets it.
void CRKClient::finishAfterClearing(TunnelError error, std::optional<TunnelError> clearError) {
    if (clearError) recordDiagnostic("NETWORK_SETTINGS_CLEANUP_FAILED");
    const bool stopRequested = stopRequested_;
    core_.reset();
    finishing_ = false;
    auto provider = provider_.lock();
    if (provider) provider->setReasserting(false);
    if (startCompletion_) {
        auto completion = std::move(startCompletion_);
        startCompletion_ = nullptr;
        // When a stop was asked for, the start caller gets a cancellation rather than the
        // session's error.
        completion(stopRequested ? makeEngineError(engineCode::settingsRefused, engineText::cancelled) : error);
    }
    // The list is moved out and emptied before any callback runs.
    auto stops = std::move(stopCompletions_);
    stopCompletions_.clear();
    for (auto& stop : stops) stop();
    // The tunnel is cancelled only when the ending was not requested through stopWithCompletion.
    if (!stopRequested) {
        recordDiagnostic("CANCEL_TUNNEL code=" + std::to_string(error.code()));
        if (provider) provider->cancelTunnelWithError(error);
    }
}

// Completes at once when nothing runs. Otherwise the completion waits for finishAfterClearing.
// During an ending with no core, only the flag is set, and that still turns the start result into
// a cancellation and skips cancelTunnelWithError.
void CRKClient::stopWithCompletion(std::function<void()> completion) {
    control_->async([self = shared_from_this(), completion = std::move(completion)] {
        if (!self->core_ && !self->finishing_) {
            completion();
            return;
        }
        self->stopCompletions_.push_back(completion);
        self->stopRequested_ = true;
        if (self->core_) self->core_->stopSession();
    });
}

// Ignored without a core or during a stop or ending. Otherwise it marks the tunnel as reasserting
// and asks the core to reconnect with argument 0.
void CRKClient::reconnect() {
    control_->async([self = shared_from_this()] {
        if (!self->core_ || self->stopRequested_ || self->finishing_) return;
        if (auto provider = self->provider_.lock()) provider->setReasserting(true);
        self->recordDiagnostic("TRANSPORT_RECOVERY_REQUESTED");
        self->core_->reconnectSession(0);
    });
}

void CRKClient::pause() {
    control_->async([self = shared_from_this()] {
        if (self->core_) self->core_->pauseSession("device sleep");
    });
}

void CRKClient::resume() {
    control_->async([self = shared_from_this()] {
        if (self->core_) self->core_->resumeSession();
    });
}

// Events from an engine other than the current core, or events that arrive during a stop or
// ending, are dropped. CONNECTED answers the start caller at most once because the completion is
// cleared. A fatal event records failure_ and stops the session, and exitStep later reports that
// error.
void CRKClient::event(std::string name, bool fatal, Engine* source) {
    control_->async([self = shared_from_this(), name = std::move(name), fatal, source] {
        if (source != self->core_.get() || self->stopRequested_ || self->finishing_) return;
        auto provider = self->provider_.lock();
        if (name == "CONNECTED") {
            if (provider) provider->setReasserting(false);
            if (self->startCompletion_) {
                auto completion = std::move(self->startCompletion_);
                self->startCompletion_ = nullptr;
                completion(std::nullopt);
            }
        } else if (name == "RECONNECTING" || name == "PAUSE") {
            if (provider) provider->setReasserting(true);
        }
        if (fatal) {
            self->failure_ = makeEngineError(engineCode::fatalEvent, engineText::cannotConnect);
            self->core_->stopSession();
        }
    });
}

// Runs on the core thread and blocks for at most establishTimeout. After a signal, exchange takes
// the offered descriptor and leaves -1; the result is -1 on time-out or when no bridge was
// offered.
int CRKClient::establish(tunnel::PacketTunnelNetworkSettings settings, Engine* source) {
    auto establishment = std::make_shared<Establishment>(timers_);
    control_->async([self = shared_from_this(), establishment, settings = std::move(settings), source]() mutable {
        self->establishStep(establishment, std::move(settings), source);
    });
    if (!establishment->semaphore.wait(establishTimeout)) {
        establishment->cancelled = true;
        // Marks the hand-off as abandoned: an answer that lands now sees the mark and takes its
        // bridge back, so no bridge is left running on a descriptor the core never got.
        establishment->descriptor.exchange(abandoned);
        return -1;
    }
    return establishment->descriptor.exchange(-1);
}

// A stale or refused request signals at once, so the core thread never waits out the full time-out
// for it. The semaphore is signalled on every path.
void CRKClient::establishStep(const std::shared_ptr<Establishment>& establishment,
                              tunnel::PacketTunnelNetworkSettings settings, Engine* source) {
    if (source != core_.get() || stopRequested_ || finishing_ || !provider_.lock()) {
        establishment->semaphore.signal();
        return;
    }
    applySettings(std::move(settings),
                  [self = shared_from_this(), establishment, source](std::optional<TunnelError> error) {
                      if (!error && !establishment->cancelled && source == self->core_.get() && !self->stopRequested_ &&
                          !self->finishing_) {
                          // Any previous bridge is closed before a new one is made from the
                          // provider's flow. When none can be made, -1 is offered.
                          if (self->bridge_) {
                              self->bridge_->close();
                              self->bridge_.reset();
                          }
                          auto provider = self->provider_.lock();
                          if (provider) self->bridge_ = CRKPacketBridge::initWithFlow(provider->packetFlow());
                          const int offered = self->bridge_ ? self->bridge_->coreDescriptor() : -1;
                          // If the core already gave up, the swap returns abandoned, and the new
                          // bridge is taken back.
                          if (establishment->descriptor.exchange(offered) == abandoned && self->bridge_) {
                              self->bridge_->close();
                              self->bridge_.reset();
                          }
                          // Publishes the new bridge to the pump. The read loop starts only on the
                          // first bridge, because reading_ guards it.
                          self->updatePump();
                          if (self->bridge_ && !self->reading_) {
                              self->reading_ = true;
                              self->updatePump();
                              self->readPackets();
                          }
                      }
                      establishment->semaphore.signal();
                  });
}

// Refused while ending or stopping, or once the provider is gone. Otherwise enter is paired with
// leave, and leave runs on the control queue after the completion has run.
void CRKClient::applySettings(std::optional<tunnel::PacketTunnelNetworkSettings> settings,
                              tunnel::ErrorCompletion completion) {
    auto provider = provider_.lock();
    if (finishing_ || stopRequested_ || !provider) {
        completion(makeEngineError(engineCode::settingsRefused, engineText::cannotConnect));
        return;
    }
    settingsUpdates_.enter();
    provider->setTunnelNetworkSettings(
        std::move(settings), [self = shared_from_this(), completion](std::optional<TunnelError> error) {
            self->control_->async([self, completion, error] {
                if (error) self->recordDiagnostic("NETWORK_SETTINGS_FAILED:" + std::to_string(error->code()));
                completion(error);
                self->settingsUpdates_.leave();
            });
        });
}

// Copies reading_ and bridge_ under pumpMutex_, because flow completions read them off the control
// queue.
void CRKClient::updatePump() {
    std::lock_guard lock(pumpMutex_);
    pumpReading_ = reading_;
    pump_ = bridge_;
}

void CRKClient::readPackets() {
    if (!reading_) return;
    requestPackets(shared_from_this());
}

// The completion runs where the flow answers. It hands the batch to the current bridge there,
// which sends it at once when that is the bridge's own queue, and asks for the next batch; once
// reading stops the loop ends with the next batch.
void CRKClient::requestPackets(const std::shared_ptr<CRKClient>& self) {
    auto provider = self->provider_.lock();
    if (!provider) return;
    auto flow = provider->packetFlow();
    if (!flow) return;
    // The pending read holds only a weak pointer, so a destroyed client ends the loop instead of
    // being kept alive by it.
    std::weak_ptr<CRKClient> weak = self;
    flow->readPackets([weak](std::vector<Bytes> packets, std::vector<int> protocols) {
        auto client = weak.lock();
        if (!client) return;
        std::shared_ptr<CRKPacketBridge> bridge;
        {
            std::lock_guard lock(client->pumpMutex_);
            // Reading switched off by finishWithError ends the loop here and drops the batch.
            if (!client->pumpReading_) return;
            bridge = client->pump_;
        }
        // Without a bridge (none could be made for this tunnel) the batch is dropped and the
        // loop goes on for the next one.
        if (bridge) bridge->sendPackets(std::move(packets), std::move(protocols));
        requestPackets(client);
    });
}

// Returns the io_context of the provider flow's queue, or null when the provider, the flow or the
// queue is missing.
std::shared_ptr<asio::io_context> CRKClient::sessionEventLoop() {
    auto provider = provider_.lock();
    auto flow = provider ? provider->packetFlow() : nullptr;
    auto queue = flow ? flow->queue() : nullptr;
    return queue ? queue->sharedContext() : nullptr;
}

void CRKClient::setDiagnosticHandler(DiagnosticHandler handler) {
    std::lock_guard lock(handlerMutex_);
    diagnosticHandler_ = std::move(handler);
}

// The logger is built once, on first use. The handler is copied under the lock and called outside
// it, so it may call setDiagnosticHandler without deadlocking on the non-recursive mutex.
void CRKClient::recordDiagnostic(const std::string& text) {
    if (diagnosticsLogging()) {
        static const log::Logger logger(Bundle::main().identifier(), "default");
        logger.notice("Carrack event: " + text);
    }
    DiagnosticHandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = diagnosticHandler_;
    }
    if (handler) handler(text);
}

}  // namespace kelvo::carrack
