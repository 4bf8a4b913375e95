/*
 * Builds cancellable sleeps and a re-armable timer on the scheduler's schedule and cancel calls.
 * sleepFor turns a duration into a deadline for sleepUntil, which waits on a Completion that the
 * timer resolves.
 */
#include "Platform/app/SleepScheduler.h"

#include "Platform/app/Completion.h"
#include "Platform/app/SystemSleepScheduler.h"

namespace kelvo {

SleepScheduler& SleepScheduler::system() {
    // Never destroyed: its socket notifier must not outlive the application object at exit.
    static auto* scheduler = new SystemSleepScheduler();
    return *scheduler;
}

QCoro::Task<> sleepUntil(SleepScheduler& scheduler, Clock::Duration deadline, CancellationToken token) {
    token.throwIfCancelled();
    // A deadline already reached returns at once without scheduling a timer.
    if (scheduler.clock().continuous() >= deadline) co_return;
    Completion<> done;
    auto id = scheduler.schedule(deadline, [done]() mutable { done.resolve(); });
    try {
        co_await done.wait(token);
    } catch (...) {
        // Drops the pending timer so a cancelled wait leaves no callback behind.
        scheduler.cancel(id);
        throw;
    }
}

QCoro::Task<> sleepFor(SleepScheduler& scheduler, Clock::Duration duration, CancellationToken token) {
    token.throwIfCancelled();
    if (duration <= Clock::Duration::zero()) co_return;
    co_await sleepUntil(scheduler, scheduler.clock().continuous() + duration, std::move(token));
}

void ScopedTimer::start(Clock::Duration after, std::function<void()> fire) {
    stop();
    auto* self = this;
    id_ = scheduler_.schedule(scheduler_.clock().continuous() + after, [self, fire = std::move(fire)] {
        // id_ is cleared before fire runs, so isActive is false inside fire and fire may call
        // start again.
        self->id_ = 0;
        fire();
    });
}

void ScopedTimer::stop() {
    if (id_ != 0) scheduler_.cancel(std::exchange(id_, 0));
}

}  // namespace kelvo
