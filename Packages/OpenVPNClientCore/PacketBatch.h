// Batches of datagrams for the data path: one recvmmsg fills up to `capacity` slots, one
// sendmmsg sends what was gathered, so a burst of packets costs one system call each way instead
// of one per packet. Memory is reserved once and only touched as far as packets reach; what it
// held is wiped on destruction (it carries plaintext).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Packages/OpenVPNClientCore/Buffer.h"

namespace openvpn {

class ReceiveBatch {
public:
    ReceiveBatch(std::size_t capacity, std::size_t slotSize);
    ~ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // Receives what is pending without waiting: the number of datagrams, or -1 with errno set.
    int receive(int fd);
    // Datagram i of the last receive; a datagram larger than a slot is reported truncated.
    ByteView at(std::size_t i) const;
    bool truncated(std::size_t i) const;

private:
    std::size_t capacity_;
    std::size_t slotSize_;
    std::unique_ptr<std::uint8_t[]> memory_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> headers_;
    std::size_t used_ = 0;  // the most bytes any slot has held, for the wipe
};

class SendBatch {
public:
    SendBatch(std::size_t capacity, std::size_t bytes);
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    // Room for one datagram of up to `size` bytes after the ones gathered, or null when the
    // batch is full (send it first).
    std::uint8_t* reserve(std::size_t size);
    // Keeps the first `size` bytes of the last reservation as the next datagram.
    void commit(std::size_t size);
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Forgets what was gathered.
    void discard() { count_ = offset_ = 0; }

    struct Result {
        std::size_t failed = 0;  // datagrams the kernel refused (not counting drops for a full socket)
        int error = 0;           // errno of the last refusal
    };
    // Sends every datagram in order and empties the batch. A full socket is waited for when
    // `waitForRoom` (as a blocking send would), else the rest is dropped.
    Result send(int fd, bool waitForRoom);

private:
    std::size_t capacity_;
    std::size_t bytes_;
    std::unique_ptr<std::uint8_t[]> memory_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> headers_;
    std::size_t count_ = 0;
    std::size_t offset_ = 0;
    std::size_t used_ = 0;  // high-water mark of offset_, for the wipe
};

}  // namespace openvpn
