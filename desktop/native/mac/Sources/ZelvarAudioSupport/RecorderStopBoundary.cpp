/*
 * Takes the latest of three times: a stop at 1000 with a microphone frame at 1050 and no system
 * frame gives 1050.
 */
#include "ZelvarAudioSupport/RecorderStopBoundary.h"

#include <algorithm>

namespace zelvar::audio {

std::int64_t RecorderStopBoundary::freeze(std::int64_t nowMs,
                                          std::optional<std::int64_t> micLastFrameAtMs,
                                          std::optional<std::int64_t> systemLastFrameAtMs) {
    return std::max({nowMs, micLastFrameAtMs.value_or(0), systemLastFrameAtMs.value_or(0)});
}

}  // namespace zelvar::audio
