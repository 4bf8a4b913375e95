// A packet-tunnel provider that records what the engine asks of it. Settings calls are answered
// at once with `settingsError`, or held for the test to answer when `holdSettings` is set.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Platform/tunnel/PacketTunnelProviderBase.h"
#include "tests/Platform/tunnel/fakes/Await.h"
#include "tests/Platform/tunnel/fakes/FakePacketFlow.h"

namespace kelvo::fakes {

class FakeTunnelProvider : public tunnel::PacketTunnelProviderBase {
public:
    using Settings = std::optional<tunnel::PacketTunnelNetworkSettings>;

    // Every call is recorded, clears (nullopt) included. The answer depends on the call: settings
    // get settingsError_ and a clear gets clearError_, so after failSettings(e) an apply is
    // answered with e while a clear still gets nullopt. The completion runs outside the lock so it
    // may call back into the provider.
    void setTunnelNetworkSettings(Settings settings, tunnel::ErrorCompletion completion) override {
        std::optional<tunnel::TunnelError> answer;
        bool hold = false;
        signal_.update([&] {
            settings_.push_back(settings);
            hold = holdSettings_;
            answer = settings ? settingsError_ : clearError_;
            // A held completion is answered later by answerHeld with the error given there, not
            // with the one chosen above.
            if (hold) held_.push_back(std::move(completion));
        });
        if (!hold) completion(answer);
    }
    void setReasserting(bool value) override {
        signal_.update([&] {
            reasserting_ = value;
            reassertingHistory_.push_back(value);
        });
    }
    bool reasserting() const override {
        // The const override reaches Signal's mutex through a const_cast so it can lock it.
        std::lock_guard lock(const_cast<Signal&>(signal_).mutex());
        return reasserting_;
    }
    void cancelTunnelWithError(std::optional<tunnel::TunnelError> error) override {
        signal_.update([&] { cancels_.push_back(std::move(error)); });
    }
    std::shared_ptr<tunnel::PacketTunnelFlow> packetFlow() override { return flow_; }

    // Configuration.
    void holdSettings(bool hold) {
        signal_.update([&] { holdSettings_ = hold; });
    }
    void failSettings(std::optional<tunnel::TunnelError> error) {
        signal_.update([&] { settingsError_ = std::move(error); });
    }
    void failClear(std::optional<tunnel::TunnelError> error) {
        signal_.update([&] { clearError_ = std::move(error); });
    }
    // Answers the oldest held settings call.
    void answerHeld(std::optional<tunnel::TunnelError> error = std::nullopt) {
        tunnel::ErrorCompletion completion;
        signal_.update([&] {
            // Held calls are answered oldest first; at least one must be held, which waitForHeld
            // or heldCount can confirm.
            completion = std::move(held_.front());
            held_.erase(held_.begin());
        });
        completion(std::move(error));
    }

    // Observations.
    template <typename F>
    auto locked(F&& read) -> decltype(read()) {
        // Runs the reader under the signal's mutex and returns its result, so the observers below
        // hand back copies taken consistently.
        std::lock_guard lock(signal_.mutex());
        return read();
    }
    std::vector<Settings> settingsCalls() {
        return locked([&] { return settings_; });
    }
    std::vector<bool> reassertingHistory() {
        return locked([&] { return reassertingHistory_; });
    }
    std::vector<std::optional<tunnel::TunnelError>> cancels() {
        return locked([&] { return cancels_; });
    }
    std::size_t heldCount() {
        return locked([&] { return held_.size(); });
    }
    bool waitForSettingsCalls(std::size_t count) {
        // Counts only grow, so waiting for n means at least n calls since construction.
        return signal_.waitUntil([&] { return settings_.size() >= count; });
    }
    bool waitForHeld(std::size_t count) {
        return signal_.waitUntil([&] { return held_.size() >= count; });
    }
    bool waitForCancels(std::size_t count) {
        return signal_.waitUntil([&] { return cancels_.size() >= count; });
    }
    FakePacketFlow& flow() { return *flow_; }

private:
    Signal signal_;
    // Made once, so packetFlow and flow always refer to the same FakePacketFlow.
    std::shared_ptr<FakePacketFlow> flow_ = std::make_shared<FakePacketFlow>();
    std::vector<Settings> settings_;
    std::vector<tunnel::ErrorCompletion> held_;
    std::optional<tunnel::TunnelError> settingsError_;
    std::optional<tunnel::TunnelError> clearError_;
    bool holdSettings_ = false;
    bool reasserting_ = false;
    // Each call is appended, repeats of the same value included, whereas reasserting_ keeps only
    // the last.
    std::vector<bool> reassertingHistory_;
    std::vector<std::optional<tunnel::TunnelError>> cancels_;
};

}  // namespace kelvo::fakes
