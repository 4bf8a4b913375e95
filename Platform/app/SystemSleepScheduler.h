// The real sleep scheduler: one timerfd on CLOCK_BOOTTIME armed at the earliest deadline, so
// deadlines count the time the machine was suspended and fire right after resume.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "Platform/app/SleepScheduler.h"

class QSocketNotifier;

namespace kelvo {

class SystemSleepScheduler final : public SleepScheduler {
public:
    SystemSleepScheduler();
    ~SystemSleepScheduler() override;
    SystemSleepScheduler(const SystemSleepScheduler&) = delete;
    SystemSleepScheduler& operator=(const SystemSleepScheduler&) = delete;

    const Clock& clock() const override { return Clock::system(); }
    TimerId schedule(Clock::Duration deadline, std::function<void()> fire) override;
    void cancel(TimerId id) override;

private:
    void arm();
    void fireDue();

    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    TimerId nextId_ = 1;
    // Ordered by deadline, then by id so that equal deadlines fire in scheduling order.
    std::map<std::pair<Clock::Duration, TimerId>, std::function<void()>> timers_;
};

}  // namespace kelvo
