// Writes diagnostic lines so that each one arrives whole, even when several threads write at
// once: every line (with its terminating newline) goes out in a single write(2) when the
// descriptor takes it, and the rest is retried after partial writes and EINTR while the writer's
// lock is held, so no other line can land in the middle.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace zelvar::platform {

class StderrWriter {
public:
    // A write(2)-shaped sink: returns bytes written, or -1 with errno set.
    using Sink = std::function<ssize_t(const char* data, std::size_t size)>;

    // Writes to file descriptor 2.
    StderrWriter();
    explicit StderrWriter(int fd);
    explicit StderrWriter(Sink sink);

    // The process-wide writer on descriptor 2.
    static StderrWriter& shared();

    // Writes `line`, adding a newline when it lacks one. Returns false when the sink failed
    // with an error other than EINTR (the rest of the line is then dropped).
    bool writeLine(std::string_view line);

private:
    Sink sink_;
    std::mutex mutex_;
};

}  // namespace zelvar::platform
