/*
 * Chooses between keeping the relative delay after a wake, moving to the observed delay, and
 * rejecting the input, by comparing two delays given in seconds.
 */
#include "ZelvarAudioSupport/AudioWakeArrivalPolicy.h"

#include <cmath>

#include "ZelvarAudioSupport/AudioLiveGapPolicy.h"
#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

AudioWakeArrivalDecision AudioWakeArrivalDecision::reanchorToObservedDelay(
    std::int64_t durationMs) {
    return {Kind::reanchorToObservedDelay, durationMs};
}

AudioWakeArrivalDecision AudioWakeArrivalDecision::of(Kind kind) { return {kind, std::nullopt}; }

AudioWakeArrivalDecision AudioWakeArrivalPolicy::decide(double presentationDelaySeconds,
                                                        double observedDelaySeconds) {
    using Kind = AudioWakeArrivalDecision::Kind;
    const double p = presentationDelaySeconds;
    const double o = observedDelaySeconds;
    // NaN and infinities must go first, since a NaN fails each later comparison. A negative
    // presentation delay is let through and merely compared.
    if (!std::isfinite(p) || !std::isfinite(o) || o < 0) {
        return AudioWakeArrivalDecision::of(Kind::rejectInvalid);
    }
    // The bound is inclusive and ignores which delay is larger.
    if (std::fabs(p - o) <= AudioLiveGapPolicy::maximumClockDivergenceSeconds) {
        return AudioWakeArrivalDecision::of(Kind::preserveRelativeDelay);
    }
    // A delay of 2^63 ms or more has no 64-bit millisecond count.
    if (const auto ms = detail::roundedInt64(o * 1000)) {
        // An observed delay of 1.5 s outside the bound gives 1500.
        return AudioWakeArrivalDecision::reanchorToObservedDelay(*ms);
    }
    return AudioWakeArrivalDecision::of(Kind::rejectInvalid);
}

}  // namespace zelvar::audio
