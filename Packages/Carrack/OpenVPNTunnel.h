// The tunnel the provider starts, stops, pauses and resumes: one client-core session through
// CRKClient, plus transport recovery: after a change of network, or a failed UDP send, the
// engine is asked to rebuild its transport under the rules of TunnelRecoveryPolicy.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Packages/Carrack/CRKClient.h"
#include "Packages/Carrack/OpenVPNConfiguration.h"
#include "Packages/Carrack/TunnelRecoveryPolicy.h"
#include "Platform/tunnel/PacketTunnelProviderBase.h"
#include "Platform/tunnel/PathMonitor.h"
#include "Platform/tunnel/SerialQueue.h"
#include "Platform/tunnel/TimerDriver.h"

namespace kelvo::carrack {

// What a tunnel runs on. Empty fields take the process's real ones; without a path monitor
// factory the tunnel sees no path changes.
struct TunnelServices {
    tunnel::TimerDriver* timers = nullptr;
    tunnel::PathMonitorFactory pathMonitors;
    EngineFactory engines;
};

class OpenVPNTunnel : public std::enable_shared_from_this<OpenVPNTunnel> {
public:
    using DiagnosticsHandler = std::function<void(const std::string&)>;
    using Services = TunnelServices;

    static std::shared_ptr<OpenVPNTunnel> init(std::shared_ptr<tunnel::PacketTunnelProviderBase> provider,
                                               DiagnosticsHandler diagnostics, Services services = Services());
    ~OpenVPNTunnel();

    // Completes (on the engine's control queue) once the session is connected, or with the
    // error that ended the start.
    void start(const OpenVPNConfiguration& configuration, tunnel::ErrorCompletion completion);
    // Completes once the engine has stopped. Never fails.
    void stop(std::function<void()> completion);
    void pause();
    void resume();

    // The policy as it stands (read on the recovery queue); for diagnostics and tests.
    TunnelRecoveryPolicy recoverySnapshot() const;

private:
    OpenVPNTunnel(std::shared_ptr<tunnel::PacketTunnelProviderBase> provider, Services services);
    bool startRecovery();  // on the recovery queue; false: already running
    void stopRecovery();   // on the recovery queue
    void handlePathUpdate(const tunnel::NetworkPath& path);
    void handleEngineDiagnostic(const std::string& text);
    double uptime() const;

    std::shared_ptr<CRKClient> native_;
    std::shared_ptr<tunnel::SerialQueue> recoveryQueue_;
    TunnelRecoveryPolicy recovery_;
    std::shared_ptr<tunnel::PathMonitor> pathMonitor_;
    tunnel::TimerDriver& timers_;
    tunnel::PathMonitorFactory pathMonitors_;
};

}  // namespace kelvo::carrack
