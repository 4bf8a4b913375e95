// The tunnel service's socket and VPN layer in the test process, with a provider the test
// finishes by hand: the application side talks to the real socket protocol. The service runs on
// its own queue; the test drives the application side on virtual time.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/tunnel/service/ControlServer.h"
#include "tests/Platform/tunnel/service/ServiceFakes.h"

namespace kelvo::connectiontest {

class InProcessTunnelService {
public:
    static constexpr const char* identifier = "org.brindlevpn.BrindleVPN.tunnel";

    InProcessTunnelService() {
        char templ[] = "/tmp/kelvo-tunnel-client-XXXXXX";
        if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
        directory_ = templ;
        queue_ = tunnel::SerialQueue::make("vpn.service.test");
        store_ = std::make_shared<tunnel::ConfigurationStore>(directory_ / "configurations.json");
        controller_ = makeController();
    }
    ~InProcessTunnelService() {
        close();
        std::error_code ec;
        std::filesystem::remove_all(directory_, ec);
    }

    // Starts serving; the same store across restarts, as the service keeps its configurations.
    void start(std::string version = "1.0.0", std::string build = "1") {
        tunnel::ControlServer::Options s;
        s.socketPath = socket();
        s.group = ::getegid();
        s.queue = queue_;
        s.controller = controller_;
        s.identifier = identifier;
        s.version = std::move(version);
        s.build = std::move(build);
        s.diagnosticLines = diagnosticLines;
        server_ = tunnel::ControlServer::make(s);
        queue_->sync([this] {
            controller_->setStatusObserver([this](const std::string& id, tunnel::VPNStatus status) {
                if (server_) server_->broadcastStatus(id, status);
            });
        });
        server_->start();
    }
    // The service goes away: the socket closes and a running tunnel is gone with it.
    void close() {
        if (!server_) return;
        queue_->sync([this] { server_->close(); });
        server_.reset();
    }
    // A service that restarted: nothing runs, the stored configurations are kept.
    void restart() {
        close();
        controller_ = makeController();
        start();
    }

    std::filesystem::path socket() const { return directory_ / "run" / "tunnel.sock"; }
    const std::filesystem::path& directory() const { return directory_; }
    std::vector<tunnel::TunnelConfiguration> configurations() const {
        std::vector<tunnel::TunnelConfiguration> out;
        queue_->sync([&] { out = controller_->loadAll(); });
        return out;
    }
    tunnel::VPNStatus status(const std::string& id) const {
        tunnel::VPNStatus out{};
        queue_->sync([&] { out = controller_->status(id); });
        return out;
    }
    // Ends the provider's pending start (no error: connected).
    void finishStart(std::optional<tunnel::TunnelError> error = std::nullopt) {
        auto provider = currentProvider();
        if (!provider) return;
        tunnel::ErrorCompletion completion;
        {
            std::lock_guard lock(provider->mutex);
            completion = std::move(provider->startCompletion);
            provider->startCompletion = nullptr;
        }
        if (completion) completion(std::move(error));
    }
    void finishStop() {
        auto provider = currentProvider();
        if (!provider) return;
        std::function<void()> completion;
        {
            std::lock_guard lock(provider->mutex);
            completion = std::move(provider->stopCompletion);
            provider->stopCompletion = nullptr;
        }
        if (completion) completion();
    }
    bool startPending() const {
        auto provider = currentProvider();
        if (!provider) return false;
        std::lock_guard lock(provider->mutex);
        return provider->startCompletion != nullptr;
    }
    bool stopPending() const {
        auto provider = currentProvider();
        if (!provider) return false;
        std::lock_guard lock(provider->mutex);
        return provider->stopCompletion != nullptr;
    }
    // The start options of the provider's last start.
    std::optional<tunnel::StartOptions> startOptions() const {
        auto provider = currentProvider();
        if (!provider) return std::nullopt;
        std::lock_guard lock(provider->mutex);
        return provider->startOptions;
    }
    // What the service hands out as a user's diagnostics lines; set before start.
    std::function<std::vector<std::string>(uid_t owner, int generation)> diagnosticLines;

    std::shared_ptr<tunnel::testing::FakeProvider> currentProvider() const {
        std::lock_guard lock(providerMutex_);
        return provider_;
    }

private:
    std::shared_ptr<tunnel::TunnelController> makeController() {
        tunnel::TunnelController::Options c;
        c.queue = queue_;
        c.store = store_;
        c.providerIdentifier = identifier;
        c.providers = [this](uid_t) {
            std::lock_guard lock(providerMutex_);
            return provider_ = std::make_shared<tunnel::testing::FakeProvider>();
        };
        c.environments = [] { return std::make_shared<tunnel::testing::FakeEnvironment>(); };
        return tunnel::TunnelController::make(c);
    }

    std::filesystem::path directory_;
    std::shared_ptr<tunnel::SerialQueue> queue_;
    std::shared_ptr<tunnel::ConfigurationStore> store_;
    std::shared_ptr<tunnel::TunnelController> controller_;
    std::shared_ptr<tunnel::ControlServer> server_;
    mutable std::mutex providerMutex_;
    std::shared_ptr<tunnel::testing::FakeProvider> provider_;
};

}  // namespace kelvo::connectiontest
