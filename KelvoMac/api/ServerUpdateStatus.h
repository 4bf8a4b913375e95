// The backend's report on an update that it applies to itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct ServerUpdateStatus {
    std::optional<std::string> id;
    std::optional<std::string> version;  // the release the update concerns
    std::string phase;                   // a word chosen by the backend
    std::optional<std::string> error;    // a sentence of the backend

    // "phase" required; throws json::JsonError.
    static ServerUpdateStatus fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static ServerUpdateStatus decode(std::string_view text);

    friend bool operator==(const ServerUpdateStatus&, const ServerUpdateStatus&) = default;
};

}  // namespace kelvo
