/*
 * Drives StderrWriter against two kinds of sink: a callback that takes a pointer and size and
 * answers like write(), with a byte count or with -1 and errno, and a real pipe. The callback
 * sinks pin down how a line is terminated, when a write is repeated and when the writer gives up.
 * The pipe test then has eight threads share one writer and parses what a reader thread collected,
 * to show that no line is torn, lost or reordered within its thread.
 */
#include "zelvar/platform/stderr_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelvar::platform {
namespace {

TEST(StderrWriterTest, AddsTheNewlineOnlyWhenMissing) {
    struct Case {
        std::string line;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"audio_started", "audio_started\n"},
        {"already terminated\n", "already terminated\n"},
        {"", "\n"},
        {"two\nparts", "two\nparts\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> calls;
        StderrWriter writer([&](const char* data, std::size_t size) {
            calls.emplace_back(data, size);
            return static_cast<ssize_t>(size);
        });
        EXPECT_TRUE(writer.writeLine(c.line));
        // The whole list of calls is compared, so sending the text and its newline in two writes
        // would fail even though the bytes were right.
        EXPECT_EQ(calls, std::vector<std::string>{c.written}) << "one write per line";
    }
}

TEST(StderrWriterTest, RetriesPartialWritesAndInterruptionsUntilTheLineIsOut) {
    std::string out;
    int call = 0;
    StderrWriter writer([&](const char* data, std::size_t size) -> ssize_t {
        // The 30 bytes, newline included, need three calls: the first is interrupted, the second
        // takes only "cap", the third takes the other 27. Resending from the start or skipping
        // bytes would show in out.
        switch (call++ % 3) {
            case 0:
                errno = EINTR;
                return -1;
            case 1: {
                const std::size_t n = std::min<std::size_t>(size, 3);
                out.append(data, n);
                return static_cast<ssize_t>(n);
            }
            default:
                out.append(data, size);
                return static_cast<ssize_t>(size);
        }
    });
    EXPECT_TRUE(writer.writeLine("capture_stopped reason=signal"));
    EXPECT_EQ(out, "capture_stopped reason=signal\n");
}

TEST(StderrWriterTest, ReportsAFailingSinkWithoutSpinning) {
    int calls = 0;
    StderrWriter failing([&](const char*, std::size_t) -> ssize_t {
        ++calls;
        errno = EPIPE;
        return -1;
    });
    EXPECT_FALSE(failing.writeLine("lost"));
    // Unlike EINTR above, EPIPE ends the attempt after a single call.
    EXPECT_EQ(calls, 1);

    // Zero bytes written is neither progress nor an error, so a loop that stopped only on -1 would
    // never return here.
    StderrWriter stuck([&](const char*, std::size_t) -> ssize_t { return 0; });
    EXPECT_FALSE(stuck.writeLine("lost"));
}

TEST(StderrWriterTest, LinesFromManyThreadsArriveWholeThroughAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A small pipe forces partial writes for the longer lines.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string received;
    // The reader must already be draining while the writers run: they fill the pipe and block, and
    // would never be joined. Only this thread touches received until it is joined.
    std::thread reader([&] {
        char buffer[1024];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    {
        StderrWriter writer(fds[1]);
        constexpr int kThreads = 8;
        constexpr int kLines = 300;
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&writer, t] {
                for (int i = 0; i < kLines; ++i) {
                    // Lengths vary up to well past the pipe's capacity.
                    const std::string body(static_cast<std::size_t>((i * 37) % 6000), 'a' + t);
                    writer.writeLine("t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                                     body);
                }
            });
        }
        for (auto& w : writers) {
            w.join();
        }
    }
    // Closing the write end is what makes read() return 0 and ends the reader, so it has to come
    // before the join.
    close(fds[1]);
    reader.join();
    close(fds[0]);

    std::map<int, int> nextIndex;
    std::istringstream lines(received);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d i%d", &t, &i), 2) << line.substr(0, 40);
        // The body is rebuilt from the parsed numbers: i = 162 gives 5994 letters, i = 163 wraps
        // round to 31.
        const std::string body(static_cast<std::size_t>((i * 37) % 6000), 'a' + t);
        ASSERT_EQ(line, "t" + std::to_string(t) + " i" + std::to_string(i) + " " + body)
            << "line interleaved with another";
        // A missing map entry starts at 0, so each thread must count 0, 1, 2 and so on; a gap or a
        // duplicate fails here.
        EXPECT_EQ(i, nextIndex[t]++) << "lines of one thread keep their order";
    }
    EXPECT_EQ(count, 8 * 300);
}

}  // namespace
}  // namespace zelvar::platform
