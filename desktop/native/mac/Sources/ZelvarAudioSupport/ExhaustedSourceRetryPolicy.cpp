/*
 * Looks up the retry delay by clamped index, so a count of 9 reads entry 7, which is 30000 ms.
 */
#include "ZelvarAudioSupport/ExhaustedSourceRetryPolicy.h"

#include <algorithm>

namespace zelvar::audio {

std::int64_t ExhaustedSourceRetryPolicy::delayMs(std::int64_t afterRetries) {
    const auto last = static_cast<std::int64_t>(delaysMs.size()) - 1;
    return delaysMs[static_cast<std::size_t>(std::clamp<std::int64_t>(afterRetries, 0, last))];
}

}  // namespace zelvar::audio
