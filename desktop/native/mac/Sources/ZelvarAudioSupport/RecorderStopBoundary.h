// The instant at which capture counts as stopped: never earlier than the last accepted frame
// of either source.
#pragma once

#include <cstdint>
#include <optional>

namespace zelvar::audio {

struct RecorderStopBoundary {
    RecorderStopBoundary() = delete;

    // The largest of `nowMs` and the two last-frame times, an absent time counting as 0. All in
    // milliseconds of one clock (the engine passes its wall clock at the stop instant).
    static std::int64_t freeze(std::int64_t nowMs, std::optional<std::int64_t> micLastFrameAtMs,
                               std::optional<std::int64_t> systemLastFrameAtMs);
};

}  // namespace zelvar::audio
