// Gap reconciliation of microphone frames. The microphone's expected cursor is the later of its
// last appended frame's end and the synthetic silence the mux wrote while the microphone lagged;
// only the part of a real gap that synthetic silence has not covered (the unpaced gap) counts
// as observed. A gap the microphone cannot account for makes it unavailable; the recording then
// goes on with system audio.
#include <cmath>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudio/SystemAudioRecorderUtilities.h"
#include "ZelvarAudioSupport/AudioCommonGapPolicy.h"
#include "ZelvarAudioSupport/AudioLiveGapPolicy.h"

namespace zelvar::audio {

using platform::media::MediaTime;

namespace {

constexpr double kCompletenessLimitSeconds = 5.0;

std::optional<double> secondsSince(std::int64_t atMs, std::optional<std::int64_t> sinceMs) {
    if (!sinceMs) return std::nullopt;
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(atMs, *sinceMs, &elapsed)) return std::nullopt;
    return elapsed / 1000.0;
}

double secondsOf(const MediaTime& time) { return time.isNumeric() ? time.seconds() : std::nan(""); }

}  // namespace

std::optional<MediaTime> SystemAudioRecorder::reconcileMicGap(const MediaTime& rawPTS,
                                                              std::int64_t acceptedAtMs) {
    if (micPendingWakeReanchor)
        return reconcileMicMuxAfterAlternateTimeline(
            reconcileWakeFrame(rawPTS, CaptureSource::mic, acceptedAtMs));
    if (micPendingCommonGapArrival)
        return reconcileMicMuxAfterAlternateTimeline(
            reconcileCommonGapArrival(rawPTS, CaptureSource::mic, acceptedAtMs));
    const MediaTime adjusted = rawPTS - micPresentationOffset;
    if (!nextExpectedMicPTS && !micMuxProgress.nextPTS) return adjusted;

    MediaTime expected = nextExpectedMicPTS ? *nextExpectedMicPTS : *micMuxProgress.nextPTS;
    if (micMuxProgress.nextPTS && *micMuxProgress.nextPTS > expected)
        expected = *micMuxProgress.nextPTS;
    const MediaTime delta = adjusted - expected;
    const double deltaSeconds = secondsOf(delta);
    const auto observed = secondsSince(acceptedAtMs, micLastAcceptedFrameEndMonotonicAtMs);
    const auto muxDuration = micMuxProgress.acceptedDuration();
    const auto unpaced = MicMuxProgressPolicy::unpacedObservedGapSeconds(observed, muxDuration);
    const bool muxProgressExists = muxDuration.has_value();

    if (muxProgressExists && (!unpaced || *unpaced > kCompletenessLimitSeconds)) {
        markMicUnavailable("mux-tail-exceeds-completeness-limit", false, false);
        return std::nullopt;
    }
    if (muxProgressExists && *muxDuration > MediaTime::zero() && *unpaced > 0.05 &&
        *unpaced <= kCompletenessLimitSeconds && std::fabs(deltaSeconds - *unpaced) > 1.0) {
        const auto tail =
            appendMicMuxTailSilence(MediaTime::fromSeconds(*unpaced, 16000), expected);
        if (!tail) return std::nullopt;
        micPresentationOffset = micPresentationOffset + (adjusted - *tail);
        logMicGapFillRejectedIfNeeded("pts-outlier-with-real-gap", deltaSeconds);
        return tail;
    }

    const auto decision = AudioLiveGapPolicy::decide(deltaSeconds, unpaced,
                                                     AudioLiveGapPolicy::micFillThresholdSeconds);
    const auto common = [&]() -> std::optional<double> {
        if (coreState.continuity().system != AudioTrackState::healthy ||
            systemSourceAppendFence.isFenced() ||
            coreState.systemEvidence().acceptedSampleFrames <= 0)
            return std::nullopt;
        const auto other = secondsSince(acceptedAtMs, systemLastAcceptedFrameEndMonotonicAtMs);
        if (!other) return std::nullopt;
        return AudioCommonGapPolicy::commonIntervalSeconds(unpaced, other);
    };

    using Kind = AudioLiveGapDecision::Kind;
    switch (decision.kind) {
        case Kind::keep:
            return adjusted;
        case Kind::fill: {
            if (!muxProgressExists) {
                if (!appendMicSilence(delta, expected)) return std::nullopt;
                return adjusted;
            }
            const auto tail = appendMicMuxTailSilence(delta, expected);
            if (!tail) return std::nullopt;
            micPresentationOffset = micPresentationOffset + (adjusted - *tail);
            return tail;
        }
        case Kind::clampOverlap:
            logTimingSkewIfNeeded("mic", delta, micTimingWarningsLogged, logWriter);
            return expected;
        case Kind::reanchorWithoutFill:
            micPresentationOffset = micPresentationOffset + delta;
            logMicGapFillRejectedIfNeeded("pts-outlier", deltaSeconds);
            return expected;
        case Kind::preserveSparseGap:
            if (auto interval = common())
                return establishCommonGap(CaptureSource::mic, *unpaced, *interval, expected,
                                          adjusted, deltaSeconds, acceptedAtMs);
            logMicGapFillRejectedIfNeeded("unpaced-source-gap", deltaSeconds);
            markMicUnavailable("source-gap-without-trusted-mux-clock", false, false);
            return std::nullopt;
        case Kind::reanchorPreservingObservedGap: {
            if (auto interval = common())
                return establishCommonGap(CaptureSource::mic, *unpaced, *interval, expected,
                                          adjusted, deltaSeconds, acceptedAtMs);
            if (*decision.durationMs > 5000) {
                markMicUnavailable("source-gap-without-trusted-mux-clock", false, false);
                return std::nullopt;
            }
            const MediaTime target = expected + MediaTime::make(*decision.durationMs, 1000);
            micPresentationOffset = micPresentationOffset + (adjusted - target);
            platform::dispatchPreconditionOnQueue(*queue);
            addPreservedSparseSeconds(*decision.durationMs / 1000.0);
            logMicGapFillRejectedIfNeeded("pts-outlier-with-real-gap", deltaSeconds);
            return target;
        }
        case Kind::rejectInvalid:
            logMicGapFillRejectedIfNeeded("invalid-delta", std::nullopt);
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<MediaTime> SystemAudioRecorder::reconcileMicMuxAfterAlternateTimeline(
    std::optional<MediaTime> pts) {
    if (!pts) return std::nullopt;
    if (!micMuxProgress.nextPTS) return pts;
    const MediaTime muxNext = *micMuxProgress.nextPTS;
    const MediaTime d = *pts - muxNext;
    const double s = secondsOf(d);
    if (!std::isfinite(s)) return std::nullopt;
    if (s < 0) {
        micPresentationOffset = micPresentationOffset + d;
        return muxNext;
    }
    if (s == 0) return muxNext;
    if (s <= kCompletenessLimitSeconds) {
        const auto tail = appendMicMuxTailSilence(d, muxNext);
        if (!tail) return std::nullopt;
        micPresentationOffset = micPresentationOffset + (*pts - *tail);
        return tail;
    }
    markMicUnavailable("mux-tail-exceeds-completeness-limit", false, false);
    return std::nullopt;
}

}  // namespace zelvar::audio
