// The shared media timeline of the two sources: per-source presentation offsets, the wake and
// common-gap reconcilers that re-place the first frames after a boundary, the floor that keeps
// a source from writing before its own cursor, and the snapshot that makes one frame's
// reconciliation all-or-nothing.
#include <cmath>
#include <cstdio>
#include <limits>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/AudioCaptureDurationPolicy.h"
#include "ZelvarAudioSupport/AudioWakeArrivalPolicy.h"

namespace zelvar::audio {

using platform::media::MediaTime;

namespace {

// Gives no value when the subtraction would overflow, so callers choose a fallback instead of
// reading a wrapped number.
std::optional<std::int64_t> checkedDifference(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
    return result;
}

// For component "mic", reason "invalid-wake-delta" and a delta of 1.5 this gives "mic timing: gap
// fill rejected reason=invalid-wake-delta delta=1.500s"; without a delta the line ends after the
// reason.
std::string gapFillLine(std::string_view component, const std::string& reason,
                        std::optional<double> deltaSeconds) {
    std::string line = std::string(component) + " timing: gap fill rejected reason=" + reason;
    if (deltaSeconds) {
        char text[48];
        std::snprintf(text, sizeof text, " delta=%.3fs", *deltaSeconds);
        line += text;
    }
    return line;
}

}  // namespace

// The values are given by position, so their order must follow the member order of
// TimelineSnapshot. Write cursors and warning counters are not captured, so restoring a snapshot
// leaves those as they are.
SystemAudioRecorder::TimelineSnapshot SystemAudioRecorder::timelineSnapshot() const {
    return TimelineSnapshot{micPresentationOffset,
                            systemPresentationOffset,
                            micPendingWakeReanchor,
                            systemPendingWakeReanchor,
                            wakeReferencePTS,
                            wakeSharedOffsetApplied,
                            wakeSharedOffsetEstablishedAtMonotonicMs,
                            wakeSharedOffsetEstablishedPTS,
                            wakePreBoundaryFrameEndMonotonicAtMs,
                            micPendingCommonGapArrival,
                            systemPendingCommonGapArrival,
                            commonGapEstablishedAtMonotonicMs,
                            commonGapEstablishedPTS,
                            excludedTimelineDurationMs};
}

// Must put back the same fields that timelineSnapshot takes. A field added to one side alone would
// survive a rollback and leave the timeline half changed.
void SystemAudioRecorder::restoreTimeline(const TimelineSnapshot& s) {
    micPresentationOffset = s.micPresentationOffset;
    systemPresentationOffset = s.systemPresentationOffset;
    micPendingWakeReanchor = s.micPendingWakeReanchor;
    systemPendingWakeReanchor = s.systemPendingWakeReanchor;
    wakeReferencePTS = s.wakeReferencePTS;
    wakeSharedOffsetApplied = s.wakeSharedOffsetApplied;
    wakeSharedOffsetEstablishedAtMonotonicMs = s.wakeSharedOffsetEstablishedAtMonotonicMs;
    wakeSharedOffsetEstablishedPTS = s.wakeSharedOffsetEstablishedPTS;
    wakePreBoundaryFrameEndMonotonicAtMs = s.wakePreBoundaryFrameEndMonotonicAtMs;
    micPendingCommonGapArrival = s.micPendingCommonGapArrival;
    systemPendingCommonGapArrival = s.systemPendingCommonGapArrival;
    commonGapEstablishedAtMonotonicMs = s.commonGapEstablishedAtMonotonicMs;
    commonGapEstablishedPTS = s.commonGapEstablishedPTS;
    excludedTimelineDurationMs = s.excludedTimelineDurationMs;
}

// Moves a time that lies before the source's cursor up to it. The microphone has two cursors and
// the later one counts: with 10.0 s and 10.2 s, a frame at 10.1 s is moved to 10.2 s. Without a
// cursor the time passes unchanged.
MediaTime SystemAudioRecorder::flooredToCursor(const MediaTime& time, CaptureSource source) const {
    std::optional<MediaTime> floor;
    if (source == CaptureSource::system) {
        floor = nextExpectedSystemPTS;
    } else {
        floor = nextExpectedMicPTS;
        if (micMuxProgress.nextPTS && (!floor || *micMuxProgress.nextPTS > *floor))
            floor = micMuxProgress.nextPTS;
    }
    if (floor && time < *floor) return *floor;
    return time;
}

// Places a source's frame relative to an anchor set earlier, by comparing how far its timestamp
// lies from the anchor with how much monotonic time has really passed. It may change that source's
// offset, but not the other's.
std::optional<MediaTime> SystemAudioRecorder::decideArrival(const MediaTime& adjusted,
                                                            CaptureSource source,
                                                            std::int64_t acceptedAtMs,
                                                            std::int64_t anchorMs,
                                                            const MediaTime& anchorPTS) {
    const auto elapsedMs = checkedDifference(acceptedAtMs, anchorMs);
    // A frame accepted at 12500 ms against an anchor at 12000 ms gives 0.5 s. A negative or
    // overflowing difference counts as no delay.
    const double observedDelay = elapsedMs ? std::max(0.0, *elapsedMs / 1000.0) : 0.0;
    const double presentationDelay = (adjusted - anchorPTS).seconds();
    const auto decision = AudioWakeArrivalPolicy::decide(presentationDelay, observedDelay);
    switch (decision.kind) {
        case AudioWakeArrivalDecision::Kind::reanchorToObservedDelay: {
            // The offset takes up the whole correction, so later frames follow on from this one.
            // Raw 100 s with offset 10 s is adjusted to 90 s; with the anchor at 80 s and a
            // duration of 500 ms the target is 80.5 s, the offset grows by 9.5 s to 19.5 s, and
            // 100 - 19.5 gives 80.5 again.
            const MediaTime target = anchorPTS + MediaTime::make(*decision.durationMs, 1000);
            MediaTime& offset = presentationOffset(source);
            offset = offset + (adjusted - target);
            return target;
        }
        case AudioWakeArrivalDecision::Kind::preserveRelativeDelay:
            return adjusted;
        case AudioWakeArrivalDecision::Kind::rejectInvalid:
            // Nothing has been changed on this path.
            return std::nullopt;
    }
    return std::nullopt;
}

// Places a source's first frame after a wake. The source that comes first sets the shared anchor,
// and a later one goes through decideArrival against it. An empty result can leave members already
// changed, so the caller needs a snapshot taken before the call.
std::optional<MediaTime> SystemAudioRecorder::reconcileWakeFrame(const MediaTime& rawPTS,
                                                                 CaptureSource source,
                                                                 std::int64_t acceptedAtMs) {
    MediaTime adjusted = rawPTS - presentationOffset(source);
    if (!wakeSharedOffsetApplied) {
        // The first frame of either source after the boundary shifts both offsets, so this
        // frame lands on the reference and the other source keeps its relation to it.
        const MediaTime reference = wakeReferencePTS.value_or(adjusted);
        // With both offsets 0, a raw time of 130 s and a reference of 100 s, the jump is 30 s.
        // This frame lands on 100 s, and a frame of the other source at 130.2 s would land on
        // 100.2 s. Without a reference the jump is 0.
        const MediaTime jump = adjusted - reference;
        const double jumpSeconds = jump.seconds();
        // Tested before the offsets are touched, because a non-numeric jump added to them would
        // spoil the later frames of both sources.
        if (!jump.isNumeric() || !std::isfinite(jumpSeconds)) {
            if (source == CaptureSource::system)
                logSystemGapFillRejectedIfNeeded("invalid-wake-delta", std::nullopt);
            else
                logMicGapFillRejectedIfNeeded("invalid-wake-delta", std::nullopt);
            return std::nullopt;
        }
        micPresentationOffset = micPresentationOffset + jump;
        systemPresentationOffset = systemPresentationOffset + jump;

        // Real time between the end of the last frame before the boundary and this one, in
        // seconds. It stays empty when no such end is known or the subtraction overflows, and the
        // policy then has the jump alone to go by.
        std::optional<double> observedGap;
        if (wakePreBoundaryFrameEndMonotonicAtMs) {
            if (auto ms = checkedDifference(acceptedAtMs, *wakePreBoundaryFrameEndMonotonicAtMs))
                observedGap = *ms / 1000.0;
        }
        const auto excluded =
            AudioCaptureDurationPolicy::excludedIntervalSeconds(jumpSeconds, observedGap);
        if (!excluded) return std::nullopt;
        const auto total = AudioCaptureDurationPolicy::addingExcludedInterval(
            excludedTimelineDurationMs, *excluded);
        if (!total) return std::nullopt;  // the caller's rollback puts the offsets back
        excludedTimelineDurationMs = *total;
        wakeSharedOffsetApplied = true;
        wakeSharedOffsetEstablishedAtMonotonicMs = acceptedAtMs;
        // The anchor pairs the reference with the moment this frame was accepted; the other
        // source's delay is measured from both.
        wakeSharedOffsetEstablishedPTS = reference;
        wakePreBoundaryFrameEndMonotonicAtMs.reset();
        // Computed again because the offset has just moved; the frame now sits on the reference.
        adjusted = rawPTS - presentationOffset(source);
    } else if (wakeSharedOffsetEstablishedAtMonotonicMs && wakeSharedOffsetEstablishedPTS) {
        auto placed =
            decideArrival(adjusted, source, acceptedAtMs, *wakeSharedOffsetEstablishedAtMonotonicMs,
                          *wakeSharedOffsetEstablishedPTS);
        if (!placed) return std::nullopt;
        adjusted = *placed;
    }

    // The floor changes this frame's time but not the stored offset, so later frames are still
    // placed by the unfloored offset.
    const MediaTime result = flooredToCursor(adjusted, source);
    (source == CaptureSource::mic ? micPendingWakeReanchor : systemPendingWakeReanchor) = false;
    // The anchor has to last until both sources are placed. Without a microphone in the recording
    // its flag was never raised at the wake, so the system frame alone ends the reconciliation.
    if (!micPendingWakeReanchor && !systemPendingWakeReanchor) {
        wakeReferencePTS.reset();
        wakeSharedOffsetApplied = false;
        wakeSharedOffsetEstablishedAtMonotonicMs.reset();
        wakeSharedOffsetEstablishedPTS.reset();
    }
    return result;
}

// Counterpart of the wake path for a gap common to both sources. It does not create an anchor or
// move both offsets; it places one source against an anchor that is already set.
std::optional<MediaTime> SystemAudioRecorder::reconcileCommonGapArrival(const MediaTime& rawPTS,
                                                                        CaptureSource source,
                                                                        std::int64_t acceptedAtMs) {
    // Half an anchor is of no use: both the moment and the media time are needed to compare the
    // delays.
    if (!commonGapEstablishedAtMonotonicMs || !commonGapEstablishedPTS) return std::nullopt;
    const MediaTime adjusted = rawPTS - presentationOffset(source);
    auto placed = decideArrival(adjusted, source, acceptedAtMs, *commonGapEstablishedAtMonotonicMs,
                                *commonGapEstablishedPTS);
    if (!placed) return std::nullopt;
    const MediaTime result = flooredToCursor(*placed, source);
    (source == CaptureSource::mic ? micPendingCommonGapArrival : systemPendingCommonGapArrival) =
        false;
    // The first source to arrive leaves the anchor in place for the other, and the second one
    // clears it.
    if (!micPendingCommonGapArrival && !systemPendingCommonGapArrival) {
        commonGapEstablishedAtMonotonicMs.reset();
        commonGapEstablishedPTS.reset();
    }
    return result;
}

void SystemAudioRecorder::logSystemGapFillRejectedIfNeeded(const std::string& reason,
                                                           std::optional<double> deltaSeconds) {
    // Counts 0 to 9 pass, which makes ten lines. The microphone has a counter of its own, so a
    // noisy source does not use up the other's lines.
    if (systemTimingWarningsLogged > 9) return;
    log(gapFillLine("system", reason, deltaSeconds));
    ++systemTimingWarningsLogged;
}

void SystemAudioRecorder::logMicGapFillRejectedIfNeeded(const std::string& reason,
                                                        std::optional<double> deltaSeconds) {
    if (micTimingWarningsLogged > 9) return;
    log(gapFillLine("mic", reason, deltaSeconds));
    ++micTimingWarningsLogged;
}

}  // namespace zelvar::audio
