/*
 * A blocking NETLINK_ROUTE socket for one-shot exchanges. Each request or dump carries a sequence
 * number, and replies are read until the kernel's acknowledgement, error or NLMSG_DONE for that
 * number. The mutex serialises exchanges and numbering, so concurrent callers never read each
 * other's replies. routes and links build dump requests with the netlink builders and decode each
 * reply, skipping unreadable ones.
 */
#include "Platform/tunnel/linux/NetlinkSocket.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelvo::tunnel::linuxnet {

NetlinkSocket::NetlinkSocket() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "netlink socket");
    int on = 1;
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
    // When the five seconds pass, recv fails with EAGAIN and exchange returns that as the error.
    timeval timeout{5, 0};  // the kernel answers at once; this only guards against a lost answer
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // errno is saved first because close may overwrite it.
        int saved = errno;
        ::close(fd_);
        throw std::system_error(saved, std::generic_category(), "netlink bind");
    }
}

NetlinkSocket::~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint32_t NetlinkSocket::nextSequence() {
    std::lock_guard lock(mutex_);
    // sequence_ starts at 1, so the first number handed out is 2.
    return ++sequence_;
}

int NetlinkSocket::request(const Bytes& message, std::uint32_t sequence) {
    int error = 0;
    exchange(message, sequence, false, error);
    return error;
}

std::vector<NetlinkMessage> NetlinkSocket::dump(const Bytes& message, std::uint32_t sequence) {
    int error = 0;
    auto out = exchange(message, sequence, true, error);
    // A dump that fails partway throws, and the messages already collected are lost.
    if (error) throw std::system_error(error, std::generic_category(), "netlink dump");
    return out;
}

std::vector<NetlinkMessage> NetlinkSocket::exchange(const Bytes& message, std::uint32_t sequence, bool isDump,
                                                    int& error) {
    std::lock_guard lock(mutex_);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = errno;
        return {};
    }
    std::vector<NetlinkMessage> collected;
    Bytes buffer(64 * 1024);
    for (;;) {
        auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            // Only EINTR is retried; any other failure, the timeout included, ends the exchange.
            if (errno == EINTR) continue;
            error = errno;
            return collected;
        }
        for (auto& reply : netlink::parse(ByteView(buffer.data(), static_cast<std::size_t>(n)))) {
            if (reply.sequence != sequence) continue;  // a stale answer to an abandoned request
            if (reply.type == NLMSG_DONE) return collected;
            // errorOf yields 0 for an acknowledgement, and the test is on the optional, not its
            // value. So an ack also ends a request, with error 0.
            if (auto code = netlink::errorOf(reply)) {
                error = *code;
                return collected;
            }
            // For a plain request, replies other than the ack are dropped.
            if (isDump) collected.push_back(std::move(reply));
        }
    }
}

std::vector<Route> NetlinkSocket::routes(int family) {
    std::vector<Route> out;
    auto sequence = nextSequence();
    for (const auto& message : dump(netlink::dumpRoutes(family, sequence), sequence))
        if (auto route = netlink::routeOf(message)) out.push_back(std::move(*route));
    return out;
}

std::vector<Link> NetlinkSocket::links() {
    std::vector<Link> out;
    auto sequence = nextSequence();
    for (const auto& message : dump(netlink::dumpLinks(sequence), sequence))
        if (auto link = netlink::linkOf(message)) out.push_back(std::move(*link));
    return out;
}

}  // namespace kelvo::tunnel::linuxnet
