// The one clock interface. Every wait and every time stamp goes through an injected Clock so
// tests can run on virtual time.
#pragma once

#include <atomic>
#include <chrono>

namespace kelvo {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;
    // Wall time: seconds since 1970-01-01 00:00 UTC.
    virtual double now() const = 0;
    // Monotonic time since an arbitrary origin; stops while the machine sleeps.
    virtual Duration monotonic() const = 0;
    // Monotonic time that keeps counting across suspend (CLOCK_BOOTTIME): the "continuous" clock.
    virtual Duration continuous() const = 0;

    // The process's real clock.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    double now() const override;
    Duration monotonic() const override;
    Duration continuous() const override;
};

// A clock that only moves when told to. Thread-safe to read while a test advances it.
class ManualClock : public Clock {
public:
    explicit ManualClock(double wallStart = 1'700'000'000.0) : wall_(wallStart) {}

    double now() const override { return wall_.load(); }
    Duration monotonic() const override { return Duration(elapsed_.load()); }
    Duration continuous() const override { return Duration(elapsed_.load()); }

    void advance(Duration by) {
        elapsed_ += by.count();
        wall_ = wall_.load() + std::chrono::duration<double>(by).count();
    }
    void setNow(double wall) { wall_ = wall; }

private:
    std::atomic<double> wall_;
    std::atomic<Duration::rep> elapsed_{0};
};

}  // namespace kelvo
