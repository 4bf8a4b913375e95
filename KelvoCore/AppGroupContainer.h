// The directory both processes share (the application-group container) and the per-user fallback.
#pragma once

#include <filesystem>
#include <optional>

namespace kelvo {

class Bundle;

// The container of the bundle's application group (KelvoAppGroup). The environment variable
// KELVO_APP_GROUP_CONTAINER overrides the location, else the Bundle value KelvoAppGroupContainer,
// else /var/lib/brindlevpn/group. None when the bundle names no group, or when the directory does
// not exist or this process cannot write it.
std::optional<std::filesystem::path> appGroupContainer(const Bundle& bundle);

// The user's own data directory for the application: $XDG_DATA_HOME (or ~/.local/share), then
// "BrindleVPN".
std::filesystem::path applicationSupportDirectory();

}  // namespace kelvo
