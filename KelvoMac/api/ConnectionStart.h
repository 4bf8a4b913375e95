// The reply of starting a server session: the session, and the server's OpenVPN credentials
// when the backend delivers them with the start.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/ServerSession.h"
#include "KelvoCore/SessionCredentials.h"

namespace kelvo {

struct ConnectionStart {
    // The reply's extra member beside the session's own.
    struct Delivery {
        std::optional<SessionCredentials> connectionCredentials;
        static Delivery fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    };

    ServerSession session;
    std::optional<SessionCredentials> credentials;

    // Reads one object twice: as the session, then for "connectionCredentials". Either reading's
    // json::JsonError fails the whole reply.
    static ConnectionStart fromJson(const nlohmann::ordered_json& value);
    static ConnectionStart decode(std::string_view text);
};

}  // namespace kelvo
