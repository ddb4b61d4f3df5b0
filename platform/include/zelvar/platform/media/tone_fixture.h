// Real MPEG-4 audio files for tests, tools and benchmarks: each track a sine tone of a given
// length (or given samples), written through the AAC writer with the session starting at time zero.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zelvar/platform/error.h"
#include "zelvar/platform/media/asset_writer.h"

namespace zelvar::platform::media {

struct ToneTrackSpec {
    AACInputSettings settings;
    std::int64_t frames = 0;
    double frequency = 440;
    float amplitude = 0.25f;
    // Frames of the session before the track's first buffer.
    std::int64_t startOffsetFrames = 0;
};

// The recording's two tracks: system audio (2 channels, 48 kHz, 96 kbit/s) and microphone
// (1 channel, 16 kHz, 32 kbit/s).
inline AACInputSettings systemTrackSettings() { return {48000, 2, 96000}; }
inline AACInputSettings microphoneTrackSettings() { return {16000, 1, 32000}; }

std::expected<void, PlatformError> writeToneM4A(
    const std::string& path, const std::vector<ToneTrackSpec>& tracks,
    AssetWriterLayout layout = AssetWriterLayout::classic);

// A track of given audio: one sample per frame, the same on every channel.
struct SampleTrackSpec {
    AACInputSettings settings;
    std::vector<float> samples;
};

// The same file with given audio in place of the tones.
std::expected<void, PlatformError> writeSamplesM4A(const std::string& path,
                                                   const std::vector<SampleTrackSpec>& tracks);

}  // namespace zelvar::platform::media
