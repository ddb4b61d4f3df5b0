/*
 * Carries bytes from a descriptor to callbacks on the main queue. Starting sets up the callbacks,
 * the serial queue and the source; received then splits the bytes it is handed, filters the lines
 * and posts the results. The destructor cancels the source and waits for the serial queue, so it
 * must not run on that queue: a synchronous wait on one's own serial queue deadlocks.
 */
#include "ZelvarDictationSupport/StdinLineReader.h"

#include <fcntl.h>
#include <unistd.h>

namespace zelvar::dictation {

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        char32_t cp;
        char32_t minimum;
        if ((byte & 0xE0) == 0xC0) {
            length = 2, cp = byte & 0x1F, minimum = 0x80;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3, cp = byte & 0x0F, minimum = 0x800;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4, cp = byte & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
            cp = (cp << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused as overlong.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

StdinLineReader::StdinLineReader(platform::Dispatcher& dispatcher, int fd)
    : dispatcher_(dispatcher), fd_(fd) {}

StdinLineReader::~StdinLineReader() {
    if (!source_) return;
    source_->cancel();
    // A split already running finishes before the buffer goes.
    queue_->sync([] {});
}

bool StdinLineReader::start(std::function<void(std::string line)> onLine,
                            std::function<void()> onEOF,
                            std::function<void(std::size_t characters)> onRefused) {
    if (source_) return true;
    // The 3 asks for a descriptor number of at least 3, clear of the standard streams.
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return false;
    // Shared, so that blocks already posted to the main queue can still run after the reader is
    // destroyed.
    onLine_ = std::make_shared<std::function<void(std::string)>>(std::move(onLine));
    onEOF_ = std::make_shared<std::function<void()>>(std::move(onEOF));
    onRefused_ = std::make_shared<std::function<void(std::size_t)>>(std::move(onRefused));
    queue_ = dispatcher_.makeSerialQueue("zelvarapp.dictation.stdin");
    source_ = std::make_unique<platform::ReadabilitySource>(copy, *queue_);
    source_->setEventHandler([this](std::string bytes) { received(std::move(bytes)); });
    return source_->resume().has_value();
}

void StdinLineReader::received(std::string bytes) {
    auto& main = dispatcher_.mainQueue();
    // Empty bytes stand for end of input.
    if (bytes.empty()) {
        (void)buffer.takeRest();
        source_->cancel();
        main.async([onEOF = onEOF_] { (*onEOF)(); });
        return;
    }
    buffer.feed(
        bytes,
        [&](std::string line) {
            if (line.empty() || !isValidUtf8(line)) return;
            main.async([onLine = onLine_, line = std::move(line)]() mutable {
                (*onLine)(std::move(line));
            });
        },
        [&](base::LineSplitter::Refused refused) {
            main.async([onRefused = onRefused_, characters = refused.codePoints] {
                // By default onRefused is empty, and calling an empty std::function throws.
                if (*onRefused) (*onRefused)(characters);
            });
        });
}

}  // namespace zelvar::dictation
