#include "Platform/app/SystemSleepScheduler.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kelvo {

SystemSleepScheduler::SystemSleepScheduler() {
    fd_ = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("timerfd_create failed: ") + std::strerror(errno));
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { fireDue(); });
}

SystemSleepScheduler::~SystemSleepScheduler() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
}

SleepScheduler::TimerId SystemSleepScheduler::schedule(Clock::Duration deadline, std::function<void()> fire) {
    auto id = nextId_++;
    timers_.emplace(std::make_pair(deadline, id), std::move(fire));
    arm();
    return id;
}

void SystemSleepScheduler::cancel(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->first.second == id) {
            timers_.erase(it);
            arm();
            return;
        }
    }
}

void SystemSleepScheduler::arm() {
    itimerspec timer{};
    if (!timers_.empty()) {
        auto deadline = timers_.begin()->first.first;
        if (deadline <= Clock::Duration::zero()) deadline = Clock::Duration(1);  // zero would disarm
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline);
        timer.it_value.tv_sec = static_cast<time_t>(seconds.count());
        timer.it_value.tv_nsec = static_cast<long>((deadline - seconds).count());
    }
    timerfd_settime(fd_, TFD_TIMER_ABSTIME, &timer, nullptr);
}

void SystemSleepScheduler::fireDue() {
    std::uint64_t expirations = 0;
    [[maybe_unused]] auto n = ::read(fd_, &expirations, sizeof expirations);
    // One at a time: a callback may cancel or add timers.
    while (!timers_.empty() && timers_.begin()->first.first <= clock().continuous()) {
        auto fire = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        fire();
    }
    arm();
}

}  // namespace kelvo
