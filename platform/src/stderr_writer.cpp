/*
 * Writes whole lines to a descriptor or a given sink, one at a time under a mutex.
 */
#include "zelvar/platform/stderr_writer.h"

#include <unistd.h>

#include <string>

#include "zelvar/base/fd.h"

namespace zelvar::platform {

StderrWriter::StderrWriter() : StderrWriter(STDERR_FILENO) {}

StderrWriter::StderrWriter(int fd)
    : sink_([fd](const char* data, std::size_t size) { return ::write(fd, data, size); }) {}

StderrWriter::StderrWriter(Sink sink) : sink_(std::move(sink)) {}

StderrWriter& StderrWriter::shared() {
    // Not deleted, so it remains usable while other statics are being destroyed.
    static StderrWriter* writer = new StderrWriter();
    return *writer;
}

bool StderrWriter::writeLine(std::string_view line) {
    // Build the whole line first so it normally leaves in one write(2).
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    // An empty line still produces a newline, and a line that already ends in one gets no second.
    if (buffer.empty() || buffer.back() != '\n') {
        buffer.push_back('\n');
    }
    std::lock_guard lock(mutex_);
    return base::write_all_with(sink_, buffer.data(), buffer.size()) == 0;
}

}  // namespace zelvar::platform
