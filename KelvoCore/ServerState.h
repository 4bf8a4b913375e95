// The life-cycle state of the VPN server as the backend reports it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

enum class ServerState { stopped, starting, ready, stopping, deleting, deleted, error };

// "stopped", "starting", ... : the word the backend sends.
std::string_view rawValue(ServerState state);
// The case whose word equals the text exactly (case-sensitive), or none.
std::optional<ServerState> serverStateFromRawValue(std::string_view raw);
// "Off", "Starting", "Running", "Stopping", "Deleting", "Deleted", "Needs attention".
std::string_view title(ServerState state);

// JSON coding as the raw word. Reading an unknown word throws the JSON reader's error.
ServerState readServerState(const nlohmann::ordered_json& value, const std::string& path);
nlohmann::ordered_json toJson(ServerState state);

}  // namespace kelvo
