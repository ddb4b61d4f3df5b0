/*
 * Exercises the policies around a hardware input stream: how many frames make a chunk, whether two
 * sample times join up, whether the measured rate matches the nominal one, and whether an
 * invalidated stream is rebuilt. The rate monitor carries state from one observation to the next,
 * so its tests feed cycles in time order and compare whole monitors to prove a reset. The other
 * policies are checked as plain input-to-answer tables.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/MicHALPolicies.h"

using namespace zelvar::audio;

TEST(MicHALChunkPolicy, TargetFrames) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double rate;
        std::int64_t frames;
    } cases[] = {{48000, 4800},
                 {44100, 4410},
                 {16000, 1600},
                 {15, 2},
                 {25, 3},
                 {5, 1},
                 {0, 1},
                 {-1, 1},
                 {inf, 1},
                 {nan, 1},
                 {1e300, std::numeric_limits<std::int64_t>::max()}};
    for (const auto& c : cases)
        EXPECT_EQ(MicHALChunkPolicy::targetFrames(c.rate), c.frames) << c.rate;
}

TEST(MicHALChunkPolicy, Continues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(MicHALChunkPolicy::continues(1000.0, 1000.4));
    EXPECT_TRUE(MicHALChunkPolicy::continues(1000.4, 1000.0));
    EXPECT_FALSE(MicHALChunkPolicy::continues(1000.0, 1000.5));
    EXPECT_FALSE(MicHALChunkPolicy::continues(std::nullopt, 1000.0));
    EXPECT_FALSE(MicHALChunkPolicy::continues(1000.0, std::nullopt));
    EXPECT_FALSE(MicHALChunkPolicy::continues(nan, nan));
}

namespace {
// Feeds contiguous 10 ms cycles and returns the index of the first mismatch, or -1.
int firstMismatch(MicHALRateMonitor& monitor, int cycles, std::int64_t frames, double t0 = 50.0,
                  int breakAt = -1) {
    // Each host time is computed from the index instead of being summed up, which keeps rounding
    // error from growing over hundreds of cycles. The default breakAt of -1 equals no index, so
    // every cycle is then contiguous.
    for (int i = 0; i < cycles; ++i) {
        if (monitor.observe(t0 + i * 0.01, frames, i != breakAt)) return i;
    }
    return -1;
}
}  // namespace

// 441 frames every 10 ms is 44100 Hz, about 8 % under nominal and outside the 5 % tolerance. Two
// seconds are 200 cycles, so the mismatch is due at index 200. One extra cycle is allowed because
// the decimal host times are not exact in binary.
TEST(MicHALRateMonitor, FlagsADeviationAtTheTwoSecondBoundary) {
    MicHALRateMonitor nominal(48000);
    EXPECT_EQ(firstMismatch(nominal, 450, 480), -1);

    MicHALRateMonitor slow(48000);
    int at = firstMismatch(slow, 450, 441);
    EXPECT_GE(at, 200);
    EXPECT_LE(at, 201);

    // A discontinuity restarts the window, so the mismatch is seen 2 s after it.
    MicHALRateMonitor interrupted(48000);
    // The break at cycle 100 starts the window over, and 100 + 200 gives the expected index 300.
    int late = firstMismatch(interrupted, 450, 441, 50.0, 100);
    EXPECT_GE(late, 300);
    EXPECT_LE(late, 301);
}

TEST(MicHALRateMonitor, UnusableInputsResetOrSkip) {
    MicHALRateMonitor monitor(48000);
    monitor.observe(1.0, 480, true);
    // A monitor that has seen nothing is the reference for a full reset, while the snapshot is the
    // reference for an ignored call.
    MicHALRateMonitor fresh(48000);
    MicHALRateMonitor snapshot = monitor;
    EXPECT_FALSE(monitor.observe(1.01, -1, true));
    EXPECT_EQ(monitor, snapshot);  // negative frames change nothing
    EXPECT_FALSE(monitor.observe(std::nullopt, 480, true));
    EXPECT_EQ(monitor, fresh);  // contiguous without host time resets
    monitor.observe(1.0, 480, true);
    EXPECT_FALSE(monitor.observe(std::numeric_limits<double>::infinity(), 480, false));
    EXPECT_EQ(monitor, fresh);

    // With a nominal rate of 0 there is nothing to compare against, so observing leaves the
    // monitor equal to a new one.
    MicHALRateMonitor broken(0);
    EXPECT_FALSE(broken.observe(1.0, 480, true));
    EXPECT_EQ(broken, MicHALRateMonitor(0));
}

TEST(MicHALRateMonitor, ToleranceEdgesAndTheClosingCycle) {
    // Contiguous cycles at 48000 Hz nominal; each cycle is (host seconds, frames). The answers
    // are rendered as one character a cycle: "." for false, "!" for a detected mismatch. A
    // 2-second window at exactly the nominal rate holds 96000 frames; 5 % is 4800 frames.
    struct Cycle {
        double host;
        std::int64_t frames;
    };
    struct Case {
        const char* name;
        std::vector<Cycle> cycles;
        std::string answers;
    };
    // The first cycle anchors the window and its frames count, so the limits are 96000 + 4800 =
    // 100800 and 96000 - 4800 = 91200. In the row that opens a next window, the first window holds
    // 96000 and passes, and the second holds the 100801 delivered at 2.0 s and fails at 4.0 s.
    const std::vector<Case> cases = {
        {"one frame inside the upper edge", {{0.0, 100799}, {2.0, 480}}, ".."},
        {"one frame past the upper edge", {{0.0, 100801}, {2.0, 480}}, ".!"},
        {"one frame inside the lower edge", {{0.0, 91201}, {2.0, 480}}, ".."},
        {"one frame past the lower edge", {{0.0, 91199}, {2.0, 480}}, ".!"},
        // The closing cycle's frames belong to the next window, not to the measured one.
        {"closing frames would push past the upper edge", {{0.0, 100799}, {2.0, 2}}, ".."},
        {"closing frames would pull inside the lower edge", {{0.0, 91199}, {2.0, 2}}, ".!"},
        {"the closing cycle opens the next window with its frames",
         {{0.0, 96000}, {2.0, 100801}, {4.0, 480}},
         "..!"},
        {"frames between anchor and closing cycle count",
         {{0.0, 50000}, {1.0, 50801}, {2.0, 480}},
         "..!"},
    };
    for (const auto& c : cases) {
        MicHALRateMonitor monitor(48000);
        std::string answers;
        for (const auto& cycle : c.cycles) {
            answers += monitor.observe(cycle.host, cycle.frames, true) ? "!" : ".";
        }
        EXPECT_EQ(answers, c.answers) << c.name;
    }
}

// The number is the count of rebuilds already made: 0 to 2 still allow another, 3 does not. A dead
// device or a removed stream is refused from the first time on.
TEST(MicHALRebuildPolicy, OnlyRateProblemsAreRebuiltThreeTimes) {
    using R = MicHALInvalidationReason;
    EXPECT_TRUE(MicHALRebuildPolicy::shouldRebuild(R::rateMismatch, 2));
    EXPECT_FALSE(MicHALRebuildPolicy::shouldRebuild(R::rateMismatch, 3));
    EXPECT_TRUE(MicHALRebuildPolicy::shouldRebuild(R::nominalRateChanged, 0));
    for (int n : {0, 1, 5}) {
        EXPECT_FALSE(MicHALRebuildPolicy::shouldRebuild(R::deviceNotAlive, n));
        EXPECT_FALSE(MicHALRebuildPolicy::shouldRebuild(R::inputStreamRemoved, n));
    }
}

// Parsing is case-sensitive, and each token must come back unchanged after a trip through the
// enum.
TEST(MicHALInvalidationReason, RawValuesRoundTrip) {
    const char* raws[] = {"rate-mismatch", "nominal-rate-changed", "input-stream-removed",
                          "device-not-alive"};
    for (const char* raw : raws) {
        auto reason = fromRaw<MicHALInvalidationReason>(raw);
        ASSERT_TRUE(reason.has_value()) << raw;
        EXPECT_EQ(rawValue(*reason), raw);
    }
    EXPECT_FALSE(fromRaw<MicHALInvalidationReason>("Rate-Mismatch").has_value());
}
