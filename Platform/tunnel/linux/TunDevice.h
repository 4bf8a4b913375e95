// A layer-3 TUN device (/dev/net/tun, no packet information header). It exists while the
// descriptor is open: closing it removes the device with its addresses and routes. Every packet
// read or written carries a virtio-net header in front (see TunOffload.h): the device offers the
// system checksum and TCP segmentation offload, so a bulk TCP sender hands over up to 64 KiB with
// one read instead of one read per packet.
#pragma once

#include <memory>
#include <string>

namespace kelvo::tunnel::linuxnet {

class TunDevice {
public:
    // The template names the device, "tunbvpn%d" by default; the kernel fills in the number.
    // Throws std::system_error.
    static std::unique_ptr<TunDevice> open(const std::string& nameTemplate);
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    int descriptor() const { return fd_; }
    const std::string& name() const { return name_; }
    int index() const { return index_; }

private:
    TunDevice(int fd, std::string name, int index) : fd_(fd), name_(std::move(name)), index_(index) {}
    int fd_;
    std::string name_;
    int index_;
};

}  // namespace kelvo::tunnel::linuxnet
