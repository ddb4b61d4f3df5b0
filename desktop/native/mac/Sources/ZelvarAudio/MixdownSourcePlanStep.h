// The recorder's half of the hand-off to the mixdown: from what the recorder knows when its
// writer has finished (when the writer session started, when capture stopped, what it cut from
// the timeline, where the written tracks begin, how much real audio each source gave and how much
// silence it synthesized) to the mixdown's expected capture duration, preserved sparse timeline
// and source plan.
//
// The expected duration is measured from the same origin as the written tracks. The writer
// begins every track at its session start and writes the stretch before a track's first sample
// as silence, so a source that starts late leaves a leading gap inside the tracks, not a shorter
// timeline: the origin is the session start (or an earlier first sample, should a writer keep
// one), never a first sample that came later. The status file's media timeline duration is the
// same figure (`writtenMediaTimelineDurationMs`).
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
    // The writer's session start: where every written track begins.
    std::optional<platform::media::MediaTime> sessionStartPTS;
    std::int64_t preservedSparseTimelineMs = 0;
    SyntheticMuxDuration systemSyntheticMux;
    // The writer has a microphone input.
    bool hasMicInput = false;
    ActiveSourceEvidenceAccumulator systemEvidence;
    ActiveSourceEvidenceAccumulator microphoneEvidence;
};

// The recorder's anchors of the written tracks' timeline (taken on the recorder queue).
struct WrittenTimelineAnchors {
    std::optional<platform::media::MediaTime> firstPersistedMediaPTS;
    // The writer's session start: where every written track begins.
    std::optional<platform::media::MediaTime> sessionStartPTS;
    std::optional<platform::media::MediaTime> sessionReferencePTS;
};

// Where the written tracks begin: the session start, or the first persisted sample when that
// lies earlier (or when the session start is unknown). Nothing when neither is numeric.
std::optional<platform::media::MediaTime> writtenTrackOrigin(
    const std::optional<platform::media::MediaTime>& firstPersistedMediaPTS,
    const std::optional<platform::media::MediaTime>& sessionStartPTS);

// The trusted capture duration carried over to the written tracks' timeline: corrected by the
// offset from the session reference to where the tracks begin (`writtenTrackOrigin`). Nothing
// when neither origin nor the session reference is known, when the offset is not a numeric
// time, or when `AudioCaptureDurationPolicy::mediaTimelineDurationMs` gives nothing. The
// mixdown's expected duration and the status file's "mediaTimelineDurationMs" are this figure;
// the status writes it only once a sample was persisted.
std::optional<std::int64_t> writtenMediaTimelineDurationMs(std::int64_t trustedDurationMs,
                                                           const WrittenTimelineAnchors& anchors);

struct MixdownSourcePlanStep {
    std::optional<double> expectedCaptureDurationSeconds;
    double preservedSparseSeconds = 0;
    AudioMixdownSourcePlan sourcePlan;

    bool operator==(const MixdownSourcePlanStep&) const = default;

    static MixdownSourcePlanStep make(const MixdownSourcePlanInputs& inputs);
};

}  // namespace zelvar::audio::recorder
