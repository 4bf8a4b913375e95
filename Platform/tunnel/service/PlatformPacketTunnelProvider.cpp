#include "Platform/tunnel/service/PlatformPacketTunnelProvider.h"

namespace kelvo::tunnel {

namespace {

// The flow of a provider that was never attached: reads never complete, writes are refused.
class DetachedFlow final : public PacketTunnelFlow {
public:
    void readPackets(ReadCompletion) override {}
    bool writePackets(const std::vector<Bytes>&, const std::vector<int>&) override { return false; }
};

}  // namespace

void PlatformPacketTunnelProvider::attach(Host host) {
    auto flow = host.environment ? host.environment->packetFlow() : nullptr;
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
    flow_ = flow ? flow : std::make_shared<DetachedFlow>();
}

void PlatformPacketTunnelProvider::detach() {
    std::lock_guard lock(mutex_);
    host_.reset();
}

void PlatformPacketTunnelProvider::setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                                            ErrorCompletion completion) {
    std::shared_ptr<ProviderEnvironment> environment;
    {
        std::lock_guard lock(mutex_);
        if (host_) environment = host_->environment;
    }
    if (!environment) {
        completion(TunnelError(providerErrorDomain, providerErrorCode::networkSettingsCanceled,
                               "The tunnel is no longer running."));
        return;
    }
    std::optional<TunnelError> failure;
    try {
        environment->applySettings(settings);
    } catch (const TunnelError& error) {
        failure = error;
    } catch (const std::exception& error) {
        failure = TunnelError(providerErrorDomain, providerErrorCode::networkSettingsFailed, error.what());
    }
    // Removing the settings (as every failed run does on its way down) keeps the cause.
    if (failure || settings) {
        std::lock_guard lock(mutex_);
        settingsFailure_ = failure;
    }
    completion(std::move(failure));
}

std::optional<TunnelError> PlatformPacketTunnelProvider::settingsFailure() const {
    std::lock_guard lock(mutex_);
    return settingsFailure_;
}

void PlatformPacketTunnelProvider::setReasserting(bool reasserting) {
    std::function<void(bool)> notify;
    {
        std::lock_guard lock(mutex_);
        if (reasserting_ == reasserting) return;
        reasserting_ = reasserting;
        if (host_) notify = host_->reassertingChanged;
    }
    if (notify) notify(reasserting);
}

bool PlatformPacketTunnelProvider::reasserting() const {
    std::lock_guard lock(mutex_);
    return reasserting_;
}

void PlatformPacketTunnelProvider::cancelTunnelWithError(std::optional<TunnelError> error) {
    std::function<void(std::optional<TunnelError>)> notify;
    {
        std::lock_guard lock(mutex_);
        if (host_) notify = host_->cancelled;
    }
    if (notify) notify(std::move(error));
}

std::shared_ptr<PacketTunnelFlow> PlatformPacketTunnelProvider::packetFlow() {
    std::lock_guard lock(mutex_);
    if (!flow_) flow_ = std::make_shared<DetachedFlow>();
    return flow_;
}

std::optional<TunnelProviderProtocol> PlatformPacketTunnelProvider::protocolConfiguration() const {
    std::lock_guard lock(mutex_);
    if (!host_) return std::nullopt;
    return host_->protocolConfiguration;
}

}  // namespace kelvo::tunnel
