// The tunnel service's diagnostics lines of this user's own tunnels, for the export.
#include <nlohmann/json.hpp>

#include "KelvoMac/connection/TunnelClient.h"
#include "Platform/app/TunnelServiceConnection.h"

namespace kelvo {

namespace {

// Built outside the coroutine: GCC 12 cannot keep braced JSON literals in a coroutine frame.
nlohmann::ordered_json generationParameters(int generation) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    params["generation"] = generation;
    return params;
}

}  // namespace

QCoro::Task<std::vector<std::string>> TunnelClient::serviceDiagnostics(CancellationToken token) {
    std::vector<std::string> lines;
    if (isDemo_) co_return lines;
    // The connection is kept here: the client may go while the replies are awaited.
    auto connection = connection_;
    try {
        // Oldest first, as the export writes them; each reply is one file's lines.
        for (int generation = 3; generation >= 0; --generation) {
            auto result = co_await connection->request("diagnostics", generationParameters(generation), token);
            const auto found = result.find("lines");
            if (found == result.end() || !found->is_array()) co_return std::vector<std::string>{};
            for (const auto& line : *found) lines.push_back(line.dump());
        }
    } catch (const TunnelServiceError&) {
        // A service that cannot be reached gives no lines: the export holds the application's own.
        co_return std::vector<std::string>{};
    }
    co_return lines;
}

}  // namespace kelvo
