/*
 * Judges from timestamps alone, with no state between calls, whether the microphone should be
 * recovered: decide filters out cases it must not judge, then compares the gap from observedGapMs
 * with the trigger.
 */
#include "ZelvarAudioSupport/MicAcceptedFrameGapWatchdogPolicy.h"

#include <algorithm>

namespace zelvar::audio {

std::optional<std::int64_t> MicAcceptedFrameGapWatchdogPolicy::observedGapMs(
    std::optional<std::int64_t> lastAcceptedFrameEndAtMs, std::int64_t nowMs,
    std::optional<std::int64_t> lastResumedAtMs) {
    if (nowMs < 0) return std::nullopt;
    std::optional<std::int64_t> anchor;
    // Taking the later anchor keeps the time before a resumption out of the gap: last frame end
    // 1000, resumption 4000 and now 4500 give 500, not 3500.
    for (const auto candidate : {lastAcceptedFrameEndAtMs, lastResumedAtMs}) {
        if (candidate && *candidate >= 0)
            anchor = std::max(anchor.value_or(*candidate), *candidate);
    }
    if (!anchor || nowMs < *anchor) return std::nullopt;
    return nowMs - *anchor;
}

MicAcceptedFrameGapDecision MicAcceptedFrameGapWatchdogPolicy::decide(
    AudioTrackState state, std::int64_t acceptedSampleFrames,
    std::optional<std::int64_t> lastAcceptedFrameEndAtMs, std::int64_t nowMs,
    std::int64_t triggerMs, std::optional<std::int64_t> lastResumedAtMs) {
    if (triggerMs <= 0 || acceptedSampleFrames <= 0 || state != AudioTrackState::healthy) {
        return MicAcceptedFrameGapDecision::keepCurrentEngine;
    }
    const auto gap = observedGapMs(lastAcceptedFrameEndAtMs, nowMs, lastResumedAtMs);
    // The limit itself is still tolerated, and a gap that cannot be measured keeps the engine.
    if (gap && *gap > triggerMs) return MicAcceptedFrameGapDecision::recover;
    return MicAcceptedFrameGapDecision::keepCurrentEngine;
}

}  // namespace zelvar::audio
