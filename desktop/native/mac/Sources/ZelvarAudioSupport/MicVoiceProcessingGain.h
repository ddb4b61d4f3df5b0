// Level compensation for the built-in microphone's raw voice-processing stream: +20 dB with a
// soft limiter above 0.8. All arithmetic is 32-bit float. `apply` runs on the audio path: it
// allocates nothing and takes no locks.
#pragma once

#include <cstdint>
#include <optional>

namespace zelvar::audio {

struct MicVoiceProcessingGainPolicy {
    static constexpr float compensationDb = 20.0f;
    static constexpr float linearGain = 10.0f;  // 20 dB as an amplitude ratio

    static bool isRawVoiceProcessingMode(bool isBuiltIn, std::uint32_t channelCount,
                                         std::optional<std::uint32_t> layoutTag);
    // Multiplies `count` samples by `gain` in place, soft-limiting magnitudes above 0.8 so that
    // none exceeds 1. `count` must not be negative.
    static void apply(float gain, float* samples, std::int64_t count);
};

}  // namespace zelvar::audio
