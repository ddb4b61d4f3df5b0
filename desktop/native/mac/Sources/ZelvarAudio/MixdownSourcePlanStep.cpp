/*
 * Computes a mixdown's source plan from the recorder's clock times, media anchors and per-source
 * evidence. `make` fills the step; its expected duration starts as the trusted capture time and is
 * then moved onto the written track's timeline, measured from the track's origin.
 */
#include "ZelvarAudio/MixdownSourcePlanStep.h"

#include "ZelvarAudioSupport/AudioCaptureDurationPolicy.h"

namespace zelvar::audio::recorder {

namespace {

std::optional<double> expectedDurationSeconds(const MixdownSourcePlanInputs& in) {
    // Both clock times are needed; without them the step carries no expected duration.
    if (!in.encoderAcceptedAtMs || !in.captureStoppedMonotonicAtMs) return std::nullopt;
    const auto trusted = AudioCaptureDurationPolicy::trustedDurationMs(
        *in.encoderAcceptedAtMs, *in.captureStoppedMonotonicAtMs, in.excludedTimelineDurationMs);
    if (!trusted || *trusted < 1) return std::nullopt;
    // Missing or non-numeric anchors fall back to the trusted duration, so 1500 ms then gives 1.5
    // s.
    const std::int64_t durationMs =
        writtenMediaTimelineDurationMs(
            *trusted, {in.firstPersistedMediaPTS, in.sessionStartPTS, in.sessionReferencePTS})
            .value_or(*trusted);
    return static_cast<double>(durationMs) / 1000.0;
}

}  // namespace

std::optional<platform::media::MediaTime> writtenTrackOrigin(
    const std::optional<platform::media::MediaTime>& firstPersistedMediaPTS,
    const std::optional<platform::media::MediaTime>& sessionStartPTS) {
    const bool first = firstPersistedMediaPTS && firstPersistedMediaPTS->isNumeric();
    const bool start = sessionStartPTS && sessionStartPTS->isNumeric();
    // The earlier time wins: first media at 0.8 s and session start at 1.0 s give 0.8 s. A
    // non-numeric time counts as absent.
    if (first && start)
        return *firstPersistedMediaPTS < *sessionStartPTS ? firstPersistedMediaPTS
                                                          : sessionStartPTS;
    if (start) return sessionStartPTS;
    if (first) return firstPersistedMediaPTS;
    return std::nullopt;
}

std::optional<std::int64_t> writtenMediaTimelineDurationMs(std::int64_t trustedDurationMs,
                                                           const WrittenTimelineAnchors& anchors) {
    const auto origin = writtenTrackOrigin(anchors.firstPersistedMediaPTS, anchors.sessionStartPTS);
    if (!origin || !anchors.sessionReferencePTS) return std::nullopt;
    // An origin of 10.2 s against a reference of 10.0 s gives 0.2 s; an origin before the
    // reference gives a negative offset.
    const platform::media::MediaTime offset = *origin - *anchors.sessionReferencePTS;
    if (!offset.isNumeric()) return std::nullopt;
    return AudioCaptureDurationPolicy::mediaTimelineDurationMs(trustedDurationMs, offset.seconds());
}

MixdownSourcePlanStep MixdownSourcePlanStep::make(const MixdownSourcePlanInputs& in) {
    MixdownSourcePlanStep step;
    step.expectedCaptureDurationSeconds = expectedDurationSeconds(in);
    step.preservedSparseSeconds = static_cast<double>(in.preservedSparseTimelineMs) / 1000.0;
    step.sourcePlan.system = {in.systemEvidence.acceptedSampleFrames,
                              in.systemEvidence.acceptedDurationMs(),
                              in.systemSyntheticMux.milliseconds()};
    // Without a microphone input the entry is left unset, which differs from a microphone that
    // accepted zero frames.
    if (in.hasMicInput) {
        step.sourcePlan.microphone =
            AudioMixdownSourceEvidence{in.microphoneEvidence.acceptedSampleFrames,
                                       in.microphoneEvidence.acceptedDurationMs(), 0};
    }
    return step;
}

}  // namespace zelvar::audio::recorder
