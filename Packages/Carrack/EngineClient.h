// What the engine of a session calls on the client that runs it (CRKClient).
#pragma once

#include <memory>
#include <string>

#include "Platform/tunnel/NetworkSettings.h"

namespace asio {
class io_context;
}

namespace kelvo::carrack {

class Engine;

class EngineClient {
public:
    virtual ~EngineClient() = default;

    // On the core's thread: applies the settings and returns the tunnel descriptor, or -1.
    // Waits for the client's queue, at most 15 s.
    virtual int establish(tunnel::PacketTunnelNetworkSettings settings, Engine* source) = 0;
    // Posts the event to the client and returns at once.
    virtual void event(std::string name, bool fatal, Engine* source) = 0;
    // Passes a diagnostic text on, on the calling thread.
    virtual void recordDiagnostic(const std::string& text) = 0;
    // The event loop the session should run on, or null for one of the core's own.
    virtual std::shared_ptr<asio::io_context> sessionEventLoop() { return nullptr; }
};

}  // namespace kelvo::carrack
