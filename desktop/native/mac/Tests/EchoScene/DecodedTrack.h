// The whole of one track as the echo cancellation's renderer decodes it (mono 16 kHz floats).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "zelvar/platform/media/asset.h"

namespace zelvar::audio::testing {

// Empty when the track has no time range or cannot be decoded.
inline std::vector<float> decodeAll(const std::shared_ptr<platform::media::Asset>& asset,
                                    const std::shared_ptr<platform::media::AssetTrack>& track) {
    const auto range = track->loadTimeRange();
    if (!range) return {};
    const AcousticEchoCancellationTask task;
    auto samples = AcousticEchoCancellationRenderer::decodeRange(
        asset, track, *range, std::int64_t{1} << 40, std::nullopt, task);
    return samples ? *samples : std::vector<float>{};
}

}  // namespace zelvar::audio::testing
