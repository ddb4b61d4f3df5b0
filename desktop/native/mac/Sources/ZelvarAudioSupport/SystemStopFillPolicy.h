// How much silence completes the system track up to the stop instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ZelvarAudioSupport/RawValue.h"

namespace zelvar::audio {

enum class SystemStopFillSkipReason {
    noAcceptedFrames,
    missingMonotonicAnchor,
    withinJitter,
    exceedsCompletenessLimit,
};

std::string_view rawValue(SystemStopFillSkipReason value);

// Declared here so that code including this header sees the specialization before it could
// instantiate the primary template for this type.
template <>
std::optional<SystemStopFillSkipReason> fromRaw<SystemStopFillSkipReason>(std::string_view raw);

struct SystemStopFillDecision {
    enum class Kind { fill, skip };

    // A default-constructed decision is a skip without a reason, so a reader of `skipReason` must
    // allow for it being absent.
    Kind kind = Kind::skip;
    // Set only for fill.
    std::optional<std::int64_t> durationMs;
    // Set only for skip.
    std::optional<SystemStopFillSkipReason> skipReason;

    static SystemStopFillDecision fill(std::int64_t durationMs);
    static SystemStopFillDecision skip(SystemStopFillSkipReason reason);

    // Compares kind, duration and reason together, so two fills of different length are unequal.
    bool operator==(const SystemStopFillDecision&) const = default;
};

struct SystemStopFillPolicy {
    // Both bounds are in milliseconds, the unit of `durationMs`: 5000 is five seconds.
    static constexpr std::int64_t minimumFillMs = 2;
    static constexpr std::int64_t maximumFillMs = 5000;

    static SystemStopFillDecision decide(
        std::int64_t acceptedSampleFrames,
        std::optional<std::int64_t> lastAcceptedFrameEndMonotonicAtMs,
        std::int64_t stopMonotonicAtMs);
};

}  // namespace zelvar::audio
