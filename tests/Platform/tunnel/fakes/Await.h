// Waits for another thread's work in tests. The bound only keeps a broken test from hanging
// until ctest's time-out; no behaviour under test depends on real time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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
    // For a condition nobody announces: looks again every millisecond.
    bool waitUntilPolling(const std::function<bool()>& predicate) {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + awaitBound;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(1));
        }
        return true;
    }
    // The same, with the lock already held by the caller.
    bool waitUntilLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& predicate) {
        return changed_.wait_for(lock, awaitBound, predicate);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Texts recorded from other threads. Handlers capture it shared, so a late text never writes
// into a finished test.
class TextLog {
public:
    void add(const std::string& text) {
        signal_.update([&] { texts_.push_back(text); });
    }
    bool contains(const std::string& text) {
        std::lock_guard lock(signal_.mutex());
        return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
    }
    bool waitFor(const std::string& text, std::size_t count = 1) {
        return signal_.waitUntil([&] { return std::size_t(std::count(texts_.begin(), texts_.end(), text)) >= count; });
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(signal_.mutex());
        return texts_;
    }

private:
    Signal signal_;
    std::vector<std::string> texts_;
};

}  // namespace kelvo::fakes
