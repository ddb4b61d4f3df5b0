// A system buffer that starts before the end of what the track already holds loses its
// overlapping lead: the rest is copied into a buffer of its own. Trims and the sub-frame
// overlaps left in place are summarised in one line every 2000 callbacks.
#include <cstdio>
#include <cstring>
#include <limits>

#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

using platform::audio::AudioBufferList;
using platform::audio::PCMBuffer;

std::shared_ptr<PCMBuffer> SystemAudioRecorder::copySystemBuffer(const AudioBufferList& list,
                                                                 std::int64_t capturedFrameCount,
                                                                 std::int64_t trimLeadingFrames) {
    if (capturedFrameCount <= 0 || capturedFrameCount > std::numeric_limits<std::uint32_t>::max() ||
        trimLeadingFrames < 0 || trimLeadingFrames >= capturedFrameCount || !systemAudioFormat)
        return nullptr;
    const auto remaining = static_cast<std::uint32_t>(capturedFrameCount - trimLeadingFrames);
    auto copy = PCMBuffer::make(*systemAudioFormat, remaining);
    if (!copy) return nullptr;
    copy->setFrameLength(remaining);
    auto* destination = copy->mutableAudioBufferList();
    if (destination->mNumberBuffers != list.mNumberBuffers) return nullptr;
    for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) {
        const auto& source = list.mBuffers[b];
        auto& target = destination->mBuffers[b];
        if (!source.mData || !target.mData) return nullptr;
        const std::uint64_t sourceBytes = source.mDataByteSize;
        if (sourceBytes < static_cast<std::uint64_t>(capturedFrameCount)) return nullptr;
        const std::uint64_t bytesPerFrame = sourceBytes / capturedFrameCount;
        // A frame size other than the canonical one means the count does not describe these
        // bytes; copying would shift every sample out of place.
        if (bytesPerFrame != target.mDataByteSize / remaining) return nullptr;
        const std::uint64_t offset = trimLeadingFrames * bytesPerFrame;
        const std::uint64_t length = remaining * bytesPerFrame;
        if (offset + length > sourceBytes || length > target.mDataByteSize) return nullptr;
        std::memcpy(target.mData, static_cast<const std::byte*>(source.mData) + offset, length);
        target.mDataByteSize = static_cast<std::uint32_t>(length);
    }
    return copy;
}

void SystemAudioRecorder::logSystemOverlapTrimIfDue(std::int64_t capturedFrameCount) {
    const std::int64_t callbacks = systemPipelineCounters.callbacksSeen;
    if (callbacks - systemTrimLogAtCallbacks < 2000) return;
    systemTrimLogAtCallbacks = callbacks;
    const double meanExact =
        systemOverlapTrimEvents > 0 ? systemOverlapExactFrameSum / systemOverlapTrimEvents : 0;
    const double meanSkipped = systemOverlapSubFrameSkipped > 0
                                   ? systemOverlapSkippedFrameSum / systemOverlapSubFrameSkipped
                                   : 0;
    char text[320];
    std::snprintf(text, sizeof text,
                  "system-trim: events=%lld frames=%lld subFrameSkipped=%lld "
                  "meanExactFrames=%.4f maxExactFrames=%.4f meanSkippedFrames=%.4f "
                  "maxSkippedFrames=%.4f callbacks=%lld bufferFrames=%lld",
                  static_cast<long long>(systemOverlapTrimEvents),
                  static_cast<long long>(systemOverlapTrimFrames),
                  static_cast<long long>(systemOverlapSubFrameSkipped), meanExact,
                  systemOverlapExactFrameMax, meanSkipped, systemOverlapSkippedFrameMax,
                  static_cast<long long>(callbacks), static_cast<long long>(capturedFrameCount));
    log(text);
}

}  // namespace zelvar::audio
