/*
 * Sorts the step between a buffer's expected and actual time into one decision, keeping no state
 * between calls. Unusable numbers are rejected first; then the timeline delta is weighed against
 * the monotonic gap, if there is one. Clocks that agree lead to a sparse gap or to byThreshold,
 * while clocks that differ lead to a re-anchor.
 */
#include "ZelvarAudioSupport/AudioLiveGapPolicy.h"

#include <cmath>

#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

namespace {

using Decision = AudioLiveGapDecision;
using Kind = AudioLiveGapDecision::Kind;

// Both limits are exclusive: with a threshold of 0.05, deltas of 0 and 0.05 are kept, 0.051 is
// filled and -0.001 is clamped.
Decision byThreshold(double delta, double threshold) {
    if (delta > threshold) return Decision::of(Kind::fill);
    if (delta < 0) return Decision::of(Kind::clampOverlap);
    return Decision::of(Kind::keep);
}

bool exceedsFillableGap(double seconds) {
    return seconds * 1000 > static_cast<double>(AudioLiveGapPolicy::maximumFillableGapMs);
}

// Re-anchors after the observed gap, or without fill when the gap has no 64-bit millisecond
// count (2^63 ms and beyond).
Decision reanchorAfter(double observedGapSeconds) {
    if (const auto ms = detail::roundedInt64(observedGapSeconds * 1000)) {
        return Decision::reanchorPreservingObservedGap(*ms);
    }
    return Decision::of(Kind::reanchorWithoutFill);
}

}  // namespace

AudioLiveGapDecision AudioLiveGapDecision::reanchorPreservingObservedGap(std::int64_t durationMs) {
    return {Kind::reanchorPreservingObservedGap, durationMs};
}

AudioLiveGapDecision AudioLiveGapDecision::of(Kind kind) { return {kind, std::nullopt}; }

AudioLiveGapDecision AudioLiveGapPolicy::decide(double deltaSeconds,
                                                std::optional<double> observedGapSeconds,
                                                double fillThresholdSeconds) {
    const double d = deltaSeconds;
    const double h = fillThresholdSeconds;
    if (!std::isfinite(d) || !std::isfinite(h) || h < 0) return Decision::of(Kind::rejectInvalid);
    if (!observedGapSeconds) {
        if (exceedsFillableGap(d)) return Decision::of(Kind::reanchorWithoutFill);
        return byThreshold(d, h);
    }
    const double g = *observedGapSeconds;
    if (!std::isfinite(g)) return Decision::of(Kind::rejectInvalid);
    const bool clocksAgree = std::fabs(d - g) <= maximumClockDivergenceSeconds;
    if (exceedsFillableGap(g)) {
        if (clocksAgree) return Decision::of(Kind::preserveSparseGap);
        return reanchorAfter(g);
    }
    // Must come before byThreshold: with d = 5.5 and g = 4.9 the clocks agree, yet d is over the
    // fillable limit and would otherwise be filled.
    if (exceedsFillableGap(d)) return Decision::of(Kind::reanchorWithoutFill);
    if (clocksAgree) return byThreshold(d, h);
    // A negative observed gap has no length to preserve.
    if (g < 0) return Decision::of(Kind::reanchorWithoutFill);
    return reanchorAfter(g);
}

}  // namespace zelvar::audio
