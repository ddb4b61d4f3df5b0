/*
 * Checks how one step turns a stopped recording's clock readings and per-source counters into an
 * expected duration and a source plan for the mixdown. Each row takes a fresh baseline, lets its
 * change function alter a few inputs, and runs the step once, so a different result can only come
 * from that alteration. The rows vary the duration and the microphone's presence, while the
 * preserved sparse time and the system evidence must come out the same throughout.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ZelvarAudio/MixdownSourcePlanStep.h"

using namespace zelvar::audio;
using namespace zelvar::audio::recorder;
using zelvar::platform::media::MediaTime;

namespace {

// A recording that ran from 10 000 ms to 70 000 ms with 2 s cut from its timeline, one second of
// accepted audio per source and a quarter second of synthetic system silence.
MixdownSourcePlanInputs baseline() {
    // Gives 70 000 - 10 000 - 2 000 = 58 000 ms, the 58.0 s trusted duration, and 12 000 / 48 000
    // s = 250 ms of synthetic silence. No presentation times are set, so that duration stands
    // uncorrected.
    MixdownSourcePlanInputs in;
    in.encoderAcceptedAtMs = 10'000;
    in.captureStoppedMonotonicAtMs = 70'000;
    in.excludedTimelineDurationMs = 2'000;
    in.preservedSparseTimelineMs = 1'500;
    in.systemSyntheticMux.add(12'000, 48'000);
    in.hasMicInput = true;
    in.systemEvidence.record(1'000.0, 48'000, 1'000.0);
    in.microphoneEvidence.record(1'000.0, 16'000, 1'000.0);
    return in;
}

}  // namespace

TEST(MixdownSourcePlanStep, ExpectedDurationPlanAndSparseTimeline) {
    const struct {
        const char* name;
        std::function<void(MixdownSourcePlanInputs&)> change;
        std::optional<double> expected;
        bool microphone;
    } cases[] = {
        {"trusted duration alone", [](auto&) {}, 58.0, true},
        {"first sample a quarter second after the session reference",
         [](auto& in) {
             // The reference is 100 s and the first sample 401/4 = 100.25 s, so 0.25 s comes off:
             // 57.75.
             in.sessionReferencePTS = MediaTime::make(100, 1);
             in.firstPersistedMediaPTS = MediaTime::make(401, 4);
         },
         57.75, true},
        // The written tracks begin at the session start, a late first sample's gap inside them.
        {"tracks from the session start 200 ms before the reference, first sample 4 s late",
         [](auto& in) {
             in.sessionReferencePTS = MediaTime::make(100, 1);
             in.sessionStartPTS = MediaTime::make(998, 10);
             in.firstPersistedMediaPTS = MediaTime::make(104, 1);
         },
         58.2, true},
        {"a first sample kept before the session start is the origin",
         [](auto& in) {
             // The session starts at 99.8 s but the sample lies at 99.5 s. The earlier of the two
             // is the origin, 0.5 s before the reference, which gives 58.5.
             in.sessionReferencePTS = MediaTime::make(100, 1);
             in.sessionStartPTS = MediaTime::make(998, 10);
             in.firstPersistedMediaPTS = MediaTime::make(995, 10);
         },
         58.5, true},
        {"no sample persisted: tracks from the session start all the same",
         [](auto& in) {
             in.sessionReferencePTS = MediaTime::make(100, 1);
             in.sessionStartPTS = MediaTime::make(998, 10);
         },
         58.2, true},
        {"non-numeric session reference: trusted duration",
         [](auto& in) {
             in.sessionReferencePTS = MediaTime::indefinite();
             in.firstPersistedMediaPTS = MediaTime::make(401, 4);
         },
         58.0, true},
        {"stopped before the writer session started",
         [](auto& in) { in.encoderAcceptedAtMs.reset(); }, std::nullopt, true},
        {"no stop instant", [](auto& in) { in.captureStoppedMonotonicAtMs.reset(); }, std::nullopt,
         true},
        {"trusted duration of 0 ms", [](auto& in) { in.excludedTimelineDurationMs = 60'000; },
         std::nullopt, true},
        {"no microphone input although frames were counted",
         [](auto& in) { in.hasMicInput = false; }, 58.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MixdownSourcePlanInputs in = baseline();
        c.change(in);
        const MixdownSourcePlanStep step = MixdownSourcePlanStep::make(in);
        // Compared without a tolerance, and an empty optional matches only an empty one, so a
        // missing duration cannot pass as 0.
        EXPECT_EQ(step.expectedCaptureDurationSeconds, c.expected);
        EXPECT_EQ(step.preservedSparseSeconds, 1.5);
        EXPECT_EQ(step.sourcePlan.system, (AudioMixdownSourceEvidence{48'000, 1'000, 250}));
        if (c.microphone) {
            EXPECT_EQ(step.sourcePlan.microphone, (AudioMixdownSourceEvidence{16'000, 1'000, 0}));
        } else {
            // The baseline still holds microphone evidence here; the cleared input flag alone must
            // drop the source.
            EXPECT_EQ(step.sourcePlan.microphone, std::nullopt);
        }
    }
}
