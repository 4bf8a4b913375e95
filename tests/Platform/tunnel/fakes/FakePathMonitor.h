// A path monitor whose paths the test pushes; they are delivered on the monitor's queue.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/tunnel/PathMonitor.h"

namespace kelvo::fakes {

// Monitors must be owned by a shared_ptr, as the factory below makes them, because push takes
// shared_from_this to keep the monitor alive while its delivery waits on the queue.
class FakePathMonitor : public tunnel::PathMonitor, public std::enable_shared_from_this<FakePathMonitor> {
public:
    void setUpdateHandler(UpdateHandler handler) override {
        std::lock_guard lock(mutex_);
        // The handler sits behind a shared_ptr so push can copy it out under the lock and call it
        // later on the queue; a handler set afterwards does not reach deliveries already posted.
        handler_ = std::make_shared<UpdateHandler>(std::move(handler));
    }
    void start(std::shared_ptr<tunnel::SerialQueue> queue) override {
        std::lock_guard lock(mutex_);
        queue_ = std::move(queue);
        started_ = true;
    }
    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }

    // Delivers the path on the monitor's queue (nothing once cancelled or before start).
    void push(const tunnel::NetworkPath& path) {
        std::shared_ptr<tunnel::SerialQueue> queue;
        std::shared_ptr<UpdateHandler> handler;
        {
            std::lock_guard lock(mutex_);
            // Nothing is posted before start, after cancel, or while no handler is set, so such a
            // push is simply lost.
            if (!started_ || cancelled_ || !handler_) return;
            queue = queue_;
            handler = handler_;
        }
        // The block checks cancelled_ again on the queue, so a cancel between push and delivery
        // drops the path. The handler runs after the lock is released, so it may call cancel or
        // started without deadlocking on the non-recursive mutex.
        queue->async([self = shared_from_this(), handler, path] {
            {
                std::lock_guard lock(self->mutex_);
                if (self->cancelled_) return;
            }
            (*handler)(path);
        });
    }
    bool started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<UpdateHandler> handler_;
    std::shared_ptr<tunnel::SerialQueue> queue_;
    bool started_ = false;
    bool cancelled_ = false;
};

// Makes FakePathMonitors and keeps them for the test to push paths into.
class FakePathMonitorFactory {
public:
    tunnel::PathMonitorFactory factory() {
        // The returned function captures this, so this factory object must outlive every use of
        // it.
        return [this] {
            auto monitor = std::make_shared<FakePathMonitor>();
            std::lock_guard lock(mutex_);
            made_.push_back(monitor);
            return monitor;
        };
    }
    std::shared_ptr<FakePathMonitor> last() {
        std::lock_guard lock(mutex_);
        // Null until the returned function has made a monitor.
        return made_.empty() ? nullptr : made_.back();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return made_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakePathMonitor>> made_;
};

}  // namespace kelvo::fakes
