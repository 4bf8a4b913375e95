/*
 * Turns driver deadlines into handler calls posted to a serial queue. Each arming bumps a
 * generation under the mutex, and a fire with an old generation or after cancel() does nothing.
 */
#include "Platform/tunnel/TimerSource.h"

#include <algorithm>

namespace kelvo::tunnel {

std::shared_ptr<TimerSource> TimerSource::make(std::shared_ptr<SerialQueue> queue, TimerDriver& driver) {
    return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue), driver));
}

TimerSource::TimerSource(std::shared_ptr<SerialQueue> queue, TimerDriver& driver)
    : queue_(std::move(queue)), driver_(driver) {}

TimerSource::~TimerSource() {
    cancel();
}

void TimerSource::setEventHandler(SerialQueue::Work handler) {
    std::lock_guard lock(mutex_);
    // Held by shared_ptr so a posted call keeps the handler it was fired with even if it is
    // replaced later.
    handler_ = std::make_shared<SerialQueue::Work>(std::move(handler));
}

void TimerSource::schedule(Duration delay, std::optional<Duration> interval, Duration leeway) {
    bool arm;
    {
        std::lock_guard lock(mutex_);
        delay_ = delay;
        interval_ = interval;
        leeway_ = leeway;
        arm = resumed_ && !cancelled_;
    }
    // Before resume() only the values are stored; resume() arms with them.
    if (arm) armAt(driver_.clock().monotonic() + delay);
}

void TimerSource::resume() {
    Duration delay;
    {
        std::lock_guard lock(mutex_);
        if (resumed_ || cancelled_) return;
        resumed_ = true;
        delay = delay_;
    }
    armAt(driver_.clock().monotonic() + delay);
}

void TimerSource::cancel() {
    std::optional<TimerDriver::Token> token;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        ++generation_;
        token = token_;
        token_.reset();
    }
    if (token) driver_.disarm(*token);
}

bool TimerSource::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// Called without the lock: a manual driver fires a deadline that is already due inside arm().
void TimerSource::armAt(Duration deadline) {
    std::optional<TimerDriver::Token> previous;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        previous = token_;
        token_.reset();
        // Disarming the old token may race a fire already in progress; the new generation makes
        // that fire return early.
        generation = ++generation_;
    }
    if (previous) driver_.disarm(*previous);
    std::weak_ptr<TimerSource> weak = weak_from_this();
    auto token = driver_.arm(deadline, [weak, generation, deadline] {
        if (auto self = weak.lock()) self->fired(generation, deadline);
    });
    bool stale;
    {
        std::lock_guard lock(mutex_);
        // Another armAt() or cancel() ran while this one armed unlocked; this token is then out of
        // date and is dropped.
        stale = generation != generation_ || cancelled_;
        if (!stale) token_ = token;
    }
    if (stale) driver_.disarm(token);
}

void TimerSource::fired(std::uint64_t generation, Duration deadline) {
    std::shared_ptr<SerialQueue::Work> handler;
    std::optional<Duration> interval;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || generation != generation_) return;
        // Cleared so the re-arm below does not disarm the token that just fired.
        token_.reset();
        handler = handler_;
        interval = interval_;
    }
    if (handler) {
        std::weak_ptr<TimerSource> weak = weak_from_this();
        queue_->async([weak, handler] {
            auto self = weak.lock();
            // Checked again on the queue: a cancel() between the fire and this run stops the
            // handler.
            if (!self || self->isCancelled()) return;
            (*handler)();
        });
    }
    // Measured from the deadline, not from now, so periods don't drift: delay 5 and interval 10
    // fire at 5, 15, 25; a zero interval counts as 1 so it still moves forward.
    if (interval) armAt(deadline + std::max(*interval, Duration(1)));
}

}  // namespace kelvo::tunnel
