// Core Audio Format files of linear PCM: 32-bit IEEE float, little-endian, one channel. The
// media layer's assets read them like any other file (openAudioAsset).
#pragma once

#include <expected>
#include <filesystem>
#include <span>

#include "zelvar/platform/error.h"

namespace zelvar::platform::media {

// Writes `samples` as a one-channel float CAF file at `path` (created or truncated).
std::expected<void, PlatformError> writeFloat32MonoCAF(const std::filesystem::path& path,
                                                       double sampleRate,
                                                       std::span<const float> samples);

}  // namespace zelvar::platform::media
