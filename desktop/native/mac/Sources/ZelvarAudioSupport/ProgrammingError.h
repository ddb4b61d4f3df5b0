// Broken preconditions of the recorder's value types (a negative generation, an invalid static
// configuration, a counter overflow) are programming errors: the engine never produces them, so
// they stop the process with a line on standard error instead of being reported as results.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zelvar::audio {

[[noreturn]] inline void programmingError(const char* what) {
    std::fprintf(stderr, "programming error: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void requireThat(bool condition, const char* what) {
    if (!condition) programmingError(what);
}

}  // namespace zelvar::audio
