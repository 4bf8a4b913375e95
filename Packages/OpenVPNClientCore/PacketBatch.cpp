/*
 * Batches the receiving and sending of datagrams on one socket with recvmmsg and sendmmsg. A
 * ReceiveBatch divides one block into fixed slots, each tied to its own header, and every receive
 * refills them. A SendBatch packs datagrams back to back in one block through reserve followed by
 * commit; send drains them and resets the batch. On destruction, each wipes only up to the
 * high-water mark of the bytes it held.
 */
#include "Packages/OpenVPNClientCore/PacketBatch.h"

#include <openssl/crypto.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace openvpn {

ReceiveBatch::ReceiveBatch(std::size_t capacity, std::size_t slotSize)
    : capacity_(capacity),
      slotSize_(slotSize),
      memory_(new std::uint8_t[capacity * slotSize]),  // not zeroed: untouched pages stay unmapped
      iov_(capacity),
      headers_(capacity) {
    // Each header gets no address and one iovec over slot i, so datagram i of a receive always
    // lands in slot i.
    for (std::size_t i = 0; i < capacity; ++i) {
        iov_[i] = {memory_.get() + i * slotSize, slotSize};
        headers_[i] = {};
        headers_[i].msg_hdr.msg_iov = &iov_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
}

ReceiveBatch::~ReceiveBatch() {
    for (std::size_t i = 0; i < capacity_ && used_ > 0; ++i) OPENSSL_cleanse(memory_.get() + i * slotSize_, used_);
}

int ReceiveBatch::receive(int fd) {
    for (auto& header : headers_) {
        // Clears the lengths and flags of the previous receive, so at() and truncated() never
        // report stale values.
        header.msg_hdr.msg_flags = 0;
        header.msg_len = 0;
    }
    int n;
    do {
        n = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(capacity_), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) used_ = std::max(used_, std::min<std::size_t>(headers_[i].msg_len, slotSize_));
    return n;
}

ByteView ReceiveBatch::at(std::size_t i) const {
    return ByteView(memory_.get() + i * slotSize_, std::min<std::size_t>(headers_[i].msg_len, slotSize_));
}

bool ReceiveBatch::truncated(std::size_t i) const {
    return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

SendBatch::SendBatch(std::size_t capacity, std::size_t bytes)
    : capacity_(capacity), bytes_(bytes), memory_(new std::uint8_t[bytes]), iov_(capacity), headers_(capacity) {}

SendBatch::~SendBatch() {
    if (used_ > 0) OPENSSL_cleanse(memory_.get(), used_);
}

// Does not advance anything. commit must follow with a size no larger than the one reserved,
// because commit does not check it.
std::uint8_t* SendBatch::reserve(std::size_t size) {
    if (count_ >= capacity_ || bytes_ - offset_ < size) return nullptr;
    return memory_.get() + offset_;
}

void SendBatch::commit(std::size_t size) {
    iov_[count_] = {memory_.get() + offset_, size};
    headers_[count_] = {};
    headers_[count_].msg_hdr.msg_iov = &iov_[count_];
    headers_[count_].msg_hdr.msg_iovlen = 1;
    ++count_;
    offset_ += size;
    used_ = std::max(used_, offset_);
}

SendBatch::Result SendBatch::send(int fd, bool waitForRoom) {
    Result result;
    std::size_t done = 0;
    // sendmmsg may send only part of the batch, so the loop resumes at the first unsent datagram.
    while (done < count_) {
        int n =
            ::sendmmsg(fd, headers_.data() + done, static_cast<unsigned>(count_ - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            // When not waiting, the unsent remainder is dropped and is not counted in failed.
            if (!waitForRoom) break;
            pollfd room{fd, POLLOUT, 0};
            // A socket that stays full for a second is stuck: drop the rest, as a dead link would.
            if (::poll(&room, 1, 1000) <= 0) break;
            continue;
        }
        // This datagram was refused (e.g. an ICMP error pending on the socket): skip it.
        ++result.failed;
        result.error = errno;
        ++done;
    }
    count_ = 0;
    offset_ = 0;
    return result;
}

}  // namespace openvpn
