#include "KelvoTunnel/TunnelService.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>

#include "KelvoCore/AppGroupContainer.h"
#include "KelvoTunnel/OpenFileLimit.h"
#include "KelvoTunnel/PacketTunnelProvider.h"
#include "KelvoTunnel/TunnelDiagnostics.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Log.h"
#include "Platform/tunnel/linux/ChangeJournal.h"
#include "Platform/tunnel/linux/LinuxTunnelEnvironment.h"
#include "Platform/tunnel/linux/NetlinkPathMonitor.h"
#include "Platform/tunnel/linux/Privileges.h"
#include "Platform/tunnel/linux/ServiceManagerNotice.h"
#include "Platform/tunnel/linux/SleepMonitor.h"
#include "Platform/tunnel/service/ControlServer.h"
#include "Platform/tunnel/service/PeerCredentials.h"
#include "Platform/tunnel/service/StateDirectory.h"
#include "Platform/tunnel/service/StateFile.h"
#include "Platform/tunnel/service/TunnelController.h"
#include "Platform/tunnel/service/UnsafeStatePath.h"

namespace kelvo {

namespace {

using namespace tunnel;
using namespace tunnel::linuxnet;

const log::Logger tunnelServiceLog("org.brindlevpn.BrindleVPN.tunnel", "Service");

}  // namespace

int runTunnelService(const ServiceOptions& options, ServiceHooks hooks) {
    // Signals are taken by sigwait below; no thread of the service is to see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (auto missing = missingPrivileges()) {
        tunnelServiceLog.error(*missing);
        return 77;
    }
    umask(0022);
    const auto openFiles = raiseOpenFileLimit();
    // The journal names what root undoes and the store what tunnels start: neither is read
    // from a place anybody but root can change. The directory is reached through folders and
    // links only root may change, opened once, and both are reached through it, so what was
    // checked is what is read.
    const auto unsafeState = [&](const UnsafeStatePath& unsafe) {
        tunnelServiceLog.error(
            "The tunnel service does not start: the state folder " + options.stateDirectory.string() +
            " is unsafe: " + unsafe.path.string() + " " + unsafe.problem +
            ". Its state must be root's alone: the folder, the files in it, every folder on the way to it "
            "and the folder of every link on the way owned by root and writable by nobody else.");
        return 78;
    };
    auto opened = openStateDirectory(options.stateDirectory);
    if (auto* unsafe = std::get_if<UnsafeStatePath>(&opened)) return unsafeState(*unsafe);
    const auto state = std::get<std::shared_ptr<const StateDirectory>>(std::move(opened));
    if (::faccessat(state->descriptor(), ".", W_OK, 0) != 0) {
        tunnelServiceLog.error("The state directory " + state->path().string() + " cannot be written.");
        return 1;
    }
    if (auto unsafe = findUnsafeStatePath(*state, {"journal.json", "configurations.json"})) return unsafeState(*unsafe);
    const StateFilePlace journalPath(state, "journal.json"), storePath(state, "configurations.json");
    if (options.container) ::setenv("KELVO_APP_GROUP_CONTAINER", options.container->c_str(), 1);

    const auto& bundle = Bundle::main();
    const std::string groupName = options.group.value_or(bundle.string("KelvoAppGroup").value_or("brindlevpn"));
    auto group = groupNamed(groupName);
    if (!group) tunnelServiceLog.notice("There is no group " + groupName + "; only root may use the socket");

    // Whatever a crashed run changed is undone before anything else happens.
    auto journal = std::make_shared<ChangeJournal>(journalPath);
    const auto bootId = currentBootId();
    // The one resolvconf the service runs, found where the system keeps it (looked for again
    // whenever it is needed: it may be installed, removed or replaced while the service runs).
    auto resolvconf = RealDnsSystemProbe().resolvconfProgram();
    try {
        NetlinkSocket netlink;
        auto recorded = journal->entries().size();
        auto left = journal->replay([&](const nlohmann::ordered_json& change) {
            return undoRecordedChange(change, netlink, bootId, resolvconf);
        });
        if (recorded)
            tunnelServiceLog.notice("Undid " + std::to_string(recorded - left) + " changes of an earlier run");
        if (left) tunnelServiceLog.error(std::to_string(left) + " changes of an earlier run could not be undone yet");
    } catch (const std::exception& error) {
        tunnelServiceLog.error(std::string("The network cannot be managed: ") + error.what());
        return 1;
    }

    // Each user's tunnels are recorded apart, where only root reaches. The tunnel file an older
    // build kept in the group's shared folder mixes every user's tunnels: it goes.
    auto diagnostics = std::make_shared<TunnelDiagnostics>(state);
    if (auto container = appGroupContainer(bundle)) {
        const int removed = ConnectionDiagnostics::removeSharedFiles(*container, "tunnel") +
                            ConnectionDiagnostics::removeSharedFiles(*container, "app");
        if (removed)
            tunnelServiceLog.notice("Removed " + std::to_string(removed) +
                                    " shared diagnostics files of an older build");
    }

