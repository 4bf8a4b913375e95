// Tells systemd (a unit of Type=notify) that the service is ready: its control socket listens.
// Outside systemd (no NOTIFY_SOCKET) it does nothing.
#pragma once

namespace kelvo::tunnel::linuxnet {

void notifyServiceManagerReady() noexcept;

}  // namespace kelvo::tunnel::linuxnet
