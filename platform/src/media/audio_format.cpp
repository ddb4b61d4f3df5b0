/*
 * Describes audio formats and holds sample data: it maps AAC object types to format identifiers,
 * fills in and recognizes two PCM layouts, and gives typed access to buffers. The layouts differ
 * in what a frame's byte count covers, one channel or all of them, and makeFloat32 sizes its
 * storage to match the first.
 */
#include "zelvar/platform/media/audio_format.h"

#include <cstring>

#include "zelvar/platform/media/asset.h"

namespace zelvar::platform::media {

// The most significant byte comes first: 0x6c70636d gives "lpcm". Bytes are copied as they are,
// printable or not.
std::string fourCharString(std::uint32_t code) {
    std::string s(4, ' ');
    s[0] = static_cast<char>((code >> 24) & 0xff);
    s[1] = static_cast<char>((code >> 16) & 0xff);
    s[2] = static_cast<char>((code >> 8) & 0xff);
    s[3] = static_cast<char>(code & 0xff);
    return s;
}

AACFormatMapping formatForAACObjectType(std::uint32_t objectType) {
    using namespace aac_object_types;
    switch (objectType) {
        case kMain:
        case kLowComplexity:
        case kSSR:
        case kLTP:
            // These types share one format identifier, so the object type is passed on as the
            // second value to tell them apart. The cases below have an identifier each and pass 0.
            return {formats::kMPEG4AAC, objectType};
        case kSBR:
            return {formats::kMPEG4AAC_HE, 0};
        case kParametricStereo:
            return {formats::kMPEG4AAC_HE_V2, 0};
        case kLowDelay:
            return {formats::kMPEG4AAC_LD, 0};
        case kEnhancedLowDelay:
            return {formats::kMPEG4AAC_ELD, 0};
        default:
            // An unknown object type yields a zero format identifier, which callers can test for.
            return {0, 0};
    }
}

AudioStreamBasicDescription AudioStreamBasicDescription::float32NonInterleaved(
    double sampleRate, std::uint32_t channels) {
    AudioStreamBasicDescription d;
    d.sampleRate = sampleRate;
    d.formatID = formats::kLinearPCM;
    d.formatFlags = pcm_flags::kIsFloat | pcm_flags::kIsPacked | pcm_flags::kIsNonInterleaved;
    // Each channel has its own buffer, so the sizes cover one channel: 4 bytes per frame whether
    // there are one or eight channels.
    d.bytesPerPacket = 4;
    d.framesPerPacket = 1;
    d.bytesPerFrame = 4;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = 32;
    return d;
}

AudioStreamBasicDescription AudioStreamBasicDescription::int16Interleaved(double sampleRate,
                                                                          std::uint32_t channels) {
    AudioStreamBasicDescription d;
    d.sampleRate = sampleRate;
    d.formatID = formats::kLinearPCM;
    d.formatFlags = pcm_flags::kIsSignedInteger | pcm_flags::kIsPacked;
    // Channels sit side by side in one buffer, so a frame covers them all: stereo takes 2 * 2 = 4
    // bytes.
    d.bytesPerPacket = 2 * channels;
    d.framesPerPacket = 1;
    d.bytesPerFrame = 2 * channels;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = 16;
    return d;
}

bool AudioStreamBasicDescription::isFloat32NonInterleaved() const {
    return isLinearPCM() && (formatFlags & pcm_flags::kIsFloat) &&
           (formatFlags & pcm_flags::kIsNonInterleaved) && bitsPerChannel == 32;
}

bool AudioStreamBasicDescription::isInt16Interleaved() const {
    return isLinearPCM() && !(formatFlags & pcm_flags::kIsFloat) &&
           !(formatFlags & pcm_flags::kIsNonInterleaved) && bitsPerChannel == 16;
}

const float* SampleBuffer::floatChannel(std::size_t channel) const {
    // A channel out of range gives null. The pointer goes stale when that channel's vector
    // reallocates.
    if (channel >= buffers.size()) return nullptr;
    return reinterpret_cast<const float*>(buffers[channel].data());
}

float* SampleBuffer::floatChannel(std::size_t channel) {
    if (channel >= buffers.size()) return nullptr;
    return reinterpret_cast<float*>(buffers[channel].data());
}

SampleBuffer SampleBuffer::makeFloat32(const MediaTime& presentationTime, std::int64_t frameCount,
                                       double sampleRate, std::uint32_t channels) {
    SampleBuffer b;
    b.presentationTime = presentationTime;
    // A negative count is treated as zero, since the cast to size_t below would turn it into a
    // huge allocation.
    b.frameCount = frameCount < 0 ? 0 : frameCount;
    b.formatDescription =
        FormatDescription{AudioStreamBasicDescription::float32NonInterleaved(sampleRate, channels)};
    // One zero-filled buffer per channel, which is silence: 480 frames take 1920 bytes each.
    b.buffers.assign(channels, std::vector<std::uint8_t>(
                                   static_cast<std::size_t>(b.frameCount) * sizeof(float), 0));
    return b;
}

}  // namespace zelvar::platform::media
