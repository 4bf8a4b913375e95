#include "Platform/app/VirtualSleepScheduler.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace kelvo {

SleepScheduler::TimerId VirtualSleepScheduler::schedule(Clock::Duration deadline, std::function<void()> fire) {
    auto id = nextId_++;
    timers_.emplace(std::make_pair(deadline, id), std::move(fire));
    return id;
}

void VirtualSleepScheduler::cancel(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->first.second == id) {
            timers_.erase(it);
            return;
        }
    }
}

std::optional<Clock::Duration> VirtualSleepScheduler::nextDeadline() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
}

void VirtualSleepScheduler::drainEvents() {
    if (!QCoreApplication::instance()) return;
    // A few rounds: posted work often posts more.
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void VirtualSleepScheduler::moveTo(Clock::Duration time) {
    auto now = clock_.continuous();
    if (time > now) clock_.advance(time - now);
}

void VirtualSleepScheduler::fireFirst() {
    auto first = timers_.begin();
    moveTo(first->first.first);
    auto fire = std::move(first->second);
    timers_.erase(first);
    fire();
}

void VirtualSleepScheduler::advance(Clock::Duration by) {
    auto target = clock_.continuous() + by;
    for (;;) {
        drainEvents();
        if (!timers_.empty() && timers_.begin()->first.first <= target) {
            fireFirst();
            continue;
        }
        if (clock_.continuous() < target) {
            moveTo(target);
            continue;
        }
        break;
    }
}

bool VirtualSleepScheduler::advanceToNextTimer() {
    drainEvents();
    if (timers_.empty()) return false;
    fireFirst();
    drainEvents();
    return true;
}

bool VirtualSleepScheduler::runUntil(const std::function<bool()>& done, Clock::Duration limit) {
    auto end = clock_.continuous() + limit;
    for (;;) {
        drainEvents();
        if (done()) return true;
        if (timers_.empty() || timers_.begin()->first.first > end) return done();
        fireFirst();
    }
}

}  // namespace kelvo
