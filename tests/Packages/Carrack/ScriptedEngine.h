// An engine whose session is driven by the test instead of a server: the real callbacks run,
// but the blocking connect runs steps the test hands it, on the core thread, until it is
// stopped or told to end.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Packages/Carrack/CRKClient.h"
#include "Packages/Carrack/Engine.h"
#include "tests/Platform/tunnel/fakes/Await.h"

namespace kelvo::fakes {

class ScriptedEngine : public carrack::Engine {
public:
    using Step = std::function<void(ScriptedEngine&)>;

    ScriptedEngine(std::weak_ptr<carrack::EngineClient> client, openvpn::ClientAPI::EvalConfig evaluation)
        : Engine(std::move(client)), evaluation_(std::move(evaluation)) {}

    openvpn::ClientAPI::EvalConfig evaluate(const openvpn::ClientAPI::Config& config) override {
        signal_.update([&] { configs_.push_back(config); });
        return evaluation_;
    }

    bool runSession() override {
        signal_.update([&] { running_ = true; });
        for (;;) {
            Step step;
            {
                std::unique_lock lock(signal_.mutex());
                if (!signal_.waitUntilLocked(lock, [&] { return stopped_ || ended_ || !steps_.empty(); })) return true;
                if (!steps_.empty()) {
                    step = std::move(steps_.front());
                    steps_.pop_front();
                } else {
                    break;
                }
            }
            step(*this);
            signal_.update([&] { ++stepsDone_; });
        }
        std::lock_guard lock(signal_.mutex());
        running_ = false;
        if (throwOnEnd_) throw std::runtime_error("core failure");
        return endWithError_;
    }

    void stopSession() override {
        Engine::stopSession();
        signal_.update([&] { stopped_ = true; });
    }
    void pauseSession(const std::string& reason) override {
        signal_.update([&] { calls_.push_back("pause:" + reason); });
    }
    void resumeSession() override {
        signal_.update([&] { calls_.push_back("resume"); });
    }
    void reconnectSession(int seconds) override {
        signal_.update([&] { calls_.push_back("reconnect:" + std::to_string(seconds)); });
    }

    // Runs the step on the core thread; returns once it ran (false if it never did).
    bool run(Step step) {
        std::size_t target;
        signal_.update([&] {
            steps_.push_back(std::move(step));
            target = stepsDone_ + steps_.size();
        });
        return signal_.waitUntil([&] { return stepsDone_ >= target; });
    }
    // Hands the step over without waiting for it (for steps that block, like establish).
    void post(Step step) {
        signal_.update([&] { steps_.push_back(std::move(step)); });
    }
    // Ends the blocking connect as the core does when a session ends by itself.
    void end(bool withError, bool throwing = false) {
        signal_.update([&] {
            ended_ = true;
            endWithError_ = withError;
            throwOnEnd_ = throwing;
        });
    }

    // A typical tunnel build; returns what establish gave.
    int buildTunnel() {
        tun_builder_new();
        tun_builder_set_layer(3);
        tun_builder_set_remote_address("203.0.113.10", false);
        tun_builder_add_address("10.8.0.2", 24, "10.8.0.1", false, false);
        tun_builder_reroute_gw(true, false, 0);
        openvpn::DnsOptions dns;
        dns.servers[0].addresses = {{"10.8.0.1", 0}};
        tun_builder_set_dns_options(dns);
        tun_builder_set_mtu(1500);
        return tun_builder_establish();
    }
    void emit(const std::string& name, bool fatal = false) { event(openvpn::ClientAPI::Event{fatal, fatal, name, ""}); }

    bool waitForRunning() {
        return signal_.waitUntil([&] { return running_; });
    }
    bool waitForStopped() {
        return signal_.waitUntil([&] { return stopped_; });
    }
    bool waitForCalls(std::size_t count) {
        return signal_.waitUntil([&] { return calls_.size() >= count; });
    }
    // Waits until at least `count` calls were made and the last one is `last`.
    bool waitForLastCall(const std::string& last, std::size_t count) {
        return signal_.waitUntil([&] { return calls_.size() >= count && calls_.back() == last; });
    }
    // Waits until the engine was asked for `call` at least `count` times.
    bool waitForCallCount(const std::string& call, std::size_t count) {
        return signal_.waitUntil(
            [&] { return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= count; });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(signal_.mutex());
        return calls_;
    }
    std::vector<openvpn::ClientAPI::Config> configs() {
        std::lock_guard lock(signal_.mutex());
        return configs_;
    }

private:
    openvpn::ClientAPI::EvalConfig evaluation_;
    Signal signal_;
    std::deque<Step> steps_;
    std::size_t stepsDone_ = 0;
    bool running_ = false;
    bool stopped_ = false;
    bool ended_ = false;
    bool endWithError_ = false;
    bool throwOnEnd_ = false;
    std::vector<std::string> calls_;
    std::vector<openvpn::ClientAPI::Config> configs_;
};

// Makes ScriptedEngines and keeps the session ones (those with a client) for the test.
class ScriptedEngines {
public:
    ScriptedEngines() { evaluation.autologin = true; }

    carrack::EngineFactory factory() {
        return [this](std::weak_ptr<carrack::EngineClient> client) {
            const bool session = !client.expired();
            openvpn::ClientAPI::EvalConfig result;
            {
                std::lock_guard lock(signal_.mutex());
                result = session ? sessionEvaluation.value_or(evaluation) : evaluation;
            }
            auto engine = std::make_shared<ScriptedEngine>(std::move(client), result);
            if (session) signal_.update([&] { sessions_.push_back(engine); });
            return engine;
        };
    }
    std::shared_ptr<ScriptedEngine> waitForSession(std::size_t index = 0) {
        if (!signal_.waitUntil([&] { return sessions_.size() > index; })) return nullptr;
        std::lock_guard lock(signal_.mutex());
        return sessions_[index];
    }
    std::size_t sessionCount() {
        std::lock_guard lock(signal_.mutex());
        return sessions_.size();
    }

    // What validation engines report; session engines report sessionEvaluation when set.
    openvpn::ClientAPI::EvalConfig evaluation;
    std::optional<openvpn::ClientAPI::EvalConfig> sessionEvaluation;

private:
    Signal signal_;
    std::vector<std::shared_ptr<ScriptedEngine>> sessions_;
};

}  // namespace kelvo::fakes
