// One stream of text lines that several threads write to, each line arriving whole: the line and
// its line feed go out in one write(2) when the descriptor takes it, and the rest is retried
// after partial writes and EINTR while the lock is held, so no other line lands in the middle.
// Nothing is buffered, so every line is flushed as it is written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace zelvar::micdetector {

class LineOutput {
public:
    // A write(2)-shaped sink: returns bytes written, or -1 with errno set.
    using Sink = std::function<ssize_t(const char* data, std::size_t size)>;

    explicit LineOutput(int fd);
    explicit LineOutput(Sink sink);

    // Writes `line` and a line feed. False when the output is closed or the sink failed with an
    // error other than EINTR (the rest of the line is then dropped).
    bool writeLine(std::string_view line);
    // Writes the last line, closes the output and runs `after` (such as ending the process)
    // before any other line can start; lines written afterwards are dropped.
    bool writeLastLine(std::string_view line, const std::function<void()>& after);

private:
    bool writeLocked(std::string_view line);

    Sink sink_;
    std::mutex mutex_;
    bool closed_ = false;
};

}  // namespace zelvar::micdetector
