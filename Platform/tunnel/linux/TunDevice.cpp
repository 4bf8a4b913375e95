#include "Platform/tunnel/linux/TunDevice.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kelvo::tunnel::linuxnet {

std::unique_ptr<TunDevice> TunDevice::open(const std::string& nameTemplate) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(request.ifr_name, nameTemplate.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        int saved = errno;
        ::close(fd);
        throw std::system_error(saved, std::generic_category(), "create the TUN device");
    }
    // Without the offloads (an old kernel) the header still comes, always saying "plain packet".
    (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
    std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
    int index = static_cast<int>(::if_nametoindex(name.c_str()));
    if (index == 0) {
        int saved = errno;
        ::close(fd);
        throw std::system_error(saved, std::generic_category(), "find the TUN device");
    }
    return std::unique_ptr<TunDevice>(new TunDevice(fd, std::move(name), index));
}

TunDevice::~TunDevice() {
    ::close(fd_);
}

}  // namespace kelvo::tunnel::linuxnet
