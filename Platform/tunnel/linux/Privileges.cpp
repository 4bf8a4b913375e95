/*
 * Checks what the tunnel service needs: CAP_NET_ADMIN in the effective set, then that /dev/net/tun
 * opens read-write. The first one missing returns its message.
 */
#include "Platform/tunnel/linux/Privileges.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo::tunnel::linuxnet {

namespace {

// Capability version 3 uses two 32-bit words. CAP_NET_ADMIN is bit 12 of the first, found by the
// divide and remainder by 32. A failing capget counts as missing.
bool hasNetAdmin() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32));
}

}  // namespace

std::optional<std::string> missingPrivileges() {
    if (!hasNetAdmin())
        return "The tunnel service needs the CAP_NET_ADMIN capability to manage the network. Start it as root "
               "(for example: sudo systemctl start brindlevpn-tunnel).";
    // The device is opened only as a test and closed at once; strerror(errno) names the failure.
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("The tunnel service cannot open /dev/net/tun (") + std::strerror(errno) +
               "). Load the tun kernel module (modprobe tun) and start the service as root.";
    ::close(fd);
    return std::nullopt;
}

}  // namespace kelvo::tunnel::linuxnet
