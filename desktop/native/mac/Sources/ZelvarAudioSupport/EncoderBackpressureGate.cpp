/*
 * Compares the run of drops, incremented before the test, with a limit of at least 1: a limit of
 * 50 refuses the 51st.
 */
#include "ZelvarAudioSupport/EncoderBackpressureGate.h"

#include <algorithm>

namespace zelvar::audio {

EncoderBackpressureGate::EncoderBackpressureGate(std::int64_t maximumConsecutiveDrops)
    : maximumConsecutiveDrops_(std::max<std::int64_t>(maximumConsecutiveDrops, 1)) {}

bool EncoderBackpressureGate::noteNotReady() {
    ++consecutiveDrops_;
    ++totalDrops_;
    return consecutiveDrops_ <= maximumConsecutiveDrops_;
}

}  // namespace zelvar::audio
