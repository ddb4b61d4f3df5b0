/*
 * Steps through a fixed delay table with a counter that audio progress resets.
 */
#include "ZelvarAudioSupport/MicRecoveryRearmPolicy.h"

#include <algorithm>

namespace zelvar::audio {

std::optional<std::int64_t> MicRecoveryRearmPolicy::nextDelayMs(std::int64_t acceptedSampleFrames) {
    const bool audioProgressed =
        acceptedFramesAtOutage_ && acceptedSampleFrames > *acceptedFramesAtOutage_;
    acceptedFramesAtOutage_ = acceptedSampleFrames;
    // Tested before exhaustion, so progress revives a used-up schedule; the count becomes 1
    // because this answer spends the first delay.
    if (audioProgressed) {
        rearmsInOutage_ = 1;
        return delaysMs[0];
    }
    if (isExhausted()) return std::nullopt;
    // With 7 re-arms used the index is min(7, 4) = 4, giving 30000 ms.
    const auto index = static_cast<std::size_t>(
        std::min<std::int64_t>(rearmsInOutage_, static_cast<std::int64_t>(delaysMs.size()) - 1));
    ++rearmsInOutage_;
    return delaysMs[index];
}

}  // namespace zelvar::audio
