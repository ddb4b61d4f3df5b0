#include "zelvar/base/precondition.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zelvar::base {

void abort_with_message(std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    // Best effort: the process is about to abort.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

void precondition_failed(std::string_view what) {
    abort_with_message(std::string("precondition failed: ").append(what));
}

}  // namespace zelvar::base