    auto store = std::make_shared<ConfigurationStore>(storePath);
    if (options.dnsBackend)
        tunnelServiceLog.notice(std::string("DNS through ") + dnsBackendName(*options.dnsBackend) + ", as asked");
    DnsPlaces places;
    places.journal = journal;
    places.stateDirectory = state->path();
    places.resolvConf = options.resolvConf;

    auto queue = SerialQueue::make("vpn.service");
    // Other programs' changes of resolv.conf, while a tunnel holds it, are handled on the
    // service's queue.
    places.queue = queue;
    TunnelController::Options controllerOptions;
    controllerOptions.queue = queue;
    controllerOptions.store = store;
    controllerOptions.providerIdentifier = bundle.identifier();
    controllerOptions.providers = [engines = hooks.engines, diagnostics](uid_t owner) {
        PacketTunnelProvider::Services services;
        services.diagnostics = &diagnostics->of(owner);
        services.lifecycleMonitors = netlinkPathMonitors();
        services.tunnel.pathMonitors = netlinkPathMonitors();
        services.tunnel.engines = engines;
        return PacketTunnelProvider::make(std::move(services));
    };
    controllerOptions.environments = [journal, fixedBackend = options.dnsBackend, places] {
        LinuxTunnelEnvironment::Options environment;
        environment.journal = journal;
        // Chosen as each tunnel starts: systemd-resolved or resolvconf may have come, gone or
        // stopped since the service started.
        environment.dns = [fixedBackend, places] {
            RealDnsSystemProbe probe(places.resolvConf);
            auto tunnelPlaces = places;
            if (auto program = probe.resolvconfProgram()) tunnelPlaces.resolvconfProgram = *program;
            auto backend = fixedBackend;
            if (!backend) {
                auto choice = chooseDnsBackend(probe);
                tunnelServiceLog.notice(std::string("DNS through ") + dnsBackendName(choice.backend) + ": " +
                                        choice.reason);
                backend = choice.backend;
            }
            return makeDnsConfigurator(*backend, tunnelPlaces);
        };
        environment.pathMonitors = netlinkRouteChanges();
        return std::make_shared<LinuxTunnelEnvironment>(std::move(environment));
    };
    auto controller = TunnelController::make(std::move(controllerOptions));

    ControlServer::Options serverOptions;
    serverOptions.socketPath = options.socketPath;
    serverOptions.group = group;
    serverOptions.queue = queue;
    serverOptions.controller = controller;
    serverOptions.identifier = bundle.identifier();
    serverOptions.version = bundle.version();
    serverOptions.build = bundle.buildNumber();
    serverOptions.maxNonRootConnections = nonRootConnectionsFor(openFiles);
    serverOptions.diagnosticLines = [diagnostics](uid_t owner, int generation) {
        return diagnostics->lines(owner, generation);
    };
    std::shared_ptr<ControlServer> server;
    try {
        server = ControlServer::make(std::move(serverOptions));
    } catch (const std::exception& error) {
        tunnelServiceLog.error(std::string("The control socket cannot be opened: ") + error.what());
        return 1;
    }
    std::weak_ptr<ControlServer> weakServer = server;
    queue->sync([&] {
        controller->setStatusObserver([weakServer](const std::string& id, VPNStatus status) {
            if (auto s = weakServer.lock()) s->broadcastStatus(id, status);
        });
    });
    server->start();

    std::unique_ptr<LogindSleepMonitor> sleepMonitor;
    if (options.followSleep) {
        sleepMonitor = LogindSleepMonitor::start(
            [queue, controller](std::function<void()> done) {
                queue->async([controller, done = std::move(done)] { controller->sleep(done); });
            },
            [queue, controller] { queue->async([controller] { controller->wake(); }); });
    }
    tunnelServiceLog.notice("The tunnel service is ready on " + options.socketPath.string());
    notifyServiceManagerReady();

    int signal = 0;
    sigwait(&stopSignals, &signal);
    tunnelServiceLog.notice("Stopping the tunnel service");

    sleepMonitor.reset();
    std::promise<void> stopped;
    auto down = stopped.get_future();
    queue->async([&] {
        server->close();
        controller->shutdown([&] { stopped.set_value(); });
    });
    if (down.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        tunnelServiceLog.error("The tunnel did not stop in time; undoing its changes regardless");
    // Routes and DNS changes left by a provider that did not finish are undone here too.
    resolvconf = RealDnsSystemProbe().resolvconfProgram();
    try {
        NetlinkSocket netlink;
        journal->replay([&](const nlohmann::ordered_json& change) {
            return undoRecordedChange(change, netlink, bootId, resolvconf);
        });
    } catch (const std::exception& error) {
        tunnelServiceLog.error(std::string("Undoing the last changes failed: ") + error.what());
    }
    if (down.wait_for(std::chrono::seconds(0)) != std::future_status::ready) std::_Exit(0);
    return 0;
}

int tunnelServiceMain(int argc, char** argv, ServiceHooks hooks) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parseServiceOptions(arguments);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << *error << "\n" << serviceUsage(argv[0]);
        return 2;
    }
    const auto& options = std::get<ServiceOptions>(parsed);
    if (options.help) {
        std::cout << serviceUsage(argv[0]);
        return 0;
    }
    return runTunnelService(options, std::move(hooks));
}

}  // namespace kelvo
