// A start the service's provider refuses at once (no credentials), recording its diagnostics on
// the way: what the service tests use to have the service write a user's diagnostics.
#pragma once

#include <string>
#include <vector>

#include "tests/Platform/tunnel/service/SocketClient.h"

namespace kelvo {

// Starts the configuration on a subscribed connection; true when every step was answered as
// usual: connecting, failed, disconnected, and the refusal's sentence as the last error.
inline bool startIsRefusedInTime(tunnel::testing::Client& client, const std::string& id) {
    if (client.request("start", {{"configurationId", id}})["result"] != tunnel::testing::Json::object()) return false;
    std::vector<int> seen;
    while (seen.empty() || seen.back() != 1) {
        auto event = client.nextEvent();
        if (event.is_null()) return false;
        seen.push_back(event["status"]);
    }
    return seen == std::vector<int>{2, 5, 1} &&
           client.request("lastError", {{"configurationId", id}})["result"]["error"]["message"] ==
               "Session expired. Reconnect in Brindle VPN.";
}

}  // namespace kelvo
