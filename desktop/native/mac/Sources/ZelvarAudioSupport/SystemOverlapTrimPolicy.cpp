#include "ZelvarAudioSupport/SystemOverlapTrimPolicy.h"

#include <cmath>

#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

SystemOverlapTrimPolicy::Decision SystemOverlapTrimPolicy::decide(double overlapSeconds,
                                                                  double sampleRate) {
    if (!std::isfinite(overlapSeconds) || !(overlapSeconds > 0) || !std::isfinite(sampleRate) ||
        !(sampleRate > 0)) {
        return None{};
    }
    const double x = overlapSeconds * sampleRate;
    if (!std::isfinite(x) || !(x > 0)) return None{};
    if (x < 1) return SubFrameResidual{x};
    // An overlap beyond the 64-bit frame range trims as many frames as can be counted.
    const auto frames = detail::truncatedInt64(std::ceil(x)).value_or(detail::kInt64Max);
    return Trim{frames, x};
}

}  // namespace zelvar::audio
