/*
 * Keeps deadline callbacks in a multimap ordered by deadline, each tagged with a token counted up
 * from 1. The system driver's thread sleeps until the earliest deadline; the manual one fires only
 * in arm() or advance(). Both release the mutex before firing.
 */
#include "Platform/tunnel/TimerDriver.h"

#include <pthread.h>

namespace kelvo::tunnel {

namespace {
// Linear scan: the map is keyed by deadline, so a token can only be found by visiting entries.
bool erase(std::multimap<Clock::Duration, std::pair<TimerDriver::Token, TimerDriver::Fire>>& pending,
           TimerDriver::Token token) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->second.first == token) {
            pending.erase(it);
            return true;
        }
    }
    return false;
}
}  // namespace

TimerDriver& TimerDriver::system() {
    static SystemTimerDriver driver;
    return driver;
}

SystemTimerDriver::SystemTimerDriver() {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "kelvo.timers");
        run();
    });
}

SystemTimerDriver::~SystemTimerDriver() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so run() cannot miss it before waiting.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

TimerDriver::Token SystemTimerDriver::arm(Duration deadline, Fire fire) {
    Token token;
    {
        std::lock_guard lock(mutex_);
        token = next_++;
        pending_.emplace(deadline, std::make_pair(token, std::move(fire)));
    }
    changed_.notify_all();
    return token;
}

bool SystemTimerDriver::disarm(Token token) {
    std::lock_guard lock(mutex_);
    return erase(pending_, token);
}

void SystemTimerDriver::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto now = clock().monotonic();
        auto first = pending_.begin();
        // Not due yet: sleep until it is, or until arm() or the destructor signals, then look
        // again, since the earliest entry may have changed.
        if (first->first > now) {
            // steady_clock and Clock::monotonic() both read CLOCK_MONOTONIC on Linux.
            changed_.wait_for(lock, first->first - now);
            continue;
        }
        Fire fire = std::move(first->second.second);
        pending_.erase(first);
        // Fire runs unlocked so it can call arm() or disarm() without deadlock.
        lock.unlock();
        fire();
        lock.lock();
    }
}

TimerDriver::Token ManualTimerDriver::arm(Duration deadline, Fire fire) {
    Token token;
    bool due;
    {
        std::lock_guard lock(mutex_);
        token = next_++;
        // A deadline at or before now fires at once on the caller's thread, after the lock is
        // released, and is never stored.
        due = deadline <= clock_.monotonic();
        if (!due) pending_.emplace(deadline, std::make_pair(token, fire));
    }
    armed_.notify_all();
    if (due) fire();
    return token;
}

bool ManualTimerDriver::disarm(Token token) {
    std::lock_guard lock(mutex_);
    return erase(pending_, token);
}

void ManualTimerDriver::advance(Duration by, const std::function<void()>& afterEach) {
    const Duration target = clock_.monotonic() + by;
    for (;;) {
        Fire fire;
        {
            std::lock_guard lock(mutex_);
            auto first = pending_.begin();
            if (first == pending_.end() || first->first > target) break;
            // Each fire sees the clock at its own deadline, never moved back: a deadline at 10
            // that re-arms itself 10 later fires at 10 and 20 under advance(25), and the clock
            // then ends at 25.
            if (first->first > clock_.monotonic()) clock_.advance(first->first - clock_.monotonic());
            fire = std::move(first->second.second);
            pending_.erase(first);
        }
        fire();
        if (afterEach) afterEach();
    }
    if (target > clock_.monotonic()) clock_.advance(target - clock_.monotonic());
}

std::size_t ManualTimerDriver::armedCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool ManualTimerDriver::waitForArmed(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return armed_.wait_for(lock, limit, [&] { return pending_.size() >= count; });
}

}  // namespace kelvo::tunnel
