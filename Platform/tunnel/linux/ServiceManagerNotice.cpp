#include "Platform/tunnel/linux/ServiceManagerNotice.h"

#include <systemd/sd-daemon.h>

namespace kelvo::tunnel::linuxnet {

void notifyServiceManagerReady() noexcept {
    // NOTIFY_SOCKET stays set (unsetting it would race with threads reading the environment);
    // the unit accepts notices from the main process only.
    (void)::sd_notify(0, "READY=1");
}

}  // namespace kelvo::tunnel::linuxnet
