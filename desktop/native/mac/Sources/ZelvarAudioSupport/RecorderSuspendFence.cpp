#include "ZelvarAudioSupport/RecorderSuspendFence.h"

namespace zelvar::audio {

std::int64_t RecorderSuspendFence::engage() {
    // Two's-complement wrap, done in unsigned arithmetic where it is defined.
    generation_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(generation_) + 1u);
    isActive_ = true;
    return generation_;
}

bool RecorderSuspendFence::lift() {
    const bool wasActive = isActive_;
    isActive_ = false;
    return wasActive;
}

bool RecorderSuspendFence::expire(std::int64_t generation) {
    if (!isActive_ || generation_ != generation) return false;
    isActive_ = false;
    return true;
}

}  // namespace zelvar::audio
