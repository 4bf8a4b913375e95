// The tunnel service process: checks its privileges, undoes what a crashed run left behind, then
// serves the socket and hosts PacketTunnelProvider until SIGTERM or SIGINT, and undoes everything
// on the way out.
#pragma once

#include "KelvoTunnel/ServiceOptions.h"
#include "Packages/Carrack/CRKClient.h"

namespace kelvo {

struct ServiceHooks {
    // Makes the engines of the sessions; the client core's by default.
    carrack::CRKClient::EngineFactory engines;
};

// Returns the process's exit status: 0 after a clean stop, 77 without the privileges it needs,
// 78 when its state directory, journal or store is not root's alone (nothing of it is read then),
// 1 when it cannot start otherwise.
int runTunnelService(const ServiceOptions& options, ServiceHooks hooks);

// The command-line entry: parses the options and runs the service.
int tunnelServiceMain(int argc, char** argv, ServiceHooks hooks);

}  // namespace kelvo
