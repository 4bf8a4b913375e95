// Runs one client-core session at a time for the packet-tunnel provider: validates profiles,
// runs the core's blocking connect on its own queue, turns the core's events into the start
// completion, the reasserting flag and failures, applies the settings the engine builds, bridges
// packets, and tears everything down exactly once when the core exits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Packages/Carrack/CRKPacketBridge.h"
#include "Packages/Carrack/Engine.h"
#include "Packages/Carrack/EngineClient.h"
#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Platform/tunnel/DispatchGroup.h"
#include "Platform/tunnel/PacketTunnelProviderBase.h"
#include "Platform/tunnel/SerialQueue.h"
#include "Platform/tunnel/TimerDriver.h"
#include "Platform/tunnel/TunnelError.h"

namespace kelvo::carrack {

// Makes the engine of a session (or, with an empty client, one that only evaluates).
using EngineFactory = std::function<std::shared_ptr<Engine>(std::weak_ptr<EngineClient>)>;

struct CRKClientOptions {
    // Moves the establish time-out; the system clock by default.
    tunnel::TimerDriver* timers = nullptr;
    // Makes the engines; real client-core engines by default.
    EngineFactory engines;
};

class CRKClient : public EngineClient, public std::enable_shared_from_this<CRKClient> {
public:
    using DiagnosticHandler = std::function<void(const std::string&)>;
    using EngineFactory = carrack::EngineFactory;
    using Options = CRKClientOptions;

    static constexpr std::size_t profileLimit = 128001;  // UTF-8 bytes; a profile must stay below
    static constexpr std::chrono::seconds establishTimeout{15};

    static std::shared_ptr<CRKClient> initWithProvider(std::weak_ptr<tunnel::PacketTunnelProviderBase> provider,
                                                       Options options = Options());
    ~CRKClient() override;

    static std::string coreVersion();
    // Checks a profile with a throw-away engine: true, or false with the error (code 1 or 2).
    static bool validateConfiguration(const std::string& profile, std::optional<tunnel::TunnelError>& error,
                                      const EngineFactory& engines = {});
    // The client configuration every session uses.
    static openvpn::ClientAPI::Config makeClientConfig(const std::string& profile);

    // The completion runs once, on the control queue.
    void startWithConfiguration(std::string profile, tunnel::ErrorCompletion completion);
    // The completion runs on the control queue once no session remains.
    void stopWithCompletion(std::function<void()> completion);
    void reconnect();
    void pause();
    void resume();

    void setDiagnosticHandler(DiagnosticHandler handler);
    void recordDiagnostic(const std::string& text) override;

    // Called by the session's engine.
    int establish(tunnel::PacketTunnelNetworkSettings settings, Engine* source) override;
    void event(std::string name, bool fatal, Engine* source) override;
    // The packet flow's queue, when it has one: the session runs there beside the packet bridge and
    // the flow, so a packet crosses no thread between the tunnel device and the network.
    std::shared_ptr<asio::io_context> sessionEventLoop() override;

private:
    struct Establishment;

    CRKClient(std::weak_ptr<tunnel::PacketTunnelProviderBase> provider, Options options);

    // All below run on the control queue.
    void applySettings(std::optional<tunnel::PacketTunnelNetworkSettings> settings, tunnel::ErrorCompletion completion);
    void finishWithError(tunnel::TunnelError error);
    void finishAfterClearing(tunnel::TunnelError error, std::optional<tunnel::TunnelError> clearError);
    void exitStep(const std::shared_ptr<Engine>& engine, bool failed);
    void establishStep(const std::shared_ptr<Establishment>& establishment,
                       tunnel::PacketTunnelNetworkSettings settings, Engine* source);
    void readPackets();
    // Asks the flow for the next packets; from any thread.
    static void requestPackets(const std::shared_ptr<CRKClient>& self);
    // Keeps the read loop's target in step with _reading and _bridge; on the control queue.
    void updatePump();

    std::weak_ptr<tunnel::PacketTunnelProviderBase> provider_;
    std::shared_ptr<tunnel::SerialQueue> control_;
    std::shared_ptr<tunnel::SerialQueue> worker_;
    std::shared_ptr<Engine> core_;
    std::shared_ptr<CRKPacketBridge> bridge_;
    tunnel::ErrorCompletion startCompletion_;
    std::vector<std::function<void()>> stopCompletions_;
    std::optional<tunnel::TunnelError> failure_;
    bool stopRequested_ = false;
    bool reading_ = false;
    bool finishing_ = false;
    tunnel::DispatchGroup settingsUpdates_;

    // Copies of _reading and _bridge for the read loop. The loop runs where the flow answers (on
    // the bridge's own queue with a flow that has one) and reads these, not the control queue's
    // fields: a batch crosses no other thread.
    std::mutex pumpMutex_;
    bool pumpReading_ = false;
    std::shared_ptr<CRKPacketBridge> pump_;

    std::mutex handlerMutex_;
    DiagnosticHandler diagnosticHandler_;

    tunnel::TimerDriver& timers_;
    EngineFactory engines_;
};

}  // namespace kelvo::carrack
