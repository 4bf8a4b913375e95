// Awaitable sleeps on the injected clock. A scheduler calls back at deadlines of its clock's
// continuous time (the clock that keeps counting while the machine sleeps). The real one is
// SystemSleepScheduler; tests drive VirtualSleepScheduler. Main thread only.
#pragma once

#include <cstdint>
#include <functional>

#include <qcoro/qcorotask.h>

#include "Platform/app/CancellationToken.h"
#include "Platform/core/Clock.h"

namespace kelvo {

class SleepScheduler {
public:
    using TimerId = std::uint64_t;

    virtual ~SleepScheduler() = default;

    virtual const Clock& clock() const = 0;
    // Calls `fire` once, from the event loop, when clock().continuous() has reached `deadline`.
    virtual TimerId schedule(Clock::Duration deadline, std::function<void()> fire) = 0;
    // Drops a timer that has not fired; unknown ids are ignored.
    virtual void cancel(TimerId id) = 0;

    // The process's scheduler on the system clock (made on first use, on the main thread).
    static SleepScheduler& system();
};

// Waits `duration` (nothing when it is zero or negative). Throws CancellationError when the
// token is cancelled before or during the wait.
QCoro::Task<> sleepFor(SleepScheduler& scheduler, Clock::Duration duration, CancellationToken token);
// Waits until the clock's continuous time reaches `deadline`.
QCoro::Task<> sleepUntil(SleepScheduler& scheduler, Clock::Duration deadline, CancellationToken token);

// A timer that is dropped with its owner: one deadline at a time, re-armed by start().
class ScopedTimer {
public:
    explicit ScopedTimer(SleepScheduler& scheduler) : scheduler_(scheduler) {}
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;
    ~ScopedTimer() { stop(); }

    // (Re)starts the timer: `fire` runs once `after` from now unless stopped or restarted first.
    void start(Clock::Duration after, std::function<void()> fire);
    void stop();
    bool isActive() const { return id_ != 0; }

private:
    SleepScheduler& scheduler_;
    SleepScheduler::TimerId id_ = 0;
};

}  // namespace kelvo
