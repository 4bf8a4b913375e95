// Cancellation tokens, one-shot completions, task handles and sleeps on virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/app/CancellationToken.h"
#include "Platform/app/Completion.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/app/SystemSleepScheduler.h"
#include "Platform/app/TaskHandle.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Errors.h"
#include "tests/Platform/app/AppTestSupport.h"

using namespace std::chrono_literals;

namespace kelvo {
namespace {

TEST(CancellationTokenTest, CallbacksRunOnceInOrderAndRegistrationsEndThem) {
    CancellationToken token;
    std::vector<int> calls;
    // Three callbacks registered; dropping the middle registration before cancel() unregisters its
    // callback.
    auto first = token.onCancel([&] { calls.push_back(1); });
    auto dropped = token.onCancel([&] { calls.push_back(2); });
    auto third = token.onCancel([&] { calls.push_back(3); });
    dropped.reset();
    EXPECT_FALSE(token.isCancelled());
    token.cancel();
    // A second cancel() runs nothing again: calls stays {1, 3}.
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    EXPECT_THROW(token.throwIfCancelled(), CancellationError);

    // Registering on a cancelled token runs the callback at once.
    bool late = false;
    // The returned registration is kept, though the callback has already run.
    auto registration = token.onCancel([&] { late = true; });
    EXPECT_TRUE(late);
}

TEST(CancellationTokenTest, ChildFollowsParentButNotTheOtherWay) {
    CancellationToken parent;
    auto child = parent.child();
    auto grandchild = child.child();
    auto sibling = parent.child();
    // Cancelling one child reaches neither the parent nor its other children.
    sibling.cancel();
    EXPECT_FALSE(parent.isCancelled());
    EXPECT_FALSE(child.isCancelled());
    parent.cancel();
    // Parent cancellation reaches the grandchild through the child.
    EXPECT_TRUE(child.isCancelled());
    EXPECT_TRUE(grandchild.isCancelled());
}

// The completion is taken by value; the tests get the resolved value through these copies, so
// copies share one result.
QCoro::Task<int> awaitValue(Completion<int> completion, CancellationToken token) {
    co_return co_await completion.wait(token) + 1;
}

TEST(CompletionTest, EveryWaiterGetsTheValueAndACancelledWaiterOnlyStopsItsOwnWait) {
    Completion<int> completion;
    CancellationToken patient, impatient;
    auto a = awaitValue(completion, patient);
    auto b = awaitValue(completion, impatient);
    impatient.cancel();
    // The cancelled wait does not resume inside cancel(); it resumes from the event loop.
    EXPECT_FALSE(b.isReady());
    EXPECT_TRUE(test::errorOf<CancellationError>(b).has_value());
    EXPECT_FALSE(a.isReady());
    completion.resolve(41);
    // Ignored: the waiter gets 41 + 1 = 42.
    completion.resolve(7);  // the first result wins
    EXPECT_EQ(test::await(a), 42);
    // A waiter starting after resolve gets the stored value at once: 42 again.
    EXPECT_EQ(test::await(awaitValue(completion, {})), 42);
}

TEST(CompletionTest, FailureReachesEveryWaiter) {
    Completion<int> completion;
    auto a = awaitValue(completion, {});
    auto b = awaitValue(completion, {});
    // One failure reaches both waiters with the same message.
    completion.fail(KelvoError("Nope."));
    EXPECT_EQ(test::errorOf<KelvoError>(a)->message(), "Nope.");
    EXPECT_EQ(test::errorOf<KelvoError>(b)->message(), "Nope.");
}

// A task body like a model's: sleeps in a loop, checking its token after every wait.
QCoro::Task<int> poll(SleepScheduler* scheduler, CancellationToken token, int* cycles, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        co_await sleepFor(*scheduler, 2s, token);
        ++*cycles;
    }
    co_return *cycles;
}

class VirtualTimeTest : public ::testing::Test {
protected:
    VirtualSleepScheduler scheduler;
};

TEST_F(VirtualTimeTest, LongPollRunsOnVirtualTime) {
    int cycles = 0;
    // 480 sleeps of 2 s each end after 960 s of virtual time, within the 2000 s limit given to
    // runUntil.
    auto task = TaskHandle<int>::start([&](CancellationToken t) { return poll(&scheduler, t, &cycles, 480); });
    auto start = scheduler.clock().continuous();
    ASSERT_TRUE(scheduler.runUntil([&] { return task.isFinished(); }, 2000s));
    EXPECT_EQ(test::await(task.value()), 480);
    EXPECT_EQ(scheduler.clock().continuous() - start, 960s);
    // No timer remains after the last sleep ends.
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

QCoro::Task<> sleepAndNote(SleepScheduler* scheduler, Clock::Duration d, std::string name,
                           std::vector<std::string>* order) {
    co_await sleepFor(*scheduler, d, {});
    // continuous() / 1ms is the virtual time in milliseconds, e.g. 1000 after one second.
    order->push_back(name + "@" + std::to_string(scheduler->clock().continuous() / 1ms));
}

TEST_F(VirtualTimeTest, SleepsEndAtTheirDeadlinesInOrder) {
    std::vector<std::string> order;
    auto late = sleepAndNote(&scheduler, 3s, "late", &order);
    auto early = sleepAndNote(&scheduler, 1s, "early", &order);
    auto same = sleepAndNote(&scheduler, 1s, "same", &order);
    // 999 ms is still 1 ms short of the earliest deadline.
    scheduler.advance(999ms);
    EXPECT_TRUE(order.empty());
    scheduler.advance(5s);
    // Sleeps with the same deadline end in the order they were started: "early" before "same".
    EXPECT_EQ(order, (std::vector<std::string>{"early@1000", "same@1000", "late@3000"}));
}

TEST_F(VirtualTimeTest, CancellingASleepingTaskEndsItWithCancellationAndDropsItsTimer) {
    int cycles = 0;
    auto task = TaskHandle<int>::start([&](CancellationToken t) { return poll(&scheduler, t, &cycles, 10); });
    // Sleeps end at 2 s and 4 s, so two cycles are done and the third waits for 6 s.
    scheduler.advance(5s);
    EXPECT_EQ(cycles, 2);
    task.cancel();
    // Cancellation resumes the task from the event loop, so pending events are run before
    // checking.
    VirtualSleepScheduler::drainEvents();
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    auto value = task.value();
    EXPECT_TRUE(test::errorOf<CancellationError>(value).has_value());
    // No further cycles follow, as the timer was dropped.
    scheduler.advance(60s);
    EXPECT_EQ(cycles, 2);
}

TEST_F(VirtualTimeTest, AlreadyCancelledTokenFailsBeforeWaiting) {
    CancellationToken token;
    token.cancel();
    // With the token already cancelled, the sleep fails at once and never registers a timer.
    auto task = sleepFor(scheduler, 1s, token);
    EXPECT_TRUE(task.isReady());
    EXPECT_TRUE(test::errorOf<CancellationError>(task).has_value());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST_F(VirtualTimeTest, SharedWorkOutlivesCancelledWaitersAndDroppedHandles) {
    int cycles = 0;
    CancellationToken firstCaller, secondCaller;
    auto shared = TaskHandle<int>::start([&](CancellationToken t) { return poll(&scheduler, t, &cycles, 2); });
    auto first = shared.value(firstCaller);
    auto second = shared.value(secondCaller);
    // Cancelling the first caller ends only its own wait; the shared work keeps running.
    firstCaller.cancel();
    VirtualSleepScheduler::drainEvents();
    EXPECT_TRUE(first.isReady());
    EXPECT_TRUE(test::errorOf<CancellationError>(first).has_value());
    {
        auto copy = shared;  // a dropped copy changes nothing
    }
    // Dropping the last handle does not stop the body either: 4 s later both sleeps are done and
    // the second caller gets 2.
    shared = {};
    scheduler.advance(4s);
    ASSERT_TRUE(second.isReady());
    EXPECT_EQ(test::await(second), 2);
}

TEST_F(VirtualTimeTest, TaskHandleRethrowsTheBodysError) {
    auto failing = [](SleepScheduler* s) -> QCoro::Task<> {
        co_await sleepFor(*s, 1s, {});
        // The error thrown after the sleep surfaces through value().
        throw KelvoError("Broken.");
    };
    auto task = TaskHandle<>::start([&](CancellationToken) { return failing(&scheduler); });
    scheduler.advance(1s);
    auto value = task.value();
    EXPECT_EQ(test::errorOf<KelvoError>(value)->message(), "Broken.");
}

TEST_F(VirtualTimeTest, ScopedTimerRestartsAndStops) {
    int fired = 0;
    {
        ScopedTimer timer(scheduler);
        timer.start(10s, [&] { ++fired; });
        scheduler.advance(9s);
        // Restarted at 9 s, the deadline moves to 19 s: nothing at 18 s, one firing at 19 s.
        timer.start(10s, [&] { ++fired; });  // restarted: counts from now
        scheduler.advance(9s);
        EXPECT_EQ(fired, 0);
        scheduler.advance(1s);
        EXPECT_EQ(fired, 1);
        EXPECT_FALSE(timer.isActive());
        // Started again, then the timer is destroyed at the end of this block before the 1 s
        // passes.
        timer.start(1s, [&] { ++fired; });
    }
    scheduler.advance(5s);  // the destroyed timer never fires
    EXPECT_EQ(fired, 1);
}

TEST(SystemSleepSchedulerTest, SleepEndsOnTheContinuousClock) {
    auto& scheduler = SleepScheduler::system();
    // Real time on the system scheduler: a deadline 20 ms ahead on the continuous clock.
    auto deadline = scheduler.clock().continuous() + 20ms;
    test::await(sleepUntil(scheduler, deadline, {}));
    EXPECT_GE(Clock::system().continuous(), deadline);
}

TEST(SystemSleepSchedulerTest, CancelledSleepEndsBeforeItsDeadline) {
    auto& scheduler = SleepScheduler::system();
    CancellationToken token;
    // An hour-long real sleep; cancelling it must end the task with CancellationError without
    // waiting for the deadline.
    auto task = sleepFor(scheduler, 1h, token);
    token.cancel();
    EXPECT_TRUE(test::errorOf<CancellationError>(task).has_value());
}

}  // namespace
}  // namespace kelvo
