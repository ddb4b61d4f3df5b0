/*
 * Pins when a stretch without accepted microphone frames is long enough to ask for recovery. One
 * table checks how the gap is measured, and the other checks the decision that compares this gap
 * with a trigger after looking at the track's state and frame count. Both functions work only from
 * their arguments, times included, so no clock or audio device is needed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ZelvarAudioSupport/MicAcceptedFrameGapWatchdogPolicy.h"

namespace zelvar::audio {
namespace {

using Policy = MicAcceptedFrameGapWatchdogPolicy;
using Decision = MicAcceptedFrameGapDecision;

// The gap runs from the later of the last frame's end and the last resume: 3600 - 1500 = 2100,
// whichever of the two is 1500. A negative anchor counts as absent. An anchor later than now gives
// no gap; with 1000 and 1300 at 1200, the earlier anchor is not used instead.
TEST(MicAcceptedFrameGapWatchdogPolicyTest, ObservedGap) {
    struct Case {
        std::optional<std::int64_t> lastFrameEnd;
        std::int64_t now;
        std::optional<std::int64_t> lastResumed;
        std::optional<std::int64_t> gap;
    };
    const std::optional<std::int64_t> none;
    const std::vector<Case> cases = {
        {1000, 3600, 1500, 2100}, {1500, 3600, 1000, 2100}, {1000, 3600, none, 2600},
        {none, 3600, 1500, 2100}, {none, 3600, none, none}, {-1, 3600, none, none},
        {-1, 3600, 200, 3400},    {1000, 3600, -5, 2600},   {1000, 1000, none, 0},
        {1000, 999, none, none},  {1000, 1200, 1300, none}, {0, -1, 0, none},
    };
    for (const auto& c : cases) {
        // In failure messages, -999 stands for an absent value; it differs from the -1 and -5 used
        // as real inputs.
        EXPECT_EQ(Policy::observedGapMs(c.lastFrameEnd, c.now, c.lastResumed), c.gap)
            << c.lastFrameEnd.value_or(-999) << " " << c.now << " " << c.lastResumed.value_or(-999);
    }
}

// Recovery needs a healthy track, accepted audio, a positive trigger and a gap strictly above it:
// 2100 recovers at a trigger of 2099 but not at 2100. The other rows mostly break one condition
// while the gap stays long, so a dropped check shows up by name.
TEST(MicAcceptedFrameGapWatchdogPolicyTest, DecisionTable) {
    struct Case {
        const char* name;
        AudioTrackState state;
        std::int64_t frames;
        std::optional<std::int64_t> lastFrameEnd;
        std::int64_t now;
        std::int64_t trigger;
        std::optional<std::int64_t> lastResumed;
        Decision expected;
    };
    const auto healthy = AudioTrackState::healthy;
    const std::optional<std::int64_t> none;
    const std::vector<Case> cases = {
        {"gap 2100 over 2000", healthy, 48000, 1000, 3600, 2000, 1500, Decision::recover},
        {"gap 2100 at a trigger of 2100", healthy, 48000, 1000, 3600, 2100, 1500,
         Decision::keepCurrentEngine},
        {"gap one past the trigger", healthy, 48000, 1000, 3600, 2099, 1500, Decision::recover},
        {"no audio accepted yet", healthy, 0, 1000, 3600, 2000, 1500, Decision::keepCurrentEngine},
        {"recovering", AudioTrackState::recovering, 48000, 1000, 3600, 2000, 1500,
         Decision::keepCurrentEngine},
        {"starting", AudioTrackState::starting, 48000, 1000, 9000, 2000, none,
         Decision::keepCurrentEngine},
        {"unavailable", AudioTrackState::unavailable, 48000, 1000, 9000, 2000, none,
         Decision::keepCurrentEngine},
        {"no anchor", healthy, 48000, none, 9000, 2000, none, Decision::keepCurrentEngine},
        {"watchdog off", healthy, 48000, 1000, 9000, 0, none, Decision::keepCurrentEngine},
        {"negative trigger", healthy, 48000, 1000, 9000, -1, none, Decision::keepCurrentEngine},
        {"negative now", healthy, 48000, 1000, -1, 2000, none, Decision::keepCurrentEngine},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            Policy::decide(c.state, c.frames, c.lastFrameEnd, c.now, c.trigger, c.lastResumed),
            c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace zelvar::audio
