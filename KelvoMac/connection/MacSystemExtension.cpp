#include "KelvoMac/connection/MacSystemExtension.h"

#include <nlohmann/json.hpp>

#include "Platform/app/TunnelServiceConnection.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"

namespace kelvo {

MacSystemExtension::MacSystemExtension(std::filesystem::path socketPath, const Bundle& bundle,
                                       SleepScheduler& scheduler)
    : socketPath_(std::move(socketPath)),
      version_(bundle.version()),
      build_(bundle.buildNumber()),
      scheduler_(scheduler) {}

MacSystemExtension& MacSystemExtension::shared() {
    static auto* instance =
        new MacSystemExtension(tunnelServiceSocketPath(Bundle::main()), Bundle::main(), SleepScheduler::system());
    return *instance;
}

QCoro::Task<> MacSystemExtension::activate(std::string identifier, CancellationToken token) {
    if (activated_) co_return;
    if (auto running = pending_) {
        co_await running->wait(token);
        co_return;
    }
    auto completion = std::make_shared<Completion<>>();
    pending_ = completion;
    // The check runs on its own: a cancelled caller stops waiting, the check still ends.
    [](MacSystemExtension* self, std::shared_ptr<Completion<>> result, QCoro::Task<> work) -> QCoro::Task<> {
        try {
            co_await work;
            self->activated_ = true;
            self->pending_.reset();
            result->resolve();
        } catch (...) {
            self->pending_.reset();
            result->fail(std::current_exception());
        }
    }(this, completion, check(socketPath_, identifier, version_, build_, &scheduler_));
    co_await completion->wait(token);
}

QCoro::Task<> MacSystemExtension::check(std::filesystem::path socketPath, std::string identifier, std::string version,
                                        std::string build, SleepScheduler* scheduler) {
    auto connection = std::make_shared<TunnelServiceConnection>(socketPath, *scheduler);
    nlohmann::ordered_json reply;
    try {
        reply = co_await connection->request("version", nlohmann::ordered_json::object());
    } catch (const TunnelServiceError& error) {
        if (error.domain() == TunnelServiceError::connectionDomain) {
            switch (error.code()) {
                case TunnelServiceError::notInstalled: throw KelvoError(approvalMessage);
                case TunnelServiceError::notRunning: throw KelvoError(notRunningMessage);
                case TunnelServiceError::notPermitted: throw KelvoError(notPermittedMessage);
                default: break;
            }
        }
        throw;
    }
    auto text = [&](const char* key) {
        return reply.contains(key) && reply[key].is_string() ? reply[key].get<std::string>() : std::string();
    };
    bool sameProtocol = reply.contains("protocol") && reply["protocol"] == 1;
    if (!sameProtocol || text("identifier") != identifier || text("version") != version || text("build") != build)
        throw KelvoError(otherVersionMessage);
}

}  // namespace kelvo
