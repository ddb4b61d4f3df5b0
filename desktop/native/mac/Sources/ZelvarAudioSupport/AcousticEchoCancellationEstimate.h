// The echo path fitted for one stretch of a recording: where the echo begins relative to the
// loudspeaker reference, the filter that predicts it, and how well it fits.
#pragma once

#include <cstdint>
#include <vector>

namespace zelvar::audio {

struct AcousticEchoCancellationEstimate {
    // Delay of the first filter tap relative to the reference, in 16 kHz samples; may be
    // negative.
    std::int64_t baseDelaySamples = 0;
    // Filter taps; tap k applies to the reference delayed by baseDelaySamples + k samples. Empty
    // for an estimate made for the adaptive backend.
    std::vector<float> coefficients;
    // Signed normalised correlation at the chosen lag.
    float correlation = 0;
    // 20·log10 of the taps' Euclidean norm; 0 where no filter was fitted.
    float echoGainDb = 0;

    bool operator==(const AcousticEchoCancellationEstimate&) const = default;
};

}  // namespace zelvar::audio
