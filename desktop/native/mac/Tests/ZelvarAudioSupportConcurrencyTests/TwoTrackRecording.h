// A recording for the mixdown race tests: a system and a microphone tone track of `seconds`.
#pragma once

#include <expected>
#include <filesystem>

#include "zelvar/platform/error.h"
#include "zelvar/platform/media/tone_fixture.h"

namespace zelvar::audio::testing {

inline std::expected<void, platform::PlatformError> writeTwoTrackTone(
    const std::filesystem::path& path, int seconds) {
    platform::media::ToneTrackSpec system;
    system.settings = platform::media::systemTrackSettings();
    system.frames = 48000 * seconds;
    platform::media::ToneTrackSpec microphone;
    microphone.settings = platform::media::microphoneTrackSettings();
    microphone.frames = 16000 * seconds;
    return platform::media::writeToneM4A(path.string(), {system, microphone});
}

}  // namespace zelvar::audio::testing
