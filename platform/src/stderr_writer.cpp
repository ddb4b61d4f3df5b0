#include "zelvar/platform/stderr_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zelvar::platform {

StderrWriter::StderrWriter() : StderrWriter(STDERR_FILENO) {}

StderrWriter::StderrWriter(int fd)
    : sink_([fd](const char* data, std::size_t size) { return ::write(fd, data, size); }) {}

StderrWriter::StderrWriter(Sink sink) : sink_(std::move(sink)) {}

StderrWriter& StderrWriter::shared() {
    static StderrWriter* writer = new StderrWriter();
    return *writer;
}

bool StderrWriter::writeLine(std::string_view line) {
    // Build the whole line first so it normally leaves in one write(2).
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    if (buffer.empty() || buffer.back() != '\n') {
        buffer.push_back('\n');
    }
    std::lock_guard lock(mutex_);
    const char* data = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
        const ssize_t n = sink_(data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            // A sink that accepts nothing and reports no error would spin forever.
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace zelvar::platform
