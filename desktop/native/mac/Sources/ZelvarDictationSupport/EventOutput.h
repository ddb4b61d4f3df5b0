// Writes the program's events to standard output and its diagnostics to standard error.
//
// `send` may be called from any thread: the line is built outside the lock and written with its
// line feed under it, so lines never interleave. Write errors (a host that went away) are
// ignored.
#pragma once

#include <mutex>
#include <string_view>

#include "ZelvarDictationSupport/DictationProtocol.h"

namespace zelvar::dictation {

class EventOutput {
public:
    // Writes to `outFd` and `errFd` (standard output and standard error unless told otherwise);
    // the caller keeps both descriptors open.
    explicit EventOutput(int outFd = 1, int errFd = 2) : outFd_(outFd), errFd_(errFd) {}

    void send(const DictationEvent& event);
    // Writes "zelvar-dictation: " + message + line feed to standard error, without the lock.
    void diagnostic(std::string_view message);

private:
    std::mutex lock;
    const int outFd_;
    const int errFd_;
};

}  // namespace zelvar::dictation
