// A sleep scheduler on virtual time for tests: nothing fires until the test moves the clock.
// Timers fire in deadline order, each with the clock standing at its deadline, and the event
// loop's posted work runs between them, so long chains of sleeps finish in milliseconds.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "Platform/app/SleepScheduler.h"

namespace kelvo {

class VirtualSleepScheduler final : public SleepScheduler {
public:
    VirtualSleepScheduler() = default;

    const Clock& clock() const override { return clock_; }
    ManualClock& manualClock() { return clock_; }
    TimerId schedule(Clock::Duration deadline, std::function<void()> fire) override;
    void cancel(TimerId id) override;

    // Moves virtual time forward by `by`, firing every timer that falls due on the way.
    void advance(Clock::Duration by);
    // Jumps to the next deadline and fires it. False when no timer is pending.
    bool advanceToNextTimer();
    // Processes posted events and jumps from timer to timer until `done` holds or no timer is
    // due within `limit` of virtual time. Returns `done()`.
    bool runUntil(const std::function<bool()>& done, Clock::Duration limit);

    std::size_t pendingTimers() const { return timers_.size(); }
    std::optional<Clock::Duration> nextDeadline() const;

    // Runs the event loop's pending work (posted calls, queued signals) until it is quiet.
    static void drainEvents();

private:
    void moveTo(Clock::Duration time);
    void fireFirst();

    ManualClock clock_;
    TimerId nextId_ = 1;
    std::map<std::pair<Clock::Duration, TimerId>, std::function<void()>> timers_;
};

}  // namespace kelvo
