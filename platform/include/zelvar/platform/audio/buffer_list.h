#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zelvar/platform/audio/core_audio.h"

namespace zelvar::platform::audio {

// The channels of a stream configuration that a property read returned in `returnedBytes`
// bytes. Only the buffers within those bytes count: the list's header may claim more streams
// than the block holds (a device that gained streams between the size query and the read).
// The block must hold at least the header.
inline std::uint64_t channelsInReturnedBuffers(const AudioBufferList& list,
                                               std::size_t returnedBytes) {
    const std::size_t header = offsetof(AudioBufferList, mBuffers);
    const std::size_t fit =
        returnedBytes < header ? 0 : (returnedBytes - header) / sizeof(AudioBuffer);
    const std::size_t buffers = std::min<std::size_t>(list.mNumberBuffers, fit);
    std::uint64_t channels = 0;
    for (std::size_t b = 0; b < buffers; ++b) channels += list.mBuffers[b].mNumberChannels;
    return channels;
}

}  // namespace zelvar::platform::audio
