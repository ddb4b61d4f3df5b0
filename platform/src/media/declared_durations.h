// The durations an MPEG-4 file's header declares: the movie header's, and each track's from its
// track header and edit list. Demuxers estimate durations from the samples present instead, so a
// header that claims more than the file holds goes unnoticed unless it is read directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvar::platform::media {

struct DeclaredTrack {
    std::uint32_t trackID = 0;
    // In the movie's time scale. `start` is the empty time the edit list puts before the media.
    std::uint64_t start = 0;
    std::optional<std::uint64_t> duration;  // nothing when the header leaves it unknown
};

struct DeclaredDurations {
    std::uint32_t timescale = 0;
    std::optional<std::uint64_t> movieDuration;  // nothing when unknown or zero
    std::vector<DeclaredTrack> tracks;
};

// Reads the movie box of the file at `path`; nothing when it is not an MPEG-4 file, its movie box
// cannot be read or its time scale is zero.
std::optional<DeclaredDurations> readDeclaredDurations(const std::string& path);

}  // namespace zelvar::platform::media
