// Splitting a stream of bytes from outside the program (a host's commands, a worker's replies)
// into lines at line feeds, in bounded memory and in time linear in the bytes however they are
// chunked: each byte is looked at once, and at most `maxLineBytes` of one line are ever held.
//
// A line longer than that is refused: its bytes are dropped as they arrive and only counted, and
// at its line feed `onRefused` hears how long it was. The line feed belongs to no line; a
// carriage return before it stays part of the line.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace zelvar::base {

class LineSplitter {
public:
    // The length of a refused line (its line feed not counted).
    struct Refused {
        std::size_t bytes = 0;
        std::size_t codePoints = 0;  // UTF-8 sequences begun (bytes that are not continuations)
    };

    explicit LineSplitter(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

    // Feeds the next bytes: `onLine(std::string)` for each complete line within the limit,
    // `onRefused(Refused)` for each complete line past it, in stream order.
    template <typename OnLine, typename OnRefused>
    void feed(std::string_view bytes, OnLine&& onLine, OnRefused&& onRefused) {
        while (!bytes.empty()) {
            const void* found = std::memchr(bytes.data(), '\n', bytes.size());
            const std::size_t length =
                found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data())
                      : bytes.size();
            take(bytes.substr(0, length));
            if (!found) return;
            if (refusing_) {
                onRefused(refused_);
            } else {
                onLine(std::move(pending_));
            }
            pending_.clear();
            refusing_ = false;
            refused_ = {};
            bytes.remove_prefix(length + 1);
        }
    }

    // At the end of input: the bytes after the last line feed, or nothing when that unfinished
    // line was already past the limit. The splitter is empty afterwards.
    std::string takeRest() {
        std::string rest = refusing_ ? std::string() : std::move(pending_);
        pending_.clear();
        refusing_ = false;
        refused_ = {};
        return rest;
    }

private:
    void take(std::string_view part) {
        if (!refusing_ && pending_.size() + part.size() <= maxLineBytes_) {
            pending_.append(part);
            return;
        }
        if (!refusing_) {
            refusing_ = true;
            count(pending_);
            pending_.clear();
            pending_.shrink_to_fit();
        }
        count(part);
    }
    void count(std::string_view part) {
        refused_.bytes += part.size();
        for (const char c : part) {
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++refused_.codePoints;
        }
    }

    const std::size_t maxLineBytes_;
    std::string pending_;
    bool refusing_ = false;
    Refused refused_;
};

}  // namespace zelvar::base
