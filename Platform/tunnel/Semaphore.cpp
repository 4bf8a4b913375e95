/*
 * Keeps the count and condition variable in shared state, so a timer fire armed by a timed wait
 * may outlive the semaphore; signal() and that fire both wake waiters on one condition variable.
 */
#include "Platform/tunnel/Semaphore.h"

namespace kelvo::tunnel {

Semaphore::Semaphore(long value, TimerDriver& driver) : inner_(std::make_shared<Inner>()), driver_(driver) {
    inner_->value = value;
}

void Semaphore::signal() {
    {
        std::lock_guard lock(inner_->mutex);
        ++inner_->value;
    }
    inner_->changed.notify_all();
}

void Semaphore::wait() {
    std::unique_lock lock(inner_->mutex);
    inner_->changed.wait(lock, [&] { return inner_->value > 0; });
    --inner_->value;
}

bool Semaphore::wait(TimerDriver::Duration timeout) {
    {
        std::lock_guard lock(inner_->mutex);
        // A permit already there is taken without arming any timer.
        if (inner_->value > 0) {
            --inner_->value;
            return true;
        }
    }
    auto expired = std::make_shared<bool>(false);
    auto token = driver_.arm(driver_.clock().monotonic() + timeout, [inner = inner_, expired] {
        {
            std::lock_guard lock(inner->mutex);
            *expired = true;
        }
        inner->changed.notify_all();
    });
    bool signalled;
    {
        std::unique_lock lock(inner_->mutex);
        inner_->changed.wait(lock, [&] { return inner_->value > 0 || *expired; });
        signalled = inner_->value > 0;
        if (signalled) --inner_->value;
    }
    // After the timer has fired, disarm finds nothing and returns false, so this matters only when
    // a signal came first.
    driver_.disarm(token);
    return signalled;
}

}  // namespace kelvo::tunnel
