// A blocking rtnetlink socket for requests: each call sends one message and reads until the
// kernel's answer to it (an acknowledgement, an error, or the end of a dump).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/tunnel/linux/NetlinkMessage.h"

namespace kelvo::tunnel::linuxnet {

class NetlinkSocket {
public:
    // Throws std::system_error when the socket cannot be opened.
    NetlinkSocket();
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    std::uint32_t nextSequence();
    // Sends a request that asks for an acknowledgement; returns 0 or the kernel's errno.
    int request(const Bytes& message, std::uint32_t sequence);
    // Sends a dump request and collects every message of the answer. Throws std::system_error.
    std::vector<NetlinkMessage> dump(const Bytes& message, std::uint32_t sequence);

    // Convenience on top of the two.
    std::vector<Route> routes(int family);
    std::vector<Link> links();

private:
    std::vector<NetlinkMessage> exchange(const Bytes& message, std::uint32_t sequence, bool isDump, int& error);

    std::mutex mutex_;
    int fd_ = -1;
    std::uint32_t sequence_ = 1;
};

}  // namespace kelvo::tunnel::linuxnet
