#include "KelvoCore/TunnelState.h"

#include <array>
#include <utility>

namespace kelvo {
namespace {

struct TunnelStateEntry {
    TunnelState state;
    std::string_view raw;
    std::string_view title;
};

constexpr std::array<TunnelStateEntry, 5> tunnelStateEntries{{
    {TunnelState::disconnected, "disconnected", "Disconnected"},
    {TunnelState::connecting, "connecting", "Connecting"},
    {TunnelState::connected, "connected", "Connected"},
    {TunnelState::reconnecting, "reconnecting", "Reconnecting"},
    {TunnelState::disconnecting, "disconnecting", "Disconnecting"},
}};

const TunnelStateEntry& entry(TunnelState state) {
    return tunnelStateEntries[static_cast<std::size_t>(state)];
}

}  // namespace

std::string_view rawValue(TunnelState state) {
    return entry(state).raw;
}
std::string_view title(TunnelState state) {
    return entry(state).title;
}

std::optional<TunnelState> tunnelStateFromRawValue(std::string_view raw) {
    for (const auto& e : tunnelStateEntries)
        if (e.raw == raw) return e.state;
    return std::nullopt;
}

}  // namespace kelvo
