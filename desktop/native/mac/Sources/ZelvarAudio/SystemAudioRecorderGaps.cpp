// Gap reconciliation of system frames: each frame's writer time is compared with where the
// track expects it and with the monotonic time that really passed, and the frame is kept,
// preceded by silence, clamped onto the cursor, re-anchored past a timestamp outlier, placed
// after a real gap left unfilled, or placed after a gap both sources had, which is removed
// from the timeline.
#include <cmath>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudio/SystemAudioRecorderUtilities.h"
#include "ZelvarAudioSupport/AudioCaptureDurationPolicy.h"
#include "ZelvarAudioSupport/AudioCommonGapPolicy.h"
#include "ZelvarAudioSupport/AudioLiveGapPolicy.h"

namespace zelvar::audio {

using platform::media::MediaTime;

namespace {

// Gives none when there is no start time or the subtraction overflows. For example, 1500 since
// 1250 gives 0.25; a start later than atMs gives a negative result.
std::optional<double> secondsSince(std::int64_t atMs, std::optional<std::int64_t> sinceMs) {
    if (!sinceMs) return std::nullopt;
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(atMs, *sinceMs, &elapsed)) return std::nullopt;
    return elapsed / 1000.0;
}

}  // namespace

// The test is written as a negated comparison so that NaN is turned away too.
void SystemAudioRecorder::addPreservedSparseSeconds(double seconds) {
    // Only a positive finite time is added; a count that would overflow stays as it is.
    if (!(seconds > 0)) return;
    if (auto total =
            AudioCaptureDurationPolicy::addingExcludedInterval(preservedSparseTimelineMs, seconds))
        preservedSparseTimelineMs = *total;
}

// Cuts the time both sources were silent out of the timeline and returns the frame's new writer
// time. With a source gap of 3.0 s, 2.5 s of it common, expected 100.0 and adjusted 103.0, 500 ms
// are kept, the target is 100.5 and both offsets grow by 2.5 s. Moving both offsets alike keeps
// the tracks aligned.
std::optional<MediaTime> SystemAudioRecorder::establishCommonGap(
    CaptureSource source, double sourceGapSeconds, double commonSeconds, const MediaTime& expected,
    const MediaTime& adjusted, double deltaSeconds, std::int64_t acceptedAtMs) {
    const auto keepMs = static_cast<std::int64_t>(
        std::llround(std::max(sourceGapSeconds - commonSeconds, 0.0) * 1000.0));
    const MediaTime target = expected + MediaTime::make(keepMs, 1000);
    const MediaTime correction = adjusted - target;
    // Worked out before any member changes, so an overflow returns none with the offsets and flags
    // untouched.
    const auto excluded = AudioCaptureDurationPolicy::addingExcludedInterval(
        excludedTimelineDurationMs, commonSeconds);
    if (!excluded) return std::nullopt;
    micPresentationOffset = micPresentationOffset + correction;
    systemPresentationOffset = systemPresentationOffset + correction;
    excludedTimelineDurationMs = *excluded;
    // The source that found the gap is done with it. The other is flagged so that its next frame
    // is matched to this gap instead of being measured as a new one, which could remove the same
    // interval twice.
    if (source == CaptureSource::system) {
        systemPendingCommonGapArrival = false;
        micPendingCommonGapArrival = includeMic;
        logSystemGapFillRejectedIfNeeded("common-source-gap", deltaSeconds);
    } else {
        micPendingCommonGapArrival = false;
        systemPendingCommonGapArrival = true;
        logMicGapFillRejectedIfNeeded("common-source-gap", deltaSeconds);
    }
    // These two describe one instant, as monotonic time and as writer time, and have to be set
    // together.
    commonGapEstablishedAtMonotonicMs = acceptedAtMs;
    commonGapEstablishedPTS = target;
    return target;
}

