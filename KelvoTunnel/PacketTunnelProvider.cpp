#include "KelvoTunnel/PacketTunnelProvider.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "KelvoCore/SessionCredentials.h"
#include "KelvoCore/VPNProfile.h"
#include "Packages/Carrack/OpenVPNConfiguration.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

using tunnel::ErrorCompletion;
using tunnel::TunnelError;

TunnelError kelvoError(const std::string& message) {
    return TunnelError(PacketTunnelProvider::kelvoErrorDomain, 0, message);
}

// The credentials of the start, when they pass every check against the tunnel's configuration.
std::optional<SessionCredentials> acceptedCredentials(const std::optional<tunnel::StartOptions>& options,
                                                      const std::optional<tunnel::TunnelProviderProtocol>& protocol,
                                                      double now) {
    if (!options) return std::nullopt;
    auto option = options->find(PacketTunnelProvider::credentialsOption);
    if (option == options->end()) return std::nullopt;
    const auto* data = std::get_if<Bytes>(&option->second);
    if (!data) return std::nullopt;

    if (!protocol || !protocol->providerConfiguration) return std::nullopt;
    const auto& configuration = *protocol->providerConfiguration;
    auto text = [&](const char* key) -> const std::string* {
        auto found = configuration.find(key);
        return found == configuration.end() ? nullptr : std::get_if<std::string>(&found->second);
    };
    const auto* address = text("address");
    const auto* sessionId = text("sessionId");
    if (!address || !sessionId) return std::nullopt;

    std::optional<SessionCredentials> credentials;
    try {
        credentials = SessionCredentials::decode(toString(*data));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (credentials->sessionId != *sessionId || credentials->address != *address) return std::nullopt;
    if (!(credentials->expiresAt > now)) return std::nullopt;
    return credentials;
}

}  // namespace

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::make() {
    return make(Services{});
}

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::make(Services services) {
    return std::shared_ptr<PacketTunnelProvider>(new PacketTunnelProvider(std::move(services)));
}

PacketTunnelProvider::PacketTunnelProvider(Services services)
    : diagnostics_(services.diagnostics ? *services.diagnostics : ConnectionDiagnostics::shared()),
      timers_(services.timers ? *services.timers : tunnel::TimerDriver::system()),
      lifecycleMonitors_(std::move(services.lifecycleMonitors)),
      tunnelServices_(std::move(services.tunnel)) {
    if (!tunnelServices_.timers) tunnelServices_.timers = &timers_;
}

PacketTunnelProvider::~PacketTunnelProvider() {
    stopLifecycle();
}

void PacketTunnelProvider::startTunnel(std::optional<tunnel::StartOptions> options, ErrorCompletion completion) {
    diagnostics_.record("provider_start");
    startLifecycle();

    const double now = timers_.clock().now();
    auto credentials = acceptedCredentials(options, protocolConfiguration(), now);
    if (!credentials) {
        diagnostics_.record("credentials_rejected");
        stopLifecycle();
        failStart(kelvoError(sessionExpired), completion);
        return;
    }
    diagnostics_.record("credentials_loaded", {{"expiresInSeconds", credentials->expiresAt - now}});

    std::string profile;
    try {
        profile = VPNProfile::configuration(credentials->credentials, credentials->address);
    } catch (const KelvoError& error) {
        failStart(kelvoError(error.message()), completion);
        return;
    }

    ConnectionDiagnostics* diagnostics = &diagnostics_;
    auto runtime = carrack::OpenVPNTunnel::init(
        shared_from_this(), [diagnostics](const std::string& text) { diagnostics->record("core." + text); },
        tunnelServices_);
    {
        std::lock_guard lock(mutex_);
        runtime_ = runtime;
    }

    auto engineFailed = [weak = weak_from_this(), completion](const TunnelError& error) {
        auto self = weak.lock();
        if (!self) {
            completion(error);
            return;
        }
        self->diagnostics_.record("provider_start_failed", {{"code", static_cast<double>(error.code())}});
        self->stopLifecycle();
        self->takeRuntime();
        self->failStart(error, completion);
    };

    std::optional<carrack::OpenVPNConfiguration> configuration;
    try {
        configuration.emplace(profile, tunnelServices_.engines);
    } catch (const TunnelError& error) {
        engineFailed(error);
        return;
    }
    runtime->start(*configuration,
                   [weak = weak_from_this(), completion, engineFailed](std::optional<TunnelError> error) {
                       if (error) {
                           engineFailed(*error);
                           return;
                       }
                       if (auto self = weak.lock()) self->diagnostics_.record("provider_connected");
                       completion(std::nullopt);
                   });
}

void PacketTunnelProvider::failStart(const TunnelError& error, const ErrorCompletion& completion) {
    diagnostics_.record("provider_start_incomplete");
    stopLifecycle();
    completion(error);
}

