#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/tunnel/DispatchGroup.h"
#include "Platform/tunnel/ReadSource.h"
#include "Platform/tunnel/Semaphore.h"
#include "Platform/tunnel/SerialQueue.h"
#include "Platform/tunnel/TimerSource.h"
#include "tests/Platform/tunnel/fakes/Await.h"

using namespace kelvo;
using namespace kelvo::tunnel;
using namespace std::chrono_literals;

namespace {

std::string currentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(SerialQueue, ThreadNamesKeepTheDistinguishingPartOfTheLabel) {
    struct Case {
        std::string label, expected;
    };
    for (const auto& c : std::vector<Case>{{"vpn.packet-flow", "vpn.packet-flow"},
                                           {"vpn.openvpn.core", "openvpn.core"},
                                           {"vpn.openvpn.control", "openvpn.control"},
                                           {"vpn.openvpn.recovery", "openvpn.recover"},
                                           {"vpn.diagnostics.lifecycle", "diagnostics.lif"}}) {
        auto queue = SerialQueue::make(c.label);
        std::string seen;
        queue->sync([&] { seen = currentThreadName(); });
        EXPECT_EQ(seen, c.expected) << c.label;
        EXPECT_EQ(queue->label(), c.label);
    }
}

TEST(SerialQueue, RunsWorkOneAtATimeInSubmissionOrder) {
    auto queue = SerialQueue::make("test.order");
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 500; ++i) {
        queue->async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            if (i % 50 == 0) std::this_thread::yield();
            running.fetch_sub(1);
        });
    }
    queue->sync([] {});
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncRethrowsRunsInlineOnItsOwnQueueAndSurvivesThrowingAsyncWork) {
    auto queue = SerialQueue::make("test.sync");
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);

    queue->async([] { throw std::runtime_error("dropped"); });
    bool nestedRan = false;
    SerialQueue* seen = nullptr;
    queue->sync([&] {
        seen = SerialQueue::current();
        queue->sync([&] { nestedRan = true; });  // would wait for itself forever if queued
    });
    EXPECT_TRUE(nestedRan);
    EXPECT_EQ(seen, queue.get());
    EXPECT_EQ(SerialQueue::current(), nullptr);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(SerialQueue, ReleasedFromItsOwnWorkFinishesWithoutDeadlock) {
    auto queue = SerialQueue::make("test.self");
    std::promise<void> released, done;
    auto outside = released.get_future();
    queue->async([q = queue, &outside, &done]() mutable {
        outside.wait();
        q.reset();  // the last owner lets go on the queue's own thread
        done.set_value();
    });
    queue.reset();
    released.set_value();
    EXPECT_EQ(done.get_future().wait_for(fakes::awaitBound), std::future_status::ready);
}

struct TimerFixture : ::testing::Test {
    ManualClock clock;
    ManualTimerDriver driver{clock};
    std::shared_ptr<SerialQueue> queue = SerialQueue::make("test.timers");
    std::vector<double> firedAt;  // on the queue

    std::shared_ptr<TimerSource> makeTimer() {
        auto timer = TimerSource::make(queue, driver);
        timer->setEventHandler([this] { firedAt.push_back(std::chrono::duration<double>(clock.monotonic()).count()); });
        return timer;
    }
    std::vector<double> fired() {
        std::vector<double> copy;
        queue->sync([&] { copy = firedAt; });
        return copy;
    }
};

TEST_F(TimerFixture, OneShotFiresAtItsDeadlineAndNotBefore) {
    auto timer = makeTimer();
    timer->schedule(15s);
    driver.advance(20s);  // not resumed: nothing is armed
    EXPECT_TRUE(fired().empty());

    timer->resume();
    driver.advance(14s);
    EXPECT_TRUE(fired().empty());
    driver.advance(1s);
    EXPECT_EQ(fired().size(), 1u);
    driver.advance(100s);
    EXPECT_EQ(fired().size(), 1u);
}

TEST_F(TimerFixture, RepeatingTimerFiresOncePerPeriodUntilCancelled) {
    auto timer = makeTimer();
    timer->schedule(60s, 60s, 5s);
    timer->resume();
    driver.advance(185s, [this] { queue->sync([] {}); });
    EXPECT_EQ(fired(), (std::vector<double>{60, 120, 180}));
    timer->cancel();
    driver.advance(600s);
    EXPECT_EQ(fired().size(), 3u);
    EXPECT_EQ(driver.armedCount(), 0u);
}

TEST_F(TimerFixture, CancelBeforeTheDeadlineAndDroppingTheTimerBothPreventTheHandler) {
    auto cancelled = makeTimer();
    cancelled->schedule(1s);
    cancelled->resume();
    cancelled->cancel();
    auto dropped = makeTimer();
    dropped->schedule(1s);
    dropped->resume();
    dropped.reset();
    driver.advance(2s);
    EXPECT_TRUE(fired().empty());
}

TEST_F(TimerFixture, RescheduleReplacesTheDeadline) {
    auto timer = makeTimer();
    timer->schedule(10s);
    timer->resume();
    driver.advance(5s);
    timer->schedule(10s);  // now 15 s from the start
    driver.advance(9s);
    EXPECT_TRUE(fired().empty());
    driver.advance(1s, [this] { queue->sync([] {}); });
    EXPECT_EQ(fired(), std::vector<double>{15.0});
}

