// A provider whose start and stop the test finishes by hand, and an environment that records
// what it is asked to apply and whether it was torn down.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "Platform/tunnel/service/PlatformPacketTunnelProvider.h"

namespace kelvo::tunnel::testing {

class FakeEnvironment final : public ProviderEnvironment {
public:
    void applySettings(const std::optional<PacketTunnelNetworkSettings>& settings) override {
        std::lock_guard lock(mutex);
        applied.push_back(settings);
    }
    std::shared_ptr<PacketTunnelFlow> packetFlow() override { return nullptr; }
    void teardown() noexcept override {
        std::lock_guard lock(mutex);
        ++teardowns;
    }

    std::mutex mutex;
    std::vector<std::optional<PacketTunnelNetworkSettings>> applied;
    int teardowns = 0;
};

class FakeProvider final : public PlatformPacketTunnelProvider {
public:
    void startTunnel(std::optional<StartOptions> options, ErrorCompletion completion) override {
        std::lock_guard lock(mutex);
        startOptions = std::move(options);
        startCompletion = std::move(completion);
    }
    void stopTunnel(StopReason reason, std::function<void()> completion) override {
        std::lock_guard lock(mutex);
        stopReasons.push_back(reason);
        stopCompletion = std::move(completion);
    }
    void sleep(std::function<void()> completion) override {
        ++sleeps;
        completion();
    }
    void wake() override { ++wakes; }

    std::mutex mutex;
    std::optional<StartOptions> startOptions;
    ErrorCompletion startCompletion;
    std::function<void()> stopCompletion;
    std::vector<StopReason> stopReasons;
    int sleeps = 0;
    int wakes = 0;
};

}  // namespace kelvo::tunnel::testing
