// What moves the service's timers and time-outs: a clock and a way to be called back when the
// clock's monotonic time reaches a deadline. The real driver follows the system clock on a
// thread of its own; tests use ManualTimerDriver, which fires only when the test advances it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/core/Clock.h"

namespace kelvo::tunnel {

class TimerDriver {
public:
    using Duration = Clock::Duration;
    using Fire = std::function<void()>;
    using Token = std::uint64_t;

    virtual ~TimerDriver() = default;

    virtual const Clock& clock() const = 0;
    // Calls fire once, on the driver's own thread, when clock().monotonic() reaches the deadline
    // (at once if it already has), unless disarmed before. fire must not block.
    virtual Token arm(Duration deadline, Fire fire) = 0;
    // Forgets an armed deadline; returns false when it already fired or was never armed.
    virtual bool disarm(Token token) = 0;

    // The process's driver on the system clock.
    static TimerDriver& system();
};

// The real driver: one thread waits for the earliest deadline of the system clock.
class SystemTimerDriver final : public TimerDriver {
public:
    SystemTimerDriver();
    ~SystemTimerDriver() override;

    const Clock& clock() const override { return Clock::system(); }
    Token arm(Duration deadline, Fire fire) override;
    bool disarm(Token token) override;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Duration, std::pair<Token, Fire>> pending_;
    Token next_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

// The test driver on a ManualClock: nothing fires until advance() moves the clock.
class ManualTimerDriver final : public TimerDriver {
public:
    explicit ManualTimerDriver(ManualClock& clock) : clock_(clock) {}

    const Clock& clock() const override { return clock_; }
    ManualClock& manualClock() { return clock_; }
    Token arm(Duration deadline, Fire fire) override;
    bool disarm(Token token) override;

    // Moves the clock forward by `by`, stopping at each armed deadline on the way to fire it
    // (in deadline order, so a repeating timer fires once per period). Fires on this thread.
    // afterEach runs after every fire, with the clock still at that deadline: a test passes a
    // flush of the queues whose handlers the fire posted, to see them run at that time.
    void advance(Duration by, const std::function<void()>& afterEach = {});
    // How many deadlines are armed now.
    std::size_t armedCount() const;
    // Waits (in real time, at most `limit`) until at least `count` deadlines are armed: lets a
    // test advance only after another thread started waiting.
    bool waitForArmed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    ManualClock& clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable armed_;
    std::multimap<Duration, std::pair<Token, Fire>> pending_;
    Token next_ = 1;
};

}  // namespace kelvo::tunnel
