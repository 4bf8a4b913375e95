#include "KelvoCore/ServerState.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "Platform/core/Json.h"

namespace kelvo {
namespace {

struct Entry {
    ServerState state;
    std::string_view raw;
    std::string_view title;
};

constexpr std::array<Entry, 7> entries{{
    {ServerState::stopped, "stopped", "Off"},
    {ServerState::starting, "starting", "Starting"},
    {ServerState::ready, "ready", "Running"},
    {ServerState::stopping, "stopping", "Stopping"},
    {ServerState::deleting, "deleting", "Deleting"},
    {ServerState::deleted, "deleted", "Deleted"},
    {ServerState::error, "error", "Needs attention"},
}};

const Entry& entry(ServerState state) {
    return entries[static_cast<std::size_t>(state)];
}

}  // namespace

std::string_view rawValue(ServerState state) {
    return entry(state).raw;
}
std::string_view title(ServerState state) {
    return entry(state).title;
}

std::optional<ServerState> serverStateFromRawValue(std::string_view raw) {
    for (const auto& e : entries)
        if (e.raw == raw) return e.state;
    return std::nullopt;
}

ServerState readServerState(const nlohmann::ordered_json& value, const std::string& path) {
    const auto raw = json::readString(value, path);
    if (auto state = serverStateFromRawValue(raw)) return *state;
    throw json::JsonError(json::JsonError::Kind::InvalidValue, path,
                          "Cannot initialize ServerState from invalid value " + raw);
}

nlohmann::ordered_json toJson(ServerState state) {
    return std::string(rawValue(state));
}

}  // namespace kelvo