std::shared_ptr<carrack::OpenVPNTunnel> PacketTunnelProvider::takeRuntime() {
    std::lock_guard lock(mutex_);
    auto runtime = std::move(runtime_);
    runtime_.reset();
    return runtime;
}

void PacketTunnelProvider::stopTunnel(tunnel::StopReason reason, std::function<void()> completion) {
    diagnostics_.record("provider_stop", {{"reason", static_cast<double>(static_cast<int>(reason))}});
    stopLifecycle();
    std::shared_ptr<carrack::OpenVPNTunnel> runtime;
    {
        std::lock_guard lock(mutex_);
        runtime = runtime_;
    }
    auto finish = [weak = weak_from_this(), completion = std::move(completion)] {
        if (auto self = weak.lock()) {
            self->takeRuntime();
            self->diagnostics_.record("provider_stopped");
        }
        completion();
    };
    if (runtime)
        runtime->stop(finish);
    else
        finish();
}

void PacketTunnelProvider::sleep(std::function<void()> completion) {
    diagnostics_.record("provider_sleep");
    std::shared_ptr<carrack::OpenVPNTunnel> runtime;
    {
        std::lock_guard lock(mutex_);
        runtime = runtime_;
    }
    if (runtime) runtime->pause();
    completion();
}

void PacketTunnelProvider::wake() {
    diagnostics_.record("provider_wake");
    std::shared_ptr<carrack::OpenVPNTunnel> runtime;
    {
        std::lock_guard lock(mutex_);
        runtime = runtime_;
    }
    if (runtime) runtime->resume();
}

tunnel::PacketTunnelNetworkSettings PacketTunnelProvider::adjustedSettings(
    tunnel::PacketTunnelNetworkSettings settings) {
    if (settings.dnsSettings) settings.dnsSettings->matchDomains = std::vector<std::string>{""};
    if (!settings.ipv6Settings) {
        tunnel::IPv6Settings ipv6;
        ipv6.addresses = {placeholderIPv6Address};
        ipv6.networkPrefixLengths = {placeholderIPv6Prefix};
        settings.ipv6Settings = std::move(ipv6);
    }
    settings.ipv6Settings->includedRoutes = {tunnel::IPv6Route::defaultRoute()};
    return settings;
}

void PacketTunnelProvider::setTunnelNetworkSettings(std::optional<tunnel::PacketTunnelNetworkSettings> settings,
                                                    ErrorCompletion completion) {
    if (settings) settings = adjustedSettings(std::move(*settings));
    PlatformPacketTunnelProvider::setTunnelNetworkSettings(std::move(settings), std::move(completion));
}

void PacketTunnelProvider::recordEngineEvent(const std::string& text) {
    diagnostics_.record("core." + text);
}

void PacketTunnelProvider::startLifecycle() {
    stopLifecycle();
    auto queue = tunnel::SerialQueue::make("vpn.diagnostics.lifecycle");
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();

    std::shared_ptr<tunnel::PathMonitor> monitor = lifecycleMonitors_ ? lifecycleMonitors_() : nullptr;
    if (monitor) {
        monitor->setUpdateHandler([weak](const tunnel::NetworkPath& path) {
            if (auto self = weak.lock()) self->recordNetworkPath(path);
        });
        monitor->start(queue);
    }
    auto heartbeat = tunnel::TimerSource::make(queue, timers_);
    heartbeat->setEventHandler([weak] {
        if (auto self = weak.lock()) self->recordHeartbeat();
    });
    heartbeat->schedule(std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(5));
    heartbeat->resume();

    std::lock_guard lock(mutex_);
    monitor_ = std::move(monitor);
    heartbeat_ = std::move(heartbeat);
}

void PacketTunnelProvider::stopLifecycle() {
    std::shared_ptr<tunnel::PathMonitor> monitor;
    std::shared_ptr<tunnel::TimerSource> heartbeat;
    {
        std::lock_guard lock(mutex_);
        monitor = std::move(monitor_);
        heartbeat = std::move(heartbeat_);
        monitor_.reset();
        heartbeat_.reset();
    }
    if (monitor) monitor->cancel();
    if (heartbeat) heartbeat->cancel();
}

void PacketTunnelProvider::recordNetworkPath(const tunnel::NetworkPath& path) {
    auto flag = [](bool value) { return value ? 1.0 : 0.0; };
    diagnostics_.record("network_path", {{"satisfied", flag(path.status == tunnel::PathStatus::satisfied)},
                                         {"wifi", flag(path.usesInterfaceType(tunnel::InterfaceType::wifi))},
                                         {"cellular", flag(path.usesInterfaceType(tunnel::InterfaceType::cellular))},
                                         {"expensive", flag(path.isExpensive)},
                                         {"constrained", flag(path.isConstrained)}});
}

void PacketTunnelProvider::recordHeartbeat() {
    diagnostics_.record("provider_alive");
}

}  // namespace kelvo
