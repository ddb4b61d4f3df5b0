/*
 * Checks two policies against tables of inputs and expected results. The first picks direct use,
 * conversion or rejection from sample rates, channel counts, interleaving and the PCM flag. The
 * second compares a buffer's incoming time with the expected one and appends it, trims it, puts
 * silence before it, drops it or rejects it. Both are called without an object, so the rows don't
 * depend on each other.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ZelvarAudioSupport/SystemAudioRouteFormatPolicy.h"

using namespace zelvar::audio;

// A rate difference of 0.4 still counts as equal, while 0.5 needs conversion. A rate that is zero
// or not finite, a channel count below 1 or a non-PCM format is rejected even when the rest
// matches.
TEST(SystemAudioRouteFormatPolicy, Decide) {
    using D = SystemAudioRouteFormatDecision;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double src, dst;
        std::int64_t srcCh, dstCh;
        bool srcInter, dstInter, pcm;
        D expected;
    } cases[] = {
        {48000, 48000, 2, 2, false, false, true, D::direct},
        {48000.4, 48000, 2, 2, false, false, true, D::direct},
        {48000.5, 48000, 2, 2, false, false, true, D::convert},
        {44100, 48000, 2, 2, false, false, true, D::convert},
        {48000, 48000, 1, 2, false, false, true, D::convert},
        {48000, 48000, 2, 2, true, false, true, D::convert},
        {nan, 48000, 2, 2, false, false, true, D::reject},
        {inf, 48000, 2, 2, false, false, true, D::reject},
        {48000, 0, 2, 2, false, false, true, D::reject},
        {48000, 48000, 0, 2, false, false, true, D::reject},
        {48000, 48000, 2, -1, false, false, true, D::reject},
        {48000, 48000, 2, 2, false, false, false, D::reject},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemAudioRouteFormatPolicy::decide(c.src, c.dst, c.srcCh, c.dstCh, c.srcInter,
                                                       c.dstInter, c.pcm),
                  c.expected)
            << c.src << " " << c.dst << " " << c.srcCh << " " << c.dstCh;
    }
}

namespace {
SystemAudioTimelineTicks t(std::int64_t v, std::int32_t scale = 48000) { return {v, scale}; }
// The arguments are the start, the duration left to append, the trim, the silence and the next
// expected time.
SystemAudioPTSDecision append(std::int64_t pts, std::int64_t dur, std::int64_t trim,
                              std::int64_t gap, std::int64_t next) {
    return SystemAudioPTSDecision::appending({t(pts), t(dur), t(trim), t(gap), t(next)});
}
}  // namespace

TEST(SystemAudioPTSContinuityPolicy, Decision) {
    using P = SystemAudioPTSContinuityPolicy;
    // big - 10 leaves room for 10 ticks, so adding a duration of 480 would overflow.
    const auto big = std::numeric_limits<std::int64_t>::max();
    // Incoming 900 against expected 1000 trims 100, leaves 480 - 100 = 380 and ends at 1380.
    // Incoming 1200 is 200 late, which a limit of 200 still fills and 199 rejects; the next time
    // is 1200 + 480 = 1680. A buffer ending exactly at the expected 1480 adds nothing and is
    // dropped.
    struct Case {
        const char* name;
        SystemAudioTimelineTicks incoming;
        std::optional<SystemAudioTimelineTicks> expected;
        SystemAudioTimelineTicks duration, gap;
        SystemAudioPTSDecision result;
    } cases[] = {
        {"overlap is trimmed", t(900), t(1000), t(480), t(200), append(1000, 380, 100, 0, 1380)},
        {"gap at the limit gets silence", t(1200), t(1000), t(480), t(200),
         append(1200, 480, 0, 200, 1680)},
        {"gap past the limit", t(1200), t(1000), t(480), t(199),
         SystemAudioPTSDecision::rejectExcessiveGap()},
        {"whole buffer already covered", t(1000), t(2000), t(480), t(200),
         SystemAudioPTSDecision::dropOverlap()},
        {"ends exactly at the expected point", t(1000), t(1480), t(480), t(200),
         SystemAudioPTSDecision::dropOverlap()},
        {"first buffer appended whole", t(500), std::nullopt, t(480), t(0),
         append(500, 480, 0, 0, 980)},
        {"zero duration", t(1000), t(1000), t(0), t(200), SystemAudioPTSDecision::rejectInvalid()},
        {"negative incoming", t(-1), t(1000), t(480), t(200),
         SystemAudioPTSDecision::rejectInvalid()},
        {"negative gap limit", t(1000), t(1000), t(480), t(-1),
         SystemAudioPTSDecision::rejectInvalid()},
        {"duration in another timescale", t(1000), t(1000), t(480, 44100), t(200),
         SystemAudioPTSDecision::rejectInvalid()},
        {"expected in another timescale", t(1000), t(1000, 44100), t(480), t(200),
         SystemAudioPTSDecision::rejectInvalid()},
        {"negative expected", t(1000), t(-5), t(480), t(200),
         SystemAudioPTSDecision::rejectInvalid()},
        {"end overflows", t(big - 10), std::nullopt, t(480), t(0),
         SystemAudioPTSDecision::rejectInvalid()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::decision(c.incoming, c.expected, c.duration, c.gap), c.result) << c.name;
    }
}

// The constructor itself refuses these scales, whereas positive scales that differ get
// rejectInvalid from the policy above.
TEST(SystemAudioTimelineTicksDeathTest, NonPositiveTimescaleStopsTheProcess) {
    EXPECT_DEATH(SystemAudioTimelineTicks(1, 0), "timescale");
    EXPECT_DEATH(SystemAudioTimelineTicks(1, -48000), "timescale");
}
