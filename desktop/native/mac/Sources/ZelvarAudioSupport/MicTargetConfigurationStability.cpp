/*
 * Keeps one settling instant and a generation that advances when a change is observed or a later
 * instant is absorbed; starts are held back to that instant.
 */
#include "ZelvarAudioSupport/MicTargetConfigurationStability.h"

#include <algorithm>

#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

std::int64_t MicTargetConfigurationStability::observeChange(std::int64_t atMs) {
    if (atMs < 0) return generation_;
    generation_ = detail::saturatingAdd(generation_, 1);
    stableAfterMs_ = detail::saturatingAdd(atMs, settleMs);
    return generation_;
}

std::int64_t MicTargetConfigurationStability::absorbStableAfterMs(std::int64_t stableAfterMs) {
    // Absorbing the same instant again leaves the generation alone, so work admitted under it
    // stays current.
    if (stableAfterMs < 0 || stableAfterMs <= stableAfterMs_) return generation_;
    generation_ = detail::saturatingAdd(generation_, 1);
    stableAfterMs_ = stableAfterMs;
    return generation_;
}

std::int64_t MicTargetConfigurationStability::admissionDeadline(std::int64_t requestedAtMs) const {
    // After a change at 1000, a request at 1200 gets 1750 and one at 2000 keeps 2000.
    return std::max(requestedAtMs, stableAfterMs_);
}

}  // namespace zelvar::audio
