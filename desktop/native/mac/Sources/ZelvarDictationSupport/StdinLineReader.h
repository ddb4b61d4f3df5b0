// Reads the host's command lines from standard input.
//
// The bytes are read in the background and split at line feeds on the serial queue
// "zelvarapp.dictation.stdin", the only place `buffer` is touched; each complete, non-empty line
// that is valid UTF-8 goes to `onLine` on the main queue, in order of arrival. A carriage return
// before the line feed stays part of the line. At end of input the bytes after the last line
// feed are dropped and `onEOF` runs once on the main queue; nothing is read after it.
//
// A line longer than `kMaxLineBytes` is no command: it is not held, only counted, and at its line
// feed `onRefused` hears its length in characters (code points), on the main queue in order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zelvar/base/line_splitter.h"
#include "zelvar/platform/child_process.h"
#include "zelvar/platform/dispatch.h"

namespace zelvar::dictation {

class StdinLineReader {
public:
    // No command comes near this; a host that sends more is not sending commands.
    static constexpr std::size_t kMaxLineBytes = 1u << 20;

    // Reads `fd` (standard input unless told otherwise); the caller keeps its descriptor.
    explicit StdinLineReader(platform::Dispatcher& dispatcher, int fd = 0);
    ~StdinLineReader();
    StdinLineReader(const StdinLineReader&) = delete;
    StdinLineReader& operator=(const StdinLineReader&) = delete;

    // Starts reading; false when the descriptor cannot be read.
    bool start(std::function<void(std::string line)> onLine, std::function<void()> onEOF,
               std::function<void(std::size_t characters)> onRefused = {});

private:
    void received(std::string bytes);

    platform::Dispatcher& dispatcher_;
    int fd_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::unique_ptr<platform::ReadabilitySource> source_;
    std::shared_ptr<std::function<void(std::string)>> onLine_;
    std::shared_ptr<std::function<void()>> onEOF_;
    std::shared_ptr<std::function<void(std::size_t)>> onRefused_;
    base::LineSplitter buffer{kMaxLineBytes};  // the unfinished line; touched only on `queue_`
};

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace zelvar::dictation
