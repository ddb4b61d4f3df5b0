/*
 * Reports a broken precondition on standard error, flushing the line before abort ends the
 * process.
 */
#include "ZelvarAudioSupport/RawValue.h"

#include <cstdio>
#include <cstdlib>

namespace zelvar::audio::detail {

void brokenPrecondition(const char* what) {
    std::fprintf(stderr, "precondition failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace zelvar::audio::detail
