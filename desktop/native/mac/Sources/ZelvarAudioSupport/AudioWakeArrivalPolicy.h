// How the first buffer after a wake boundary is placed on the timeline.
#pragma once

#include <cstdint>
#include <optional>

namespace zelvar::audio {

struct AudioWakeArrivalDecision {
    enum class Kind { reanchorToObservedDelay, preserveRelativeDelay, rejectInvalid };

    Kind kind = Kind::rejectInvalid;
    // Set only for reanchorToObservedDelay.
    std::optional<std::int64_t> durationMs;

    static AudioWakeArrivalDecision reanchorToObservedDelay(std::int64_t durationMs);
    static AudioWakeArrivalDecision of(Kind kind);

    bool operator==(const AudioWakeArrivalDecision&) const = default;
};

struct AudioWakeArrivalPolicy {
    static AudioWakeArrivalDecision decide(double presentationDelaySeconds,
                                           double observedDelaySeconds);
};

}  // namespace zelvar::audio
