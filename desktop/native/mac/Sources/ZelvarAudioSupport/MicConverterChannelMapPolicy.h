// How a multichannel microphone stream is reduced to the canonical mono format, and the level
// compensation of the built-in microphone's raw voice-processing stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zelvar::audio {

// Channel-layout tags: the upper 16 bits name the layout, the lower 16 bits count channels.
inline constexpr std::uint32_t kChannelLayoutTagDiscreteInOrder = 147u << 16;
inline constexpr std::uint32_t kChannelLayoutTagUnknown = 0xFFFFu << 16;

// True when the tag's layout is discrete-in-order or unknown (channels carry no stereo meaning).
bool isUnorderedChannelLayout(std::optional<std::uint32_t> layoutTag);

struct MicConverterChannelMapPolicy {
    // The channel map for the converter to mono: none (mono passes through, or a real stereo
    // layout the converter mixes itself) or [0] (take input channel 0). Never allocates.
    static std::optional<std::span<const int>> monoChannelMap(
        std::uint32_t channelCount, std::optional<std::uint32_t> layoutTag);
};

}  // namespace zelvar::audio
