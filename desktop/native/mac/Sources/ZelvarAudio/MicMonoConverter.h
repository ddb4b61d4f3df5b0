// The converter from a microphone's format to the canonical microphone format: a multichannel
// input whose channels carry no stereo meaning is reduced by taking its first channel (the
// support library's channel-map policy); other inputs are mixed by the converter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ZelvarAudio/MicHALInput.h"
#include "zelvar/platform/audio/av_audio.h"

namespace zelvar::audio {

// None when no converter can be made between the formats. Logs
// "audio_input_channel_map channels=<n> map=first" when it sets a channel map.
std::unique_ptr<platform::audio::AudioConverter> makeMicMonoConverter(
    const platform::audio::AudioFormat& from, const platform::audio::AudioFormat& to,
    const DiagnosticLineWriter& log = {});

// The same with the input's channel layout given apart from its format.
std::unique_ptr<platform::audio::AudioConverter> makeMicMonoConverter(
    const platform::audio::AudioFormat& from, const platform::audio::AudioFormat& to,
    std::optional<std::uint32_t> layoutTag, const DiagnosticLineWriter& log = {});

}  // namespace zelvar::audio
