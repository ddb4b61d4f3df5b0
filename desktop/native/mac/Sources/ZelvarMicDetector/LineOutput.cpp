/*
 * Both public writers take the mutex and then call writeLocked, which joins the line and its feed
 * in one buffer and drains that through the sink; closed_ is read and set only under the mutex.
 */
#include "ZelvarMicDetector/LineOutput.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zelvar::micdetector {

LineOutput::LineOutput(int fd)
    : sink_([fd](const char* data, std::size_t size) { return ::write(fd, data, size); }) {}

LineOutput::LineOutput(Sink sink) : sink_(std::move(sink)) {}

bool LineOutput::writeLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    return writeLocked(line);
}

bool LineOutput::writeLastLine(std::string_view line, const std::function<void()>& after) {
    std::lock_guard lock(mutex_);
    const bool written = writeLocked(line);
    closed_ = true;
    // Runs with the mutex held, so it must not write to this output: the mutex is not recursive.
    // It runs even when the write failed.
    if (after) after();
    return written;
}

bool LineOutput::writeLocked(std::string_view line) {
    if (closed_) return false;
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    const char* data = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
        const ssize_t n = sink_(data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A sink that accepts nothing and reports no error would spin forever.
        if (n == 0) return false;
        // If 3 of 10 bytes were taken, the next call starts at the fourth byte with 7 left.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace zelvar::micdetector