TEST(SystemTimers, ARealTimerFires) {
    auto queue = SerialQueue::make("test.realtimer");
    auto timer = TimerSource::make(queue);
    std::promise<void> fired;
    timer->setEventHandler([&] { fired.set_value(); });
    timer->schedule(1ms);
    timer->resume();
    EXPECT_EQ(fired.get_future().wait_for(fakes::awaitBound), std::future_status::ready);
}

struct SemaphoreFixture : ::testing::Test {
    ManualClock clock;
    ManualTimerDriver driver{clock};
};

TEST_F(SemaphoreFixture, WaitTimesOutOnlyWhenTheClockPassesTheLimit) {
    Semaphore semaphore(0, driver);
    auto result = std::async(std::launch::async, [&] { return semaphore.wait(15s); });
    ASSERT_TRUE(driver.waitForArmed(1));
    driver.advance(14s);
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
    driver.advance(1s);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(driver.armedCount(), 0u);
}

TEST_F(SemaphoreFixture, SignalBeforeTheLimitWinsAndIsConsumedOnce) {
    Semaphore semaphore(0, driver);
    auto result = std::async(std::launch::async, [&] { return semaphore.wait(15s); });
    ASSERT_TRUE(driver.waitForArmed(1));
    semaphore.signal();
    EXPECT_TRUE(result.get());
    EXPECT_EQ(driver.armedCount(), 0u);  // the time-out is disarmed

    // A signal given before the wait is kept; the next wait finds nothing left.
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait(0s));
    EXPECT_FALSE(semaphore.wait(0s));
}

TEST(DispatchGroupTest, NotifyRunsOnceEverythingHasLeft) {
    auto queue = SerialQueue::make("test.group");
    DispatchGroup group;
    std::atomic<int> notified{0};
    group.enter();
    group.enter();
    group.notify(queue, [&] { ++notified; });
    group.leave();
    queue->sync([] {});
    EXPECT_EQ(notified, 0);
    group.leave();
    queue->sync([] {});
    EXPECT_EQ(notified, 1);
    group.notify(queue, [&] { ++notified; });  // nothing in flight: at once
    queue->sync([] {});
    EXPECT_EQ(notified, 2);
}

struct ReadSourceFixture : ::testing::Test {
    int fds[2] = {-1, -1};
    std::shared_ptr<SerialQueue> queue = SerialQueue::make("test.reader");
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0); }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

TEST_F(ReadSourceFixture, HandlerRunsOnTheQueueAgainWhileDataIsLeftUnread) {
    auto source = ReadSource::make(queue, fds[1]);
    ASSERT_TRUE(source);
    fakes::Signal signal;
    std::vector<std::string> received;
    bool onQueue = true;
    // Reads one datagram per call: the rest must bring the handler back without new writes.
    source->setEventHandler([&] {
        if (!queue->isCurrent()) onQueue = false;
        char buffer[16];
        auto n = ::recv(fds[1], buffer, sizeof buffer, 0);
        if (n > 0) signal.update([&] { received.emplace_back(buffer, n); });
    });
    for (const char* text : {"one", "two", "three"}) ASSERT_GT(::send(fds[0], text, strlen(text), 0), 0);
    source->resume();
    EXPECT_TRUE(signal.waitUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(onQueue);
    // Cancelled on the queue, no handler runs after this: the handler reads this test's locals.
    queue->sync([&] { source->cancel(); });
}

TEST_F(ReadSourceFixture, AHandlerThatEmptiedTheDescriptorIsCalledAgainForEachNewArrival) {
    auto source = ReadSource::make(queue, fds[1]);
    ASSERT_TRUE(source);
    fakes::Signal signal;
    std::vector<std::string> received;
    source->setEventHandler([&] {
        char buffer[16];
        ssize_t n;
        while ((n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0)
            signal.update([&] { received.emplace_back(buffer, n); });
        source->markEmptied();
    });
    source->resume();
    // One at a time, each after the handler has emptied the socket and the source waits again.
    for (const char* text : {"one", "two", "three"}) {
        std::size_t before = 0;
        signal.update([&] { before = received.size(); });
        ASSERT_GT(::send(fds[0], text, strlen(text), 0), 0);
        ASSERT_TRUE(signal.waitUntil([&] { return received.size() == before + 1; })) << text;
    }
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two", "three"}));
    queue->sync([&] { source->cancel(); });
}

TEST_F(ReadSourceFixture, CancelRunsTheCancelHandlerOnceAndLeavesTheDescriptorOpen) {
    auto source = ReadSource::make(queue, fds[1]);
    ASSERT_TRUE(source);
    std::atomic<int> events{0}, cancels{0};
    source->setEventHandler([&] {
        char buffer[16];
        while (::recv(fds[1], buffer, sizeof buffer, 0) > 0) {
        }
        ++events;
    });
    source->setCancelHandler([&] { ++cancels; });
    source->resume();
    queue->sync([&] { source->cancel(); });
    source->cancel();
    ASSERT_GT(::send(fds[0], "x", 1, 0), 0);
    queue->sync([] {});
    queue->sync([] {});
    EXPECT_EQ(events, 0);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), 0);  // still open: the owner closes it
    source.reset();
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), 0);
}

TEST_F(ReadSourceFixture, RefusesADescriptorThatIsNotOpen) {
    EXPECT_EQ(ReadSource::make(queue, -1), nullptr);
    int closed = ::dup(fds[0]);
    ::close(closed);
    EXPECT_EQ(ReadSource::make(queue, closed), nullptr);
}

}  // namespace
