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

// How far a frame's host time may lie from the time its arrival gives it and still be taken as
// its capture time. Arrival times carry the latency of the callbacks and of the state queue;
// a stale or restarted stream's timestamps are off by the length of the stall.
constexpr double kHostClockAgreementSeconds = 0.25;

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
    // When the timestamps and the monotonic clock disagree, the frame's arrival gives its time
    // (`arrival`). Its host time, read the way system audio reads it, says the same within the
    // latency of arrivals when only the timestamps before it were stale (the first buffer of a
    // stream resumed after a stall, or a stream started meanwhile): that host time is then its
    // capture time, exact where the arrival is not, and the frame lands there. One captured
    // before the cursor is placed on it, and the append cuts what the track already holds from
    // its head; a hole before one captured after it stays unfilled, as a real gap.
    const auto placeAtCaptureTime = [&](const MediaTime& arrival) -> std::optional<MediaTime> {
        const MediaTime host = rawPTS - systemPresentationOffset;
        const double apart = secondsOf(host - arrival);
        if (!std::isfinite(apart) || std::fabs(apart) > kHostClockAgreementSeconds)
            return std::nullopt;
        micPresentationOffset = micPresentationOffset + (adjusted - host);
        if (!(host > expected)) return expected;
        platform::dispatchPreconditionOnQueue(*queue);
        addPreservedSparseSeconds(secondsOf(host - expected));
        return host;
    };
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
            logMicGapFillRejectedIfNeeded("pts-outlier", deltaSeconds);
            // A frame that arrived in time (not after a gap of its own) with a jumped timestamp.
            if (unpaced && *unpaced <= AudioLiveGapPolicy::micFillThresholdSeconds)
                if (auto placed = placeAtCaptureTime(
                        expected + MediaTime::fromSeconds(*unpaced, expected.timescale)))
                    return placed;
            micPresentationOffset = micPresentationOffset + delta;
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
            logMicGapFillRejectedIfNeeded("pts-outlier-with-real-gap", deltaSeconds);
            const MediaTime target = expected + MediaTime::make(*decision.durationMs, 1000);
            if (auto placed = placeAtCaptureTime(target)) return placed;
            micPresentationOffset = micPresentationOffset + (adjusted - target);
            platform::dispatchPreconditionOnQueue(*queue);
            addPreservedSparseSeconds(*decision.durationMs / 1000.0);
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
