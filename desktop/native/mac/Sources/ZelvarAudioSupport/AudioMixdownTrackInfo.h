// One source track of the recording as the mixdown found it.
#pragma once

#include <cstdint>
#include <optional>

namespace zelvar::audio {

struct AudioMixdownTrackInfo {
    // Position in the file's list of audio tracks, from 0.
    std::int64_t index = 0;
    // The track's identifier in the file.
    std::int32_t trackID = 0;
    // Start and duration of the track's time range.
    double startSeconds = 0;
    double durationSeconds = 0;
    // Both absent when the track's format could not be read.
    std::optional<double> sampleRate;
    std::optional<std::uint32_t> channels;

    bool operator==(const AudioMixdownTrackInfo&) const = default;
};

}  // namespace zelvar::audio
