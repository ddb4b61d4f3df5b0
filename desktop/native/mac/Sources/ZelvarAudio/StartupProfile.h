// How long a recording takes to get going: named time marks from the host's start marker to the
// writer's first accepted frame, printed once as one "audio_startup_profile " line on standard
// error when the writer session starts.
//
// Process-wide state behind one lock; callable from any thread. The line is written outside the
// lock. All times are monotonic milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelvar::audio {

struct StartupProfile {
    static void begin(std::int64_t markerAtMs, std::int64_t atMs);
    static void mark(const std::string& name, std::int64_t atMs);
    static void emitAtWriterAcceptance(std::int64_t atMs);

    // Where the line goes (standard error unless replaced); for tests.
    static void setLineWriterForTesting(std::function<void(std::string_view)> writer);
    // Back to the state before `begin`.
    static void resetForTesting();
};

}  // namespace zelvar::audio
