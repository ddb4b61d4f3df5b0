/*
 * Picks input channel 0 for the mono conversion when the channels cannot be treated as an ordinary
 * stereo pair.
 */
#include "ZelvarAudioSupport/MicConverterChannelMapPolicy.h"

namespace zelvar::audio {
namespace {
// Static storage, because monoChannelMap returns a span over this array.
constexpr int kFirstChannel[] = {0};
}

bool isUnorderedChannelLayout(std::optional<std::uint32_t> layoutTag) {
    if (!layoutTag) return false;
    const std::uint32_t layout = *layoutTag & 0xFFFF0000u;
    return layout == kChannelLayoutTagDiscreteInOrder || layout == kChannelLayoutTagUnknown;
}

std::optional<std::span<const int>> MicConverterChannelMapPolicy::monoChannelMap(
    std::uint32_t channelCount, std::optional<std::uint32_t> layoutTag) {
    if (channelCount < 2) return std::nullopt;
    // Three or more channels ignore the tag; two channels without a tag get no map.
    if (channelCount > 2 || isUnorderedChannelLayout(layoutTag)) {
        return std::span<const int>(kFirstChannel);
    }
    return std::nullopt;
}

}  // namespace zelvar::audio
