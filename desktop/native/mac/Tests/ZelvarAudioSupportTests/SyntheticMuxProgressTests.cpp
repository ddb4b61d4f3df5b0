/*
 * Checks the arithmetic and the yes-or-no rules that decide how far synthetic audio may move ahead
 * on the system and microphone tracks. Durations add up from frame counts and rates; the policies
 * are static functions of their arguments, while the two state types remember the next timestamp
 * between calls. Much of the checking concerns boundaries: an exact timeout, an exact chunk
 * length, and invalid or infinite times, which must leave the state as it was. Within a state test
 * the order of calls matters, since later expectations depend on what was recorded before.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ZelvarAudioSupport/SyntheticMuxProgress.h"

using namespace zelvar::audio;

namespace {
// Builds value / scale seconds, so secs(2500, 1000) is 2.5 s. Different scales can name the same
// instant.
MediaTime secs(std::int64_t value, std::int32_t scale = 1) { return MediaTime::make(value, scale); }
}  // namespace

// Two blocks of 480 frames at 48000 Hz are 0.01 s each, 0.02 s or 20 ms together. A single frame
// lasts about 0.02 ms and still counts as 1 ms, so a non-empty duration does not vanish in the
// conversion.
TEST(SyntheticMuxDuration, AddsAndRoundsUp) {
    SyntheticMuxDuration d;
    d.add(480, 48000);
    d.add(480, 48000);
    EXPECT_DOUBLE_EQ(d.seconds, 0.02);
    EXPECT_EQ(d.milliseconds(), 20);

    SyntheticMuxDuration one;
    one.add(1, 48000);
    EXPECT_EQ(one.milliseconds(), 1);

    SyntheticMuxDuration none;
    // Frame counts that are not positive and rates that are zero, NaN or infinite add nothing. One
    // NaN let through would turn the running sum into NaN for good.
    none.add(0, 48000);
    none.add(-5, 48000);
    none.add(480, 0);
    none.add(480, std::numeric_limits<double>::quiet_NaN());
    none.add(480, std::numeric_limits<double>::infinity());
    EXPECT_EQ(none.seconds, 0);
    EXPECT_EQ(none.milliseconds(), 0);

    // A result too large for 64 bits stops at the maximum, because converting such a double to an
    // integer is undefined behaviour in C++.
    SyntheticMuxDuration huge{1e300};
    EXPECT_EQ(huge.milliseconds(), std::numeric_limits<std::int64_t>::max());
    // 2^63 is one more than the largest 64-bit value, yet that largest value itself becomes 2^63
    // when converted to double. A limit check written with > instead of >= would let this case
    // through.
    SyntheticMuxDuration edge{9223372036854775.808};  // x 1000 = 2^63 exactly
    EXPECT_EQ(edge.milliseconds(), std::numeric_limits<std::int64_t>::max());
}

// The first row is the one combination that advances. Each later row changes a single argument
// from it, so a failure points at the condition concerned.
TEST(SystemMuxProgressPolicy, ShouldAdvance) {
    EXPECT_TRUE(SystemMuxProgressPolicy::shouldAdvance(0, 16000, true, true, false));
    EXPECT_FALSE(SystemMuxProgressPolicy::shouldAdvance(0, 16000, true, true, true));
    EXPECT_FALSE(SystemMuxProgressPolicy::shouldAdvance(1, 16000, true, true, false));
    EXPECT_FALSE(SystemMuxProgressPolicy::shouldAdvance(0, 0, true, true, false));
    EXPECT_FALSE(SystemMuxProgressPolicy::shouldAdvance(0, 16000, false, true, false));
    EXPECT_FALSE(SystemMuxProgressPolicy::shouldAdvance(0, 16000, true, false, false));
}

TEST(SystemMuxProgressState, FreezeLastsTheTimeoutAfterRealProgress) {
    SystemMuxProgressState state(secs(3));
    EXPECT_EQ(state.nextPTS, secs(3));
    // Starts a freeze at clock time 10000. With a timeout of 5000 it holds at 14999 and is over at
    // 15000, since the end is exclusive.
    state.observeRealSourceProgress(secs(10), 10000);
    EXPECT_TRUE(state.holdsSyntheticProgress(14999, 5000));
    EXPECT_TRUE(state.holdsSyntheticProgress(9000, 5000));  // a clock before the renewal
    EXPECT_FALSE(state.holdsSyntheticProgress(15000, 5000));
    // The query that finds the freeze expired also clears it, so holdsSyntheticProgress is not a
    // pure read. That is why 14000, which lies inside the old window, no longer holds afterwards.
    EXPECT_FALSE(state.realSourceFreezeRenewedAtMs.has_value());
    EXPECT_FALSE(state.holdsSyntheticProgress(14000, 5000));

    // An older or equal end time does not renew the freeze; a later one does.
    state.observeRealSourceProgress(secs(10), 20000);
    state.observeRealSourceProgress(secs(9), 20000);
    // Expiry drops the renewal time but keeps 10 s as the latest real end, so neither 10 s nor 9 s
    // counts as progress here.
    EXPECT_FALSE(state.holdsSyntheticProgress(20001, 5000));
    state.observeRealSourceProgress(secs(11), 20000);
    EXPECT_TRUE(state.holdsSyntheticProgress(20001, 5000));

    // Ignored inputs.
    SystemMuxProgressState other;
    // A negative clock reading, an invalid time and an infinite time are each ignored. An infinite
    // end, if stored, could never be exceeded and would block later renewals.
    other.observeRealSourceProgress(secs(1), -1);
    other.observeRealSourceProgress(MediaTime::invalid(), 5);
    other.observeRealSourceProgress(MediaTime::positiveInfinity(), 5);
    EXPECT_FALSE(other.latestObservedRealEndPTS.has_value());
    other.observeRealSourceProgress(secs(1), 100);
    EXPECT_FALSE(other.holdsSyntheticProgress(100, 0));  // a timeout of 0 never holds

    other.recordAccepted(secs(7));
    EXPECT_EQ(other.nextPTS, secs(7));
    other.reset();
    EXPECT_FALSE(other.nextPTS || other.latestObservedRealEndPTS ||
                 other.realSourceFreezeRenewedAtMs);
}

// A healthy microphone may advance when the other conditions hold. A recovering one needs a
// pending transaction, or an episode that is either not rearmed or is retained. An unavailable one
// needs retained, and disabled or starting ones are refused whatever the flags say. The last six
// rows start from the healthy row and spoil one further condition each.
TEST(MicMuxProgressPolicy, ShouldAdvance) {
    using S = AudioTrackState;
    // Rows fill these members by position, and the members follow the argument order of
    // shouldAdvance. The neighbouring bools would swap without a compile error, so keep both
    // orders in step.
    struct Case {
        const char* name;
        S mic;
        bool episode, rearm, retained, pending;
        std::int64_t micFrames;
        S system;
        std::int64_t systemFrames;
        bool cursor, writing, writerError, expected;
    } cases[] = {
        {"healthy", S::healthy, false, false, false, false, 100, S::healthy, 100, true, true, false,
         true},
        {"recovering, transaction pending", S::recovering, false, false, false, true, 100,
         S::healthy, 100, true, true, false, true},
        {"recovering, plain episode", S::recovering, true, false, false, false, 100, S::healthy,
         100, true, true, false, true},
        {"recovering, rearm not retained", S::recovering, true, true, false, false, 100, S::healthy,
         100, true, true, false, false},
        {"recovering, rearm retained", S::recovering, true, true, true, false, 100, S::healthy, 100,
         true, true, false, true},
        {"recovering, no episode", S::recovering, false, false, true, false, 100, S::healthy, 100,
         true, true, false, false},
        {"unavailable, retained", S::unavailable, false, false, true, false, 100, S::healthy, 100,
         true, true, false, true},
        {"unavailable, not retained", S::unavailable, false, false, false, false, 100, S::healthy,
         100, true, true, false, false},
        {"disabled", S::disabled, true, false, true, true, 100, S::healthy, 100, true, true, false,
         false},
        {"starting", S::starting, true, false, true, true, 100, S::healthy, 100, true, true, false,
         false},
        {"no mic frames", S::healthy, false, false, false, false, 0, S::healthy, 100, true, true,
         false, false},
        {"system starting", S::healthy, false, false, false, false, 100, S::starting, 100, true,
         true, false, false},
        {"no system frames", S::healthy, false, false, false, false, 100, S::healthy, 0, true, true,
         false, false},
        {"no cursor", S::healthy, false, false, false, false, 100, S::healthy, 100, false, true,
         false, false},
        {"writer not writing", S::healthy, false, false, false, false, 100, S::healthy, 100, true,
         false, false, false},
        {"writer error", S::healthy, false, false, false, false, 100, S::healthy, 100, true, true,
         true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicMuxProgressPolicy::shouldAdvance(
                      c.mic, c.episode, c.rearm, c.retained, c.pending, c.micFrames, c.system,
                      c.systemFrames, c.cursor, c.writing, c.writerError),
                  c.expected)
            << c.name;
    }
}

TEST(MicMuxProgressPolicy, ChunksAndUnpacedGap) {
    // Chunks are handed out as whole seconds: 2.5 s of gap gives 1 s, exactly 1 s gives 1 s, and
    // 0.999 s gives none yet.
    EXPECT_EQ(MicMuxProgressPolicy::nextChunkDuration(secs(2500, 1000)), secs(1));
    EXPECT_EQ(MicMuxProgressPolicy::nextChunkDuration(secs(16000, 16000)), secs(1));
    EXPECT_FALSE(MicMuxProgressPolicy::nextChunkDuration(secs(999, 1000)).has_value());
    EXPECT_FALSE(MicMuxProgressPolicy::nextChunkDuration(MediaTime::invalid()).has_value());
    EXPECT_FALSE(
        MicMuxProgressPolicy::nextChunkDuration(MediaTime::positiveInfinity()).has_value());

    using P = MicMuxProgressPolicy;
    // Subtracts what was already paced from the observed gap: 5 - 2 = 3. More paced than observed
    // gives 0 instead of a negative gap, and a missing paced duration counts as 0.
    EXPECT_EQ(P::unpacedObservedGapSeconds(5.0, secs(2)), 3.0);
    EXPECT_EQ(P::unpacedObservedGapSeconds(1.0, secs(2)), 0.0);
    EXPECT_EQ(P::unpacedObservedGapSeconds(5.0, std::nullopt), 5.0);
    EXPECT_EQ(P::unpacedObservedGapSeconds(5.0, secs(0)), 5.0);
    // No observed gap, or a negative or infinite paced duration, gives no value at all, which
    // callers must tell apart from a gap of 0.
    EXPECT_FALSE(P::unpacedObservedGapSeconds(std::nullopt, secs(2)).has_value());
    EXPECT_FALSE(P::unpacedObservedGapSeconds(5.0, secs(-1)).has_value());
    EXPECT_FALSE(P::unpacedObservedGapSeconds(5.0, MediaTime::positiveInfinity()).has_value());
    EXPECT_EQ(P::unpacedObservedGapSeconds(std::numeric_limits<double>::quiet_NaN(), secs(1)), 0.0);
}

TEST(MicMuxProgressState, ChunksMustBeContiguous) {
    MicMuxProgressState state;
    EXPECT_FALSE(state.acceptedDuration().has_value());
    // The first chunk may start anywhere and fixes startPTS. Each later one must begin exactly at
    // nextPTS, so the accepted duration is simply nextPTS - startPTS, here 12 - 10 = 2 s.
    EXPECT_TRUE(state.recordAccepted(secs(10), secs(11)));
    EXPECT_EQ(state.startPTS, secs(10));
    EXPECT_EQ(state.nextPTS, secs(11));
    EXPECT_TRUE(state.recordAccepted(secs(11), secs(12)));
    EXPECT_EQ(state.startPTS, secs(10));
    EXPECT_EQ(state.acceptedDuration(), secs(2));
    // Refused: a start at 12.5 s leaves a hole after 12 s, and the next two chunks have no length
    // or no valid end. None of them moves nextPTS, as the accepted chunk from 12 s then shows.
    EXPECT_FALSE(state.recordAccepted(secs(12500, 1000), secs(13500, 1000)));
    EXPECT_FALSE(state.recordAccepted(secs(12), secs(12)));
    EXPECT_FALSE(state.recordAccepted(secs(12), MediaTime::invalid()));
    EXPECT_TRUE(state.recordAccepted(secs(12000, 1000), secs(13)));  // same instant, other scale
    EXPECT_EQ(state.nextPTS, secs(13));
    state.reset();
    EXPECT_FALSE(state.startPTS || state.nextPTS);
}
