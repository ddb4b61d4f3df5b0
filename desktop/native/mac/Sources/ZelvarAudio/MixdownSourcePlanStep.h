// The recorder's half of the hand-off to the mixdown: from what the recorder knows when its
// writer has finished (when the writer session started, when capture stopped, what it cut from
// the timeline, where the first sample landed, how much real audio each source gave and how much
// silence it synthesized) to the mixdown's expected capture duration, preserved sparse timeline
// and source plan.
#pragma once

#include <cstdint>
#include <optional>

#include "ZelvarAudioSupport/AudioMixdownSourcePlan.h"
#include "ZelvarAudioSupport/AudioTrackHealthSnapshot.h"
#include "ZelvarAudioSupport/SyntheticMuxProgress.h"
#include "zelvar/platform/media/media_time.h"

namespace zelvar::audio::recorder {

// The recorder's fields the step reads (all taken on the recorder queue).
struct MixdownSourcePlanInputs {
    std::optional<std::int64_t> encoderAcceptedAtMs;
    std::optional<std::int64_t> captureStoppedMonotonicAtMs;
    std::int64_t excludedTimelineDurationMs = 0;
    std::optional<platform::media::MediaTime> firstPersistedMediaPTS;
    std::optional<platform::media::MediaTime> sessionReferencePTS;
    std::int64_t preservedSparseTimelineMs = 0;
    SyntheticMuxDuration systemSyntheticMux;
    // The writer has a microphone input.
    bool hasMicInput = false;
    ActiveSourceEvidenceAccumulator systemEvidence;
    ActiveSourceEvidenceAccumulator microphoneEvidence;
};

struct MixdownSourcePlanStep {
    std::optional<double> expectedCaptureDurationSeconds;
    double preservedSparseSeconds = 0;
    AudioMixdownSourcePlan sourcePlan;

    bool operator==(const MixdownSourcePlanStep&) const = default;

    static MixdownSourcePlanStep make(const MixdownSourcePlanInputs& inputs);
};

}  // namespace zelvar::audio::recorder
