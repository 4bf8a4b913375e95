#include "Platform/tunnel/ReadSource.h"

#include <fcntl.h>
#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <system_error>

namespace kelvo::tunnel {

struct ReadSource::Watch {
    explicit Watch(asio::io_context& io) : stream(io) {}
    asio::posix::stream_descriptor stream;
};

namespace {
void releaseDescriptor(asio::posix::stream_descriptor& stream) {
    if (!stream.is_open()) return;
    try {
        stream.release();
    } catch (const std::system_error&) {
        // Nothing was registered; nothing to hand back.
    }
}
}  // namespace

std::shared_ptr<ReadSource> ReadSource::make(std::shared_ptr<SerialQueue> queue, int descriptor) {
    if (descriptor < 0 || fcntl(descriptor, F_GETFD) < 0) return nullptr;
    std::shared_ptr<ReadSource> source(new ReadSource(std::move(queue), descriptor));
    std::error_code error;
    source->watch_->stream.assign(descriptor, error);
    if (error) {
        source->cancelFinished_ = true;
        source->cancelled_ = true;
        return nullptr;
    }
    return source;
}

ReadSource::ReadSource(std::shared_ptr<SerialQueue> queue, int descriptor)
    : queue_(std::move(queue)), descriptor_(descriptor), watch_(std::make_unique<Watch>(queue_->context())) {}

ReadSource::~ReadSource() {
    // The descriptor belongs to whoever made it: hand it back instead of closing it.
    releaseDescriptor(watch_->stream);
}

void ReadSource::setEventHandler(SerialQueue::Work handler) {
    eventHandler_ = std::move(handler);
}
void ReadSource::setCancelHandler(SerialQueue::Work handler) {
    cancelHandler_ = std::move(handler);
}

void ReadSource::resume() {
    if (resumed_.exchange(true) || cancelled_) return;
    auto self = shared_from_this();
    queue_->async([self] { self->arm(); });
}

// On the queue. The pending wait keeps the source alive until it is cancelled.
void ReadSource::arm() {
    if (cancelled_) return;
    watch_->stream.async_wait(asio::posix::stream_descriptor::wait_read,
                              [self = shared_from_this()](const std::error_code& error) {
                                  if (error || self->cancelled_) return;
                                  self->ready();
                              });
}

void ReadSource::ready() {
    emptied_ = false;
    if (eventHandler_) eventHandler_();
    if (cancelled_) return;
    // The wait below is armed anew, so data arriving from now on wakes the source again.
    if (emptied_) {
        arm();
        return;
    }
    // asio waits edge-triggered: data the handler left unread raises no new edge, so look
    // before waiting and come back through the queue (other work gets its turn first).
    pollfd probe{descriptor_, POLLIN, 0};
    if (::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLIN | POLLERR | POLLHUP))) {
        asio::post(queue_->context(), [self = shared_from_this()] {
            if (!self->cancelled_) self->ready();
        });
        return;
    }
    arm();
}

void ReadSource::cancel() {
    if (cancelled_.exchange(true)) return;
    if (queue_->isCurrent()) {
        finishCancel();
    } else {
        queue_->async([self = shared_from_this()] { self->finishCancel(); });
    }
}

void ReadSource::finishCancel() {
    if (cancelFinished_) return;
    cancelFinished_ = true;
    std::error_code ignored;
    watch_->stream.cancel(ignored);
    releaseDescriptor(watch_->stream);
    if (cancelHandler_) {
        auto handler = std::move(cancelHandler_);
        handler();
    }
    eventHandler_ = nullptr;
}

}  // namespace kelvo::tunnel
