// Broken preconditions are programming errors: the code that calls never produces them, so they
// stop the process with one line on standard error instead of being reported as results.
#pragma once

#include <string_view>

namespace zelvar::base {

// Writes `message` and a line feed to standard error in one write and aborts.
[[noreturn]] void abort_with_message(std::string_view message);

// Aborts with "precondition failed: <what>".
[[noreturn]] void precondition_failed(std::string_view what);

inline void require(bool condition, std::string_view what) {
    if (!condition) precondition_failed(what);
}

}  // namespace zelvar::base
