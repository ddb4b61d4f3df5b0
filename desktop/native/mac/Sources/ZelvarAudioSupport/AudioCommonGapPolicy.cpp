/*
 * Yields the shorter of two gaps when both are long, with the first source's gap deciding whether
 * there is an answer.
 */
#include "ZelvarAudioSupport/AudioCommonGapPolicy.h"

#include <algorithm>
#include <cmath>

#include "ZelvarAudioSupport/AudioLiveGapPolicy.h"

namespace zelvar::audio {

namespace {
bool isLongGap(double seconds) {
    return std::isfinite(seconds) &&
           seconds * 1000 > static_cast<double>(AudioLiveGapPolicy::maximumFillableGapMs);
}
}  // namespace

std::optional<double> AudioCommonGapPolicy::commonIntervalSeconds(
    std::optional<double> sourceGapSeconds, std::optional<double> otherSourceGapSeconds) {
    if (!sourceGapSeconds || !isLongGap(*sourceGapSeconds)) return std::nullopt;
    // An unknown other gap does not block the result, but a known short one does: (8, none) gives
    // 8.
    if (!otherSourceGapSeconds) return sourceGapSeconds;
    if (!isLongGap(*otherSourceGapSeconds)) return std::nullopt;
    return std::min(*sourceGapSeconds, *otherSourceGapSeconds);
}

}  // namespace zelvar::audio
