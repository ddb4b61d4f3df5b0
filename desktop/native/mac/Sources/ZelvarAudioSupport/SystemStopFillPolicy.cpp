/*
 * Decides whether the stretch between the end of the last accepted frame and the stop is filled,
 * and returns either its duration or the reason for skipping it. Missing input is ruled out before
 * the gap is computed, and the gap's size then settles the result.
 */
#include "ZelvarAudioSupport/SystemStopFillPolicy.h"

namespace zelvar::audio {

namespace {
constexpr detail::RawTable<SystemStopFillSkipReason, 4> kSkipReasons{{
    {SystemStopFillSkipReason::noAcceptedFrames, "no-accepted-frames"},
    {SystemStopFillSkipReason::missingMonotonicAnchor, "missing-monotonic-anchor"},
    {SystemStopFillSkipReason::withinJitter, "within-jitter"},
    {SystemStopFillSkipReason::exceedsCompletenessLimit, "exceeds-completeness-limit"},
}};
}  // namespace

std::string_view rawValue(SystemStopFillSkipReason value) {
    return detail::rawOf(kSkipReasons, value);
}

template <>
std::optional<SystemStopFillSkipReason> fromRaw<SystemStopFillSkipReason>(std::string_view raw) {
    return detail::valueOf(kSkipReasons, raw);
}

// A fill carries a duration and no reason, a skip the reverse, so exactly one of the two is set.
SystemStopFillDecision SystemStopFillDecision::fill(std::int64_t durationMs) {
    return {Kind::fill, durationMs, std::nullopt};
}

SystemStopFillDecision SystemStopFillDecision::skip(SystemStopFillSkipReason reason) {
    return {Kind::skip, std::nullopt, reason};
}

SystemStopFillDecision SystemStopFillPolicy::decide(
    std::int64_t acceptedSampleFrames,
    std::optional<std::int64_t> lastAcceptedFrameEndMonotonicAtMs, std::int64_t stopMonotonicAtMs) {
    using Reason = SystemStopFillSkipReason;
    if (acceptedSampleFrames <= 0) return SystemStopFillDecision::skip(Reason::noAcceptedFrames);
    if (!lastAcceptedFrameEndMonotonicAtMs || *lastAcceptedFrameEndMonotonicAtMs < 0 ||
        stopMonotonicAtMs < 0) {
        return SystemStopFillDecision::skip(Reason::missingMonotonicAnchor);
    }
    // Both times are non-negative, so the difference cannot overflow.
    const std::int64_t gap = stopMonotonicAtMs - *lastAcceptedFrameEndMonotonicAtMs;
    // A frame ending after the stop gives a negative gap (end 5000, stop 4990: -10), which is
    // skipped here as long as the minimum is not negative.
    if (gap <= minimumFillMs) return SystemStopFillDecision::skip(Reason::withinJitter);
    // A gap equal to the maximum is still filled; a longer one is skipped whole, not shortened to
    // the limit.
    if (gap > maximumFillMs) return SystemStopFillDecision::skip(Reason::exceedsCompletenessLimit);
    return SystemStopFillDecision::fill(gap);
}

}  // namespace zelvar::audio
