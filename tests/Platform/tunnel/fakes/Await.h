// Waits for another thread's work in tests. The bound only keeps a broken test from hanging
// until ctest's time-out; no behaviour under test depends on real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kelvo::fakes {

inline constexpr std::chrono::seconds awaitBound{10};

// A latch-like helper: notify() after a change, waitUntil() for a predicate.
class Signal {
public:
    template <typename F>
    void update(F&& change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }
    bool waitUntil(const std::function<bool()>& predicate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, awaitBound, predicate);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace kelvo::fakes
