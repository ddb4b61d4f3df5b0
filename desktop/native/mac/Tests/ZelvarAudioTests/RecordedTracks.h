// Decoding the tracks of a recording made by the recorder tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "zelvar/platform/media/asset.h"

namespace zelvar::audio::testing {

// Mono 16 kHz samples of track `index` of the file; empty when it has no such track, or when
// `trackCount` is given and the file has another number of tracks.
inline std::vector<float> decodeTrack(const std::filesystem::path& path, std::size_t index,
                                      std::optional<std::size_t> trackCount = std::nullopt) {
    auto asset = platform::media::openAudioAsset(path.string());
    auto tracks = asset->loadAudioTracks();
    if (!tracks || tracks->size() <= index || (trackCount && tracks->size() != *trackCount))
        return {};
    const auto range = (*tracks)[index]->loadTimeRange();
    if (!range) return {};
    const AcousticEchoCancellationTask task;
    auto samples = AcousticEchoCancellationRenderer::decodeRange(
        asset, (*tracks)[index], *range, std::int64_t{1} << 40, std::nullopt, task);
    return samples ? *samples : std::vector<float>{};
}

// The level of [fromSeconds, toSeconds) of 16 kHz samples in dB relative to full scale; -200 for
// silence or an empty span.
inline double levelDb(const std::vector<float>& samples, double fromSeconds, double toSeconds) {
    const auto from = static_cast<std::size_t>(fromSeconds * 16000);
    const auto to = std::min(samples.size(), static_cast<std::size_t>(toSeconds * 16000));
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    if (to <= from || sum == 0) return -200;
    return 10 * std::log10(sum / static_cast<double>(to - from));
}

// The samples of a file that must hold exactly one track.
inline std::vector<float> decodeSingleTrack(const std::filesystem::path& path) {
    return decodeTrack(path, 0, 1);
}

}  // namespace zelvar::audio::testing
