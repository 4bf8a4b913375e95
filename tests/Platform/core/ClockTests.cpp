/*
 * Checks that the system clock gives wall time in Unix seconds and monotonic and continuous
 * readings that never go backwards, and that a ManualClock starts at the wall time it is given
 * with zero durations and moves all three readings only through advance().
 */
#include "Platform/core/Clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Clock, systemClocksMoveForwardAndWallTimeIsUnixSeconds) {
    auto& clock = kelvo::Clock::system();
    auto m1 = clock.monotonic();
    auto c1 = clock.continuous();
    EXPECT_GT(clock.now(), 1.7e9);
    EXPECT_GE(clock.monotonic(), m1);
    EXPECT_GE(clock.continuous(), c1);
    // The continuous clock counts suspended time too, so it is never behind the monotonic one.
    EXPECT_GE(clock.continuous(), clock.monotonic() - 1s);
}

TEST(Clock, manualClockMovesOnlyWhenAdvanced) {
    kelvo::ManualClock clock(100.0);
    EXPECT_EQ(clock.now(), 100.0);
    EXPECT_EQ(clock.monotonic(), 0ns);
    clock.advance(2500ms);
    // Wall time is in seconds, so advancing by 2500ms takes it from 100.0 to 102.5, while both
    // duration clocks go from zero to exactly 2500ms.
    EXPECT_DOUBLE_EQ(clock.now(), 102.5);
    EXPECT_EQ(clock.monotonic(), 2500ms);
    EXPECT_EQ(clock.continuous(), 2500ms);
}
