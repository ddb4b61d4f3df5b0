/*
 * Chooses how a stream's format is handled and where each buffer lands on the timeline, using only
 * the arguments. The caller carries the timeline forward by passing the nextExpectedPTS of one
 * append decision into the next call.
 */
#include "ZelvarAudioSupport/SystemAudioRouteFormatPolicy.h"

#include <cmath>
#include <string>

#include "zelvar/base/precondition.h"

namespace zelvar::audio {

SystemAudioRouteFormatDecision SystemAudioRouteFormatPolicy::decide(
    double sourceSampleRate, double targetSampleRate, std::int64_t sourceChannels,
    std::int64_t targetChannels, bool sourceIsInterleaved, bool targetIsInterleaved,
    bool sourceIsLinearPCM) {
    const bool usable = std::isfinite(sourceSampleRate) && sourceSampleRate > 0 &&
                        std::isfinite(targetSampleRate) && targetSampleRate > 0 &&
                        sourceChannels > 0 && targetChannels > 0 && sourceIsLinearPCM;
    if (!usable) return SystemAudioRouteFormatDecision::reject;
    // Rates less than half a hertz apart count as equal: 47999.8 against 48000 is direct, 44100
    // against 48000 converts. A difference in channel count or interleaving alone also forces
    // conversion.
    if (sourceChannels == targetChannels && sourceIsInterleaved == targetIsInterleaved &&
        std::abs(sourceSampleRate - targetSampleRate) < 0.5) {
        return SystemAudioRouteFormatDecision::direct;
    }
    return SystemAudioRouteFormatDecision::convert;
}

SystemAudioTimelineTicks::SystemAudioTimelineTicks(std::int64_t value, std::int32_t timescale)
    : value_(value), timescale_(timescale) {
    if (timescale <= 0) {
        base::abort_with_message("SystemAudioTimelineTicks: timescale must be positive (" +
                                 std::to_string(timescale) + ")");
    }
}

SystemAudioPTSDecision SystemAudioPTSContinuityPolicy::decision(
    const SystemAudioTimelineTicks& incomingPTS,
    const std::optional<SystemAudioTimelineTicks>& nextExpectedPTS,
    const SystemAudioTimelineTicks& duration, const SystemAudioTimelineTicks& maximumForwardGap) {
    const std::int32_t scale = incomingPTS.timescale();
    const std::int64_t i = incomingPTS.value();
    const std::int64_t d = duration.value();
    const std::int64_t g = maximumForwardGap.value();
    // The arithmetic below works on bare tick values, which is meaningful only when they share one
    // timescale. A maximum gap of 0 is allowed and rejects any forward gap.
    if (i < 0 || d <= 0 || g < 0 || duration.timescale() != scale ||
        maximumForwardGap.timescale() != scale ||
        (nextExpectedPTS && nextExpectedPTS->timescale() != scale)) {
        return SystemAudioPTSDecision::rejectInvalid();
    }
    std::int64_t end = 0;
    if (__builtin_add_overflow(i, d, &end)) return SystemAudioPTSDecision::rejectInvalid();
    // Without an expected position the buffer's own start is used, so it gets neither trim nor
    // silence.
    const std::int64_t e = nextExpectedPTS ? nextExpectedPTS->value() : i;
    if (e < 0) return SystemAudioPTSDecision::rejectInvalid();
    // Nothing would remain after trimming: start 100 and duration 50 with 150 expected is dropped,
    // while 149 expected keeps one tick.
    if (e >= end) return SystemAudioPTSDecision::dropOverlap();
    // Both i and e are non-negative here, so their differences cannot overflow.
    if (i > e && i - e > g) return SystemAudioPTSDecision::rejectExcessiveGap();

    // At most one of trim and silence is non-zero. For start 100 and duration 50, 120 expected
    // trims 20 and presents 30 ticks at 120; 90 expected puts 10 ticks of silence before all 50 at
    // 100, if the maximum gap allows it. Both expect 150 next.
    const std::int64_t presentation = std::max(i, e);
    return SystemAudioPTSDecision::appending({
        .presentationPTS = {presentation, scale},
        .duration = {end - presentation, scale},
        .trimLeading = {e > i ? e - i : 0, scale},
        .silenceGap = {i > e ? i - e : 0, scale},
        .nextExpectedPTS = {end, scale},
    });
}

}  // namespace zelvar::audio
