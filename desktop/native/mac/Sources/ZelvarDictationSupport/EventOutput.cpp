/*
 * Turns events and diagnostic messages into complete lines and pushes them through one loop that
 * copes with short and interrupted writes.
 */
#include "ZelvarDictationSupport/EventOutput.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zelvar::dictation {
namespace {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A write may take only part of the bytes: if 4096 of 5000 went out, the next round sends
        // the remaining 904.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void EventOutput::send(const DictationEvent& event) {
    std::string line = jsonLine(event);
    line.push_back('\n');
    std::lock_guard guard(lock);
    writeAll(outFd_, line);
}

void EventOutput::diagnostic(std::string_view message) {
    std::string line = "zelvar-dictation: ";
    line.append(message);
    line.push_back('\n');
    writeAll(errFd_, line);
}

}  // namespace zelvar::dictation
