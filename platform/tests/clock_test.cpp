/*
 * Checks RealClock against the host's clocks and ManualClock against worked values. Real readings
 * are bracketed between an earlier and a later one, since time moves between calls, while the
 * manual clock is compared exactly through a sequence in which each step builds on the last.
 */
#include "zelvar/platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

namespace zelvar::platform {
namespace {

using namespace std::chrono_literals;

TEST(RealClockTest, ReadsTheHostClocks) {
    const Clock& clock = RealClock::instance();
    timespec boot{};
    timespec wall{};
    const auto continuousBefore = clock.continuousMs();
    const auto wallBefore = clock.wallMs();
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_REALTIME, &wall);
    const auto continuousAfter = clock.continuousMs();
    const auto wallAfter = clock.wallMs();
    // Drops the fraction of a millisecond: 5 s and 1,999,999 ns give 5,001.
    const std::int64_t bootMs = boot.tv_sec * 1000 + boot.tv_nsec / 1'000'000;
    const std::int64_t wallMs = wall.tv_sec * 1000 + wall.tv_nsec / 1'000'000;
    EXPECT_LE(continuousBefore, bootMs);
    EXPECT_GE(continuousAfter, bootMs);
    EXPECT_LE(wallBefore, wallMs);
    EXPECT_GE(wallAfter, wallMs);

    // The awake clock shares steady_clock's origin, so deadlines convert directly.
    const auto steadyBefore = std::chrono::steady_clock::now().time_since_epoch();
    const auto awake = clock.awakeNow().time_since_epoch();
    const auto steadyAfter = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_LE(steadyBefore, awake);
    EXPECT_GE(steadyAfter, awake);
}

TEST(RealClockTest, MonotonicClocksNeverGoBack) {
    const Clock& clock = RealClock::instance();
    auto lastAwake = clock.awakeNow();
    auto lastContinuous = clock.continuousMs();
    for (int i = 0; i < 10000; ++i) {
        const auto awake = clock.awakeNow();
        const auto continuous = clock.continuousMs();
        // Equal readings are allowed, since two quick calls can fall within the same clock tick.
        ASSERT_GE(awake, lastAwake);
        ASSERT_GE(continuous, lastContinuous);
        lastAwake = awake;
        lastContinuous = continuous;
    }
}

TEST(ManualClockTest, MovesOnlyWhenTold) {
    ManualClock clock(ManualClock::Start{
        .continuousMs = 5'000, .awake = AwakeTime(10s), .wallMs = 1'700'000'000'000});
    EXPECT_EQ(clock.continuousMs(), 5'000);
    EXPECT_EQ(clock.awakeMs(), 10'000);
    EXPECT_EQ(clock.wallMs(), 1'700'000'000'000);

    // 5,000 ms plus 1.5 ms reads as 5,001, but the half is kept, so the next 0.5 ms brings it to
    // 5,002.
    clock.advance(1500us);
    EXPECT_EQ(clock.continuousMs(), 5'001);
    EXPECT_EQ(clock.awakeNow(), AwakeTime(10s + 1500us));
    clock.advance(500us);
    EXPECT_EQ(clock.continuousMs(), 5'002) << "sub-millisecond steps accumulate";

    // A negative step and a target in the past both leave the clock at 10.002 s.
    clock.advance(-1s);
    EXPECT_EQ(clock.awakeNow(), AwakeTime(10s + 2ms)) << "time never runs backwards";
    clock.advanceTo(AwakeTime(5s));
    EXPECT_EQ(clock.awakeNow(), AwakeTime(10s + 2ms));
    clock.advanceTo(AwakeTime(12s));
    EXPECT_EQ(clock.awakeNow(), AwakeTime(12s));
    // 12 s is 2 s past the awake start of 10 s, so the continuous clock reads 5,000 + 2,000.
    EXPECT_EQ(clock.continuousMs(), 7'000);

    // Sleep moves the continuous and wall clocks by 3,600,000 ms, while the awake clock stands
    // still.
    clock.simulateSleep(1h);
    EXPECT_EQ(clock.awakeNow(), AwakeTime(12s));
    EXPECT_EQ(clock.continuousMs(), 7'000 + 3'600'000);
    EXPECT_EQ(clock.wallMs(), 1'700'000'000'000 + 2'000 + 3'600'000);

    // Setting the wall time leaves the continuous clock alone, so intervals measured on it are
    // unaffected.
    clock.setWallMs(42);
    EXPECT_EQ(clock.wallMs(), 42);
    EXPECT_EQ(clock.continuousMs(), 7'000 + 3'600'000);
}

}  // namespace
}  // namespace zelvar::platform
