// A serial work queue: one asio io_context on its own named thread. Work posted to a queue runs
// in order, one item at a time, on that thread; a component confines its state to its queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace kelvo::tunnel {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    using Work = std::function<void()>;

    // The label names the queue in logs ("vpn.openvpn.core"); the thread gets the label's last
    // 15 bytes, the most Linux keeps.
    static std::shared_ptr<SerialQueue> make(std::string label);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Runs the work later on the queue. An exception the work throws is logged and dropped.
    void async(Work work);
    // Runs the work on the queue and waits for it; rethrows what it threw. Called on the queue
    // itself it runs the work at once instead of waiting for itself forever.
    void sync(const Work& work);

    // Whether the calling thread is this queue's thread.
    bool isCurrent() const;
    // The queue whose thread calls this, or null.
    static SerialQueue* current();

    // The queue's event loop, for sources that wait on descriptors. Use only on the queue.
    asio::io_context& context();
    // The same loop for a component that runs its own handlers on this queue's thread: the
    // pointer keeps the loop and its thread alive, and the thread runs while the holder keeps
    // work pending on it. Such handlers are items of this queue like any other: they never wait
    // for anything that may itself wait for this queue.
    std::shared_ptr<asio::io_context> sharedContext();

    struct State;  // the thread and its loop; outlives the queue while work drains

private:
    explicit SerialQueue(std::string label);

    std::string label_;
    std::shared_ptr<State> state_;
};

// The Linux thread name for a queue label: the label itself when it fits in 15 bytes, else its
// last 15 bytes (the distinguishing part of dotted labels is at the end).
std::string threadNameForLabel(const std::string& label);

}  // namespace kelvo::tunnel
