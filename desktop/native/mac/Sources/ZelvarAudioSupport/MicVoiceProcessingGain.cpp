/*
 * Detects raw multichannel voice-processing input and applies gain in place with a soft limit.
 */
#include "ZelvarAudioSupport/MicVoiceProcessingGain.h"

#include <cmath>

#include "ZelvarAudioSupport/MicConverterChannelMapPolicy.h"
#include "zelvar/base/precondition.h"

namespace zelvar::audio {

bool MicVoiceProcessingGainPolicy::isRawVoiceProcessingMode(
    bool isBuiltIn, std::uint32_t channelCount, std::optional<std::uint32_t> layoutTag) {
    if (!isBuiltIn || channelCount < 2) return false;
    // Two channels count as raw only when the layout tag marks them as unordered; more than two
    // need no tag.
    return channelCount > 2 || isUnorderedChannelLayout(layoutTag);
}

void MicVoiceProcessingGainPolicy::apply(float gain, float* samples, std::int64_t count) {
    if (count < 0) {
        base::abort_with_message("MicVoiceProcessingGainPolicy.apply: negative sample count");
    }
    constexpr float knee = 0.8f;
    constexpr float headroom = 1.0f - knee;  // 0.19999999 in 32-bit float
    for (std::int64_t i = 0; i < count; ++i) {
        const float y = samples[i] * gain;
        const float magnitude = std::fabs(y);
        if (magnitude > knee) {
            // The curve meets the straight part at 0.8 and approaches 1.0: a gained sample of 1.0
            // becomes 0.8 + 0.2 * tanh(1), about 0.952.
            const float limited = knee + headroom * std::tanh((magnitude - knee) / headroom);
            // The limit works on the magnitude, so the sign is put back here.
            samples[i] = std::copysign(limited, y);
        } else {
            samples[i] = y;
        }
    }
}

}  // namespace zelvar::audio
