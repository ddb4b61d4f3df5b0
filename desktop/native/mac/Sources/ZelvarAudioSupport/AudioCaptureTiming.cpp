/*
 * Chooses a starting rate for system audio, then checks it against the timing of the callbacks.
 * The tracker divides the frames of each callback by the time until the next one, classes each
 * interval as fitting the current rate, the alternative or neither, and judges once a window is
 * long enough. The pipeline picks the alternative, passes callbacks to the tracker in order and
 * turns its verdict into a decision for the caller. Tracker state carries over between calls, so
 * one instance must see a single stream.
 */
#include "ZelvarAudioSupport/AudioCaptureTiming.h"

#include <cmath>
#include <limits>

namespace zelvar::audio {
namespace {

bool finitePositive(double x) { return std::isfinite(x) && x > 0; }

}  // namespace

SystemSampleRateNormalization AudioCaptureTiming::normalizedSystemSampleRate(
    double tapSampleRate, std::string_view inputTransport, std::optional<double> micInputSampleRate,
    std::optional<double> nominalInputSampleRate) {
    for (const auto& candidate : {micInputSampleRate, nominalInputSampleRate}) {
        if (!candidate) continue;
        const double c = *candidate;
        // A 48000 tap with a 16000 input has ratio 3 and qualifies; 32000 with 24000 has about
        // 1.33 and does not. The first qualifying candidate decides, so the nominal rate is not
        // consulted after a qualifying microphone rate, whatever the transport.
        if (c >= 8000 && c <= 24000 && tapSampleRate / c >= 1.5) {
            if (inputTransport == "blue") return {c, "bluetooth-hfp"};
            return {tapSampleRate, "tap-format"};
        }
    }
    return {tapSampleRate, "tap-format"};
}

void SystemAudioCadenceTracker::clearWindow() {
    // The previous timestamp and frame count stay, so the next window continues from the latest
    // callback without losing an interval.
    accumulatedFrames = 0;
    accumulatedSeconds = 0;
    intervalCount = 0;
    currentEvidenceCount = 0;
    alternativeEvidenceCount = 0;
    unknownEvidenceCount = 0;
}

void SystemAudioCadenceTracker::restartAt(double timestampSeconds, std::int64_t frameCount) {
    // This callback becomes the start of the next interval, and evidence from before the break is
    // dropped.
    previousTimestampSeconds = timestampSeconds;
    previousFrameCount = frameCount;
    clearWindow();
}

// Unlike restartAt, this also forgets the previous callback, so the next valid one only sets a
// starting point.
void SystemAudioCadenceTracker::reset() { *this = SystemAudioCadenceTracker(); }

SystemAudioCadenceDecision SystemAudioCadenceTracker::observe(
    std::int64_t frameCount, double timestampSeconds, double currentSampleRate,
    std::optional<double> alternativeSampleRate) {
    // Cleared before any early return, so a true value refers to this call alone.
    lastObservationConfirmedCurrentCadence = false;
    const double c = currentSampleRate;
    const auto& a = alternativeSampleRate;

    if (frameCount <= 0 || !std::isfinite(timestampSeconds) || !finitePositive(c) ||
        (a && !finitePositive(*a))) {
        reset();
        return SystemAudioCadenceDecision::keep();
    }
    if (!previousTimestampSeconds || !previousFrameCount) {
        restartAt(timestampSeconds, frameCount);
        return SystemAudioCadenceDecision::keep();
    }

    const double d = timestampSeconds - *previousTimestampSeconds;
    const std::int64_t p = *previousFrameCount;
    // The time since the previous callback is matched with that callback's frames, not the new
    // ones. The longer expected duration sets the limit: 480 frames last 10 ms at 48000 and 20 ms
    // at 24000, so gaps of 35 ms or more restart the window.
    double m = static_cast<double>(p) / c;
    if (a) m = std::max(m, static_cast<double>(p) / *a);
    const double limit = a ? m * maximumIntervalDurationMultiplier : maximumIntervalSeconds;
    if (!finitePositive(d) || !finitePositive(m) || !(d < limit)) {
        restartAt(timestampSeconds, frameCount);
        return SystemAudioCadenceDecision::keep();
    }

    // Tested before the addition because signed overflow is undefined.
    if (accumulatedFrames > std::numeric_limits<std::int64_t>::max() - p) {
        restartAt(timestampSeconds, frameCount);
        return SystemAudioCadenceDecision::keep();
    }

    const double o = static_cast<double>(p) / d;
    const double ec = std::abs(o - c) / c;
    // An interval counts for the alternative only if it is within 15% and closer to it than to the
    // current rate.
    if (a && std::abs(o - *a) / *a <= maximumAlternativeRelativeError &&
        ec > std::abs(o - *a) / *a) {
        alternativeEvidenceCount += 1;
    } else if (ec <= maximumCurrentIntervalRelativeError) {
        currentEvidenceCount += 1;
    } else {
        unknownEvidenceCount += 1;
    }
    accumulatedFrames += p;
    accumulatedSeconds += d;
    intervalCount += 1;
    previousTimestampSeconds = timestampSeconds;
    previousFrameCount = frameCount;

    // Both minimums must be met: 10 ms intervals close a window after three, while 5 ms intervals
    // need about five.
    if (intervalCount < minimumIntervals || accumulatedSeconds < minimumObservationSeconds) {
        return SystemAudioCadenceDecision::keep();
    }

    const double w = static_cast<double>(accumulatedFrames) / accumulatedSeconds;
    // The counts are copied because clearWindow zeroes them; the window ends here whatever the
    // verdict.
    const std::int64_t current = currentEvidenceCount;
    const std::int64_t alternative = alternativeEvidenceCount;
    const std::int64_t unknown = unknownEvidenceCount;
    const std::int64_t n = intervalCount;
    clearWindow();

    if (!finitePositive(w)) return SystemAudioCadenceDecision::keep();

    const double windowCurrentError = std::abs(w - c) / c;
    if (windowCurrentError < minimumCurrentRelativeError) {
        // The mean alone is not proof: one interval that did not count for the current rate
        // withholds confirmation, though the rate is still kept.
        if (current == n) lastObservationConfirmedCurrentCadence = true;
        return SystemAudioCadenceDecision::keep();
    }
    // The mean is off, but the intervals disagree among themselves, so the next window decides.
    if (current > 0 || (alternative > 0 && alternative < n)) {
        return SystemAudioCadenceDecision::keep();
    }
    if (!a || std::abs(*a - c) < 0.5) {
        return unknown == n ? SystemAudioCadenceDecision::rejectMismatch(w)
                            : SystemAudioCadenceDecision::keep();
    }
    const double windowAlternativeError = std::abs(w - *a) / *a;
    // With 48000 current, 24000 alternative and a mean of 24200, the errors are about 0.496 and
    // 0.008. The improvement of about 0.488 passes the 0.2 minimum, so the switch is requested if
    // every interval agreed.
    if (alternative == n && windowAlternativeError <= maximumAlternativeRelativeError &&
        windowCurrentError - windowAlternativeError >= minimumRelativeImprovement) {
        return SystemAudioCadenceDecision::switchToAlternative(w);
    }
    return SystemAudioCadenceDecision::rejectMismatch(w);
}

SystemAudioCadencePipelineDecision SystemAudioCadencePipeline::observe(std::int64_t frameCount,
                                                                       double timestampSeconds,
                                                                       bool sourceHostTimeIsValid) {
    if (!sourceHostTimeIsValid) {
        // An interval cannot be measured across an invalid time, so the window and the proof both
        // go.
        tracker.reset();
        isCadenceProven = false;
        return SystemAudioCadencePipelineDecision::keep(false);
    }
    const double c = currentSampleRate;
    const double r = reportedSampleRate;
    const double n = normalizedSampleRate;
    std::optional<double> alternative;
    // The alternative is whichever of the reported and normalized rates is not in use. With 48000
    // reported and 16000 normalized, it is 16000 at first and 48000 after adoptAdapter(16000). If
    // the two agree there is none.
    if (std::abs(c - r) < 0.5 && std::abs(n - c) >= 0.5) {
        alternative = n;
    } else if (std::abs(c - n) < 0.5 && std::abs(r - c) >= 0.5) {
        alternative = r;
    }

    const auto result = tracker.observe(frameCount, timestampSeconds, c, alternative);
    // A requested switch withdraws the proof until the caller confirms it through adoptAdapter.
    if (result.kind != SystemAudioCadenceDecision::Kind::keep) isCadenceProven = false;
    switch (result.kind) {
        case SystemAudioCadenceDecision::Kind::switchToAlternative:
            if (alternative) {
                return SystemAudioCadencePipelineDecision::switchAdapter(*alternative,
                                                                         result.observedSampleRate);
            }
            return SystemAudioCadencePipelineDecision::rejectMismatch(result.observedSampleRate);
        case SystemAudioCadenceDecision::Kind::rejectMismatch:
            return SystemAudioCadencePipelineDecision::rejectMismatch(result.observedSampleRate);
        case SystemAudioCadenceDecision::Kind::keep:
            break;
    }
    // An inconclusive observation leaves the earlier proof as it was.
    if (tracker.lastObservationConfirmedCurrentCadence) isCadenceProven = true;
    return SystemAudioCadencePipelineDecision::keep(isCadenceProven);
}

}  // namespace zelvar::audio
