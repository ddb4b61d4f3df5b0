// The excluded timeline, the trusted capture duration and the media timeline duration that the
// status file reports.
#pragma once

#include <cstdint>
#include <optional>

namespace zelvar::audio {

struct AudioCaptureDurationPolicy {
    static constexpr double maximumMediaOriginLeadSeconds = 1.0;

    // The time a re-anchor removed: the observed monotonic gap when known, else the removed
    // presentation time; never negative.
    static std::optional<double> excludedIntervalSeconds(
        double presentationRemovedSeconds, std::optional<double> observedMonotonicGapSeconds);
    // `currentMs` plus `removedSeconds` in rounded milliseconds; absent on invalid input or
    // when the sum has no 64-bit value.
    static std::optional<std::int64_t> addingExcludedInterval(std::int64_t currentMs,
                                                              double removedSeconds);
    // The capture span minus the excluded time, never negative.
    static std::optional<std::int64_t> trustedDurationMs(std::int64_t encoderAcceptedAtMs,
                                                         std::int64_t captureStoppedAtMs,
                                                         std::int64_t excludedTimelineDurationMs);
    // The trusted duration shortened by media that starts after the timeline's reference time,
    // or lengthened by media that starts up to one second before it.
    static std::optional<std::int64_t> mediaTimelineDurationMs(std::int64_t trustedDurationMs,
                                                               double mediaOriginOffsetSeconds);
};

}  // namespace zelvar::audio
