// What to do when an incoming buffer's presentation time does not follow on from the previous
// one: fill the gap with silence, leave it, clamp an overlap or re-anchor the timeline.
#pragma once

#include <cstdint>
#include <optional>

namespace zelvar::audio {

struct AudioLiveGapDecision {
    enum class Kind {
        reanchorPreservingObservedGap,
        keep,
        fill,
        clampOverlap,
        reanchorWithoutFill,
        preserveSparseGap,
        rejectInvalid,
    };

    Kind kind = Kind::rejectInvalid;
    // Set only for reanchorPreservingObservedGap.
    std::optional<std::int64_t> durationMs;

    static AudioLiveGapDecision reanchorPreservingObservedGap(std::int64_t durationMs);
    static AudioLiveGapDecision of(Kind kind);

    bool operator==(const AudioLiveGapDecision&) const = default;
};

struct AudioLiveGapPolicy {
    static constexpr double systemFillThresholdSeconds = 0.01;
    static constexpr double micFillThresholdSeconds = 0.05;
    static constexpr double maximumClockDivergenceSeconds = 1.0;
    // The longest gap that is filled with silence.
    static constexpr std::int64_t maximumFillableGapMs = 5000;

    // `deltaSeconds`: the incoming buffer's time minus the expected next time (negative for an
    // overlap); `observedGapSeconds`: the same gap measured on the monotonic clock.
    static AudioLiveGapDecision decide(double deltaSeconds,
                                       std::optional<double> observedGapSeconds,
                                       double fillThresholdSeconds);
};

}  // namespace zelvar::audio