// Returns the writer time for a system frame, or none when it cannot be placed. Changes to the
// presentation offset persist, so they shift later frames as well.
std::optional<MediaTime> SystemAudioRecorder::reconcileSystemGap(const MediaTime& rawPTS,
                                                                 std::int64_t acceptedAtMs) {
    // The wake flag is tested first, so it wins when a common gap is pending too.
    if (systemPendingWakeReanchor)
        return reconcileWakeFrame(rawPTS, CaptureSource::system, acceptedAtMs);
    if (systemPendingCommonGapArrival)
        return reconcileCommonGapArrival(rawPTS, CaptureSource::system, acceptedAtMs);
    const MediaTime adjusted = rawPTS - systemPresentationOffset;
    if (!nextExpectedSystemPTS) return adjusted;

    const MediaTime expected = *nextExpectedSystemPTS;
    const MediaTime delta = adjusted - expected;
    const double deltaSeconds = delta.isNumeric() ? delta.seconds() : std::nan("");
    // Real time elapsed since the last accepted frame ended, which lets the policy tell a true
    // pause from a jump in the timestamps.
    const auto observed = secondsSince(acceptedAtMs, systemLastAcceptedFrameEndMonotonicAtMs);
    const auto decision = AudioLiveGapPolicy::decide(
        deltaSeconds, observed, AudioLiveGapPolicy::systemFillThresholdSeconds);
    const auto common = [&] {
        return AudioCommonGapPolicy::commonIntervalSeconds(
            observed, secondsSince(acceptedAtMs, micLastAcceptedFrameEndMonotonicAtMs));
    };

    using Kind = AudioLiveGapDecision::Kind;
    switch (decision.kind) {
        case Kind::keep:
            return adjusted;
        case Kind::fill: {
            // The silence starts at the expected time and the cursor moves to its end. If it
            // cannot be appended, the cursor stays and the frame gets no time.
            auto end =
                appendSystemSilence(delta, expected, "gap", SystemSampleAppendOwner::capture);
            if (!end) return std::nullopt;
            nextExpectedSystemPTS = *end;
            return adjusted;
        }
        case Kind::clampOverlap:
            logTimingSkewIfNeeded("system", delta, systemTimingWarningsLogged, logWriter);
            // Only this frame is moved; the offset stays, so the next frame is again judged by its
            // own timestamp.
            return expected;
        case Kind::reanchorWithoutFill:
            // The offset absorbs the whole jump. With 10.0 expected and 70.0 adjusted it grows by
            // 60 s, so following frames with continuous timestamps land on the track.
            systemPresentationOffset = systemPresentationOffset + delta;
            logSystemGapFillRejectedIfNeeded("pts-outlier", deltaSeconds);
            return expected;
        case Kind::preserveSparseGap:
            // A pause shared with the microphone is cut from the timeline. Otherwise the hole
            // stays, the frame keeps its time and the gap's length is recorded.
            if (auto interval = common())
                return establishCommonGap(CaptureSource::system, *observed, *interval, expected,
                                          adjusted, deltaSeconds, acceptedAtMs);
            addPreservedSparseSeconds(deltaSeconds);
            logSystemGapFillRejectedIfNeeded("real-source-gap", deltaSeconds);
            return adjusted;
        case Kind::reanchorPreservingObservedGap: {
            if (auto interval = common())
                return establishCommonGap(CaptureSource::system, *observed, *interval, expected,
                                          adjusted, deltaSeconds, acceptedAtMs);
            // The timestamp is wrong but a real gap exists, so the measured length replaces the
            // claimed one. With 10.0 expected, 70.0 adjusted and 2000 ms measured, the target is
            // 12.0 and the offset grows by 58 s.
            const MediaTime target = expected + MediaTime::make(*decision.durationMs, 1000);
            systemPresentationOffset = systemPresentationOffset + (adjusted - target);
            addPreservedSparseSeconds(*decision.durationMs / 1000.0);
            logSystemGapFillRejectedIfNeeded("pts-outlier-with-real-gap", deltaSeconds);
            return target;
        }
        case Kind::rejectInvalid:
            logSystemGapFillRejectedIfNeeded("invalid-delta", std::nullopt);
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace zelvar::audio
