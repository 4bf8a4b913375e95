// The installation's server settings, read and written with GET and PUT "server-settings".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct ServerPreferences {
    bool fastConnection = false;     // the server keeps running between connections
    std::int64_t shutdownHours = 0;  // automatic-shutdown period of the server

    // Both members required; throws json::JsonError.
    static ServerPreferences fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static ServerPreferences decode(std::string_view text);
    nlohmann::ordered_json toJson() const;
    std::string encode() const;  // compact

    friend bool operator==(const ServerPreferences&, const ServerPreferences&) = default;
};

}  // namespace kelvo
