#include "Platform/tunnel/SerialQueue.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "Platform/core/Log.h"

namespace kelvo::tunnel {

struct SerialQueue::State {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::thread::id threadId;
    // The queue object while it lives; work still draining after it is gone sees none.
    std::atomic<SerialQueue*> owner{nullptr};
};

namespace {
thread_local SerialQueue::State* currentState = nullptr;

const log::Logger& logger() {
    static const log::Logger instance("org.brindlevpn.BrindleVPN.tunnel", "Dispatch");
    return instance;
}
}  // namespace

std::string threadNameForLabel(const std::string& label) {
    constexpr std::size_t limit = 15;
    if (label.size() <= limit) return label;
    std::string name = label;
    if (name.starts_with("vpn.")) name = name.substr(4);
    return name.substr(0, limit);
}

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label) {
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->owner = this;
    state_->guard.emplace(state_->io.get_executor());
    // Not waited for: work posted before the thread runs waits in the context, and the thread
    // names itself and becomes current before it runs any. Waiting would cost a scheduling round
    // trip for every queue made, several of them on the way to a connected tunnel.
    state_->thread = std::thread([state = state_, name = threadNameForLabel(label_)] {
        pthread_setname_np(pthread_self(), name.c_str());
        currentState = state.get();
        state->io.run();
        currentState = nullptr;
    });
    state_->threadId = state_->thread.get_id();
}

SerialQueue::~SerialQueue() {
    state_->owner = nullptr;
    state_->guard.reset();
    if (std::this_thread::get_id() == state_->threadId) {
        // The last owner let go from inside the queue's own work: the thread finishes what is
        // queued and ends by itself; it keeps the state alive until then.
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

void SerialQueue::async(Work work) {
    asio::post(state_->io, [this_label = label_, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            logger().fault("Work on " + this_label + " threw: " + e.what());
        } catch (...) {
            logger().fault("Work on " + this_label + " threw an unknown exception");
        }
    });
}

void SerialQueue::sync(const Work& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(state_->io, [&work, &done] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

bool SerialQueue::isCurrent() const {
    return currentState == state_.get();
}

SerialQueue* SerialQueue::current() {
    return currentState ? currentState->owner.load() : nullptr;
}

asio::io_context& SerialQueue::context() {
    return state_->io;
}

std::shared_ptr<asio::io_context> SerialQueue::sharedContext() {
    return std::shared_ptr<asio::io_context>(state_, &state_->io);
}

}  // namespace kelvo::tunnel
