// The state of the local packet tunnel as the system reports it to the application. Never stored.
#pragma once

#include <optional>
#include <string_view>

namespace kelvo {

enum class TunnelState { disconnected, connecting, connected, reconnecting, disconnecting };

// "disconnected", "connecting", ...
std::string_view rawValue(TunnelState state);
std::optional<TunnelState> tunnelStateFromRawValue(std::string_view raw);
// The raw value with its first letter in upper case: "Disconnected", "Connecting", ...
std::string_view title(TunnelState state);

}  // namespace kelvo
