// Broken preconditions of the recorder's value types (a negative generation, an invalid static
// configuration, a counter overflow) are programming errors: the engine never produces them, so
// they stop the process with a line on standard error instead of being reported as results. The
// one helper for every target lives in zelvar/base/precondition.h; these are its names here.
#pragma once

#include "zelvar/base/precondition.h"

namespace zelvar::audio {

[[noreturn]] inline void programmingError(const char* what) { base::precondition_failed(what); }

inline void requireThat(bool condition, const char* what) { base::require(condition, what); }

}  // namespace zelvar::audio
