// What the connection orb shows, chosen by the dashboard from the model.
#pragma once

namespace kelvo {

enum class ConnectionOrbState { idle, connecting, connected, stopping };

const char* toString(ConnectionOrbState state);

}  // namespace kelvo
