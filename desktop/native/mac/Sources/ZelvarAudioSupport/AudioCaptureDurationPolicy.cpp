/*
 * Turns capture timestamps, removed gaps and the media's start offset into durations. The
 * functions hold no state and are meant to feed each other: an excluded interval is added to a
 * running total, the total shortens the capture span, and the offset then adjusts that span.
 * Invalid input gives an absent value instead of a made-up duration.
 */
#include "ZelvarAudioSupport/AudioCaptureDurationPolicy.h"

#include <algorithm>
#include <cmath>

#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

std::optional<double> AudioCaptureDurationPolicy::excludedIntervalSeconds(
    double presentationRemovedSeconds, std::optional<double> observedMonotonicGapSeconds) {
    // Checked even when a gap was observed and this value would not be used.
    if (!std::isfinite(presentationRemovedSeconds)) return std::nullopt;
    if (observedMonotonicGapSeconds && !std::isfinite(*observedMonotonicGapSeconds)) {
        return std::nullopt;
    }
    // The observed gap wins whether larger or smaller: 0.5 removed with a gap of 0.3 gives 0.3,
    // and a gap of -0.1 gives 0.
    const double v = observedMonotonicGapSeconds.value_or(presentationRemovedSeconds);
    return v < 0 ? 0.0 : v;
}

std::optional<std::int64_t> AudioCaptureDurationPolicy::addingExcludedInterval(
    std::int64_t currentMs, double removedSeconds) {
    if (currentMs < 0 || !std::isfinite(removedSeconds) || removedSeconds < 0) return std::nullopt;
    // 2^63 ms and beyond have no 64-bit value.
    const auto removedMs = detail::roundedInt64(removedSeconds * 1000);
    if (!removedMs) return std::nullopt;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(currentMs, *removedMs, &sum)) return std::nullopt;
    return sum;
}

std::optional<std::int64_t> AudioCaptureDurationPolicy::trustedDurationMs(
    std::int64_t encoderAcceptedAtMs, std::int64_t captureStoppedAtMs,
    std::int64_t excludedTimelineDurationMs) {
    if (encoderAcceptedAtMs < 0 || captureStoppedAtMs <= encoderAcceptedAtMs ||
        excludedTimelineDurationMs < 0) {
        return std::nullopt;
    }
    const std::int64_t span = captureStoppedAtMs - encoderAcceptedAtMs;
    // Capping the exclusion at the span keeps the result at zero or above: from 1000 to 6000 with
    // 7000 excluded gives 0.
    return span - std::min(excludedTimelineDurationMs, span);
}

std::optional<std::int64_t> AudioCaptureDurationPolicy::mediaTimelineDurationMs(
    std::int64_t trustedDurationMs, double mediaOriginOffsetSeconds) {
    // A zero duration is refused here, although trustedDurationMs can return one.
    if (trustedDurationMs <= 0 || !std::isfinite(mediaOriginOffsetSeconds) ||
        mediaOriginOffsetSeconds < -maximumMediaOriginLeadSeconds) {
        return std::nullopt;
    }
    const double offsetMs = mediaOriginOffsetSeconds * 1000;
    // Extended precision holds every 64-bit duration exactly, so the difference is rounded
    // once, from its exact value, also for durations beyond 2^53 ms.
    const long double m = static_cast<long double>(offsetMs);
    const long double trusted = static_cast<long double>(trustedDurationMs);
    // Media that starts at or after the end leaves nothing to report. For 10000 ms, an offset of
    // 0.25 gives 9750 and -1 gives 11000.
    if (!(trusted > m)) return std::nullopt;
    const long double rounded = std::roundl(trusted - m);
    // A lead of up to one second can lengthen the largest duration past the 64-bit range.
    if (rounded >= static_cast<long double>(detail::kTwoTo63)) return detail::kInt64Max;
    const auto result = static_cast<std::int64_t>(rounded);
    // A remainder under half a millisecond rounds to zero, for example 1000 ms with an offset of
    // 0.9996.
    if (result <= 0) return std::nullopt;
    return result;
}

}  // namespace zelvar::audio
