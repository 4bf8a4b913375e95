// Calls a handler on a serial queue whenever a descriptor has something to read. Like a level-
// triggered source: while data stays unread after a handler returns, the handler runs again.
// The source never closes the descriptor; its cancel handler is the place to do that.
#pragma once

#include <atomic>
#include <memory>

#include "Platform/tunnel/SerialQueue.h"

namespace kelvo::tunnel {

class ReadSource : public std::enable_shared_from_this<ReadSource> {
public:
    // Null when the descriptor cannot be watched (not open, or not pollable).
    static std::shared_ptr<ReadSource> make(std::shared_ptr<SerialQueue> queue, int descriptor);
    ~ReadSource();

    ReadSource(const ReadSource&) = delete;
    ReadSource& operator=(const ReadSource&) = delete;

    // Set both before resume().
    void setEventHandler(SerialQueue::Work handler);
    void setCancelHandler(SerialQueue::Work handler);

    // Starts watching. Once only.
    void resume();
    // Stops watching for good; the cancel handler then runs once on the queue (at once when
    // called on the queue). No event handler runs after a cancel called on the queue.
    void cancel();
    bool isCancelled() const { return cancelled_; }
    // Called by the event handler when it read everything there was: the source then waits for
    // new data without first looking whether some is left (one system call less per wake).
    void markEmptied() { emptied_ = true; }

    int descriptor() const { return descriptor_; }

private:
    struct Watch;
    ReadSource(std::shared_ptr<SerialQueue> queue, int descriptor);
    void arm();
    void ready();
    void finishCancel();

    std::shared_ptr<SerialQueue> queue_;
    int descriptor_;
    std::unique_ptr<Watch> watch_;
    SerialQueue::Work eventHandler_;
    SerialQueue::Work cancelHandler_;
    std::atomic<bool> resumed_{false};
    std::atomic<bool> cancelled_{false};
    bool cancelFinished_ = false;  // on the queue only
    bool emptied_ = false;         // on the queue only
};

}  // namespace kelvo::tunnel
