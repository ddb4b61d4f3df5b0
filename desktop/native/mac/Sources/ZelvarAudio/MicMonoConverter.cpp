/*
 * Makes the converter first and then sets the channel map the policy picks from the channel count
 * and layout tag; the overload without a tag uses the input format's own.
 */
#include "ZelvarAudio/MicMonoConverter.h"

#include <vector>

#include "ZelvarAudioSupport/MicConverterChannelMapPolicy.h"

namespace zelvar::audio {

std::unique_ptr<platform::audio::AudioConverter> makeMicMonoConverter(
    const platform::audio::AudioFormat& from, const platform::audio::AudioFormat& to,
    const DiagnosticLineWriter& log) {
    return makeMicMonoConverter(from, to, from.channelLayoutTag(), log);
}

std::unique_ptr<platform::audio::AudioConverter> makeMicMonoConverter(
    const platform::audio::AudioFormat& from, const platform::audio::AudioFormat& to,
    std::optional<std::uint32_t> layoutTag, const DiagnosticLineWriter& log) {
    auto converter = platform::audio::AudioConverter::make(from, to);
    if (!converter) return nullptr;
    auto map = MicConverterChannelMapPolicy::monoChannelMap(from.channelCount(), layoutTag);
    // Without a map, or when the converter refuses it, the converter is still returned with its
    // own channel handling, and no line is logged.
    if (map && converter->setChannelMap(std::vector<int>(map->begin(), map->end()))) {
        writeDiagnosticLine(log, "audio_input_channel_map channels=" +
                                     std::to_string(from.channelCount()) + " map=first");
    }
    return converter;
}

}  // namespace zelvar::audio
