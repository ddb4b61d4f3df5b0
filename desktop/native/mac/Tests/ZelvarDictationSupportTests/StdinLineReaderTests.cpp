/*
 * Checks both directions of the program's line protocol over real pipes. In the reader tests,
 * bytes written to a pipe come back as callbacks on the main queue, which store the result in
 * local variables and wake the loop so that the awaited condition is checked again. The output
 * test lets four threads send at once while another drains the pipe, then takes the collected
 * bytes apart line by line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "MainLoop.h"
#include "ZelvarDictationSupport/EventOutput.h"
#include "ZelvarDictationSupport/StdinLineReader.h"

namespace zelvar::dictation {
namespace {

// Expects one call to take all the bytes, which holds for a blocking pipe: the write waits while
// the pipe is full. A failed assertion leaves only this helper, and the calling test goes on.
void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(StdinLineReader, DeliversCompleteLinesInOrderThenEndOfInput) {
    testing::MainLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<std::string> lines;
    int eofs = 0;
    bool onMainQueue = true;
    // Declared after the loop and the variables its callbacks refer to, so it is destroyed before
    // them.
    StdinLineReader reader(loop.dispatcher(), fds[0]);
    ASSERT_TRUE(reader.start(
        [&](std::string line) {
            // Once a single line arrives off the main queue, this stays false for the rest of the
            // test.
            onMainQueue = onMainQueue && loop.dispatcher().mainQueue().isCurrent();
            lines.push_back(std::move(line));
            loop.wake();
        },
        [&] {
            ++eofs;
            loop.wake();
        }));

    // Two commands in one read.
    writeAll(fds[1], "{\"type\":\"probe\"}\n{\"type\":\"shutdown\"}\n");
    ASSERT_TRUE(loop.runUntil([&] { return lines.size() == 2; }));
    // One command split over three writes.
    writeAll(fds[1], "{\"type\":");
    // The pieces may be read one by one or merged. Either way no third line may appear until the
    // line feed in the last write.
    writeAll(fds[1], "\"setEnab");
    writeAll(fds[1], "led\",\"enabled\":true}\n");
    ASSERT_TRUE(loop.runUntil([&] { return lines.size() == 3; }));
    // Empty lines and a line that is not UTF-8 are dropped; a carriage return stays.
    writeAll(fds[1], "\n\n\xC3\x28 bad\n\xD0\xBF\xD1\x80\xD0\xB8\r\n");
    // Four line feeds arrive but only one line counts: two are empty, and in the third the byte C3
    // is followed by a bracket, which cannot continue a UTF-8 character.
    ASSERT_TRUE(loop.runUntil([&] { return lines.size() == 4; }));
    // A last line without a line feed is dropped at end of input.
    writeAll(fds[1], "{\"type\":\"probe\"}");
    ::close(fds[1]);
    // Closing the only write end is what makes the reader see the end of input.
    ASSERT_TRUE(loop.runUntil([&] { return eofs == 1; }));

    EXPECT_EQ(lines, (std::vector<std::string>{R"({"type":"probe"})", R"({"type":"shutdown"})",
                                               R"({"type":"setEnabled","enabled":true})",
                                               "\xD0\xBF\xD1\x80\xD0\xB8\r"}));
    EXPECT_EQ(eofs, 1);
    EXPECT_TRUE(onMainQueue);
    ::close(fds[0]);
}

TEST(StdinLineReader, ALineTooLongForACommandIsCountedNotHeldAndReadingGoesOn) {
    testing::MainLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<std::string> lines;
    std::vector<std::size_t> refused;
    StdinLineReader reader(loop.dispatcher(), fds[0]);
    ASSERT_TRUE(reader.start(
        [&](std::string line) {
            lines.push_back(std::move(line));
            loop.wake();
        },
        [] {},
        [&](std::size_t characters) {
            refused.push_back(characters);
            loop.wake();
        }));
    // 48 MiB of two-byte characters without a line feed, then a command: the long line is
    // refused by its length in characters and the command after it still arrives.
    std::thread writer([fd = fds[1]] {
        // Writes from a second thread because a full pipe blocks the writer, while the test thread
        // has to run the main queue. Each chunk is 32768 characters of two bytes, or 65536 bytes.
        const std::string chunk = [] {
            std::string text;
            for (int i = 0; i < 32768; ++i) text += "\xC3\xA9";
            return text;
        }();
        for (int i = 0; i < (48 << 20) / 65536; ++i) writeAll(fd, chunk);
        writeAll(fd, "\n{\"type\":\"probe\"}\n");
    });
    ASSERT_TRUE(loop.runUntil([&] { return lines.size() == 1; }));
    writer.join();
    // 768 chunks of 32768 characters make 24 Mi characters; a count in bytes would give twice
    // that.
    EXPECT_EQ(refused, std::vector<std::size_t>{std::size_t{24} << 20});
    EXPECT_EQ(lines, std::vector<std::string>{R"({"type":"probe"})"});
    ::close(fds[1]);
    ::close(fds[0]);
}

TEST(EventOutput, LinesFromManyThreadsNeverInterleave) {
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    std::string written;
    // Has to read while the senders write: 200 lines of more than 20000 bytes are about 4 MB, far
    // beyond what a pipe holds, and the senders would block.
    std::thread drain([&] {
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) written.append(chunk, n);
    });
    {
        EventOutput output(out[1], err[1]);
        std::vector<std::thread> senders;
        const std::string longText(20000, 'x');  // more than a pipe takes in one go
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&output, &longText, t] {
                for (int i = 0; i < 50; ++i) {
                    output.send(event::Transcript{longText, t * 1000 + i});
                }
            });
        }
        for (auto& s : senders) s.join();
        output.diagnostic("ignored invalid command line (3 chars)");
    }
    ::close(out[1]);
    // The drain thread ends only when the write end is closed, so joining it before the close
    // would wait forever.
    drain.join();
    std::size_t count = 0;
    std::size_t start = 0;
    for (std::size_t feed; (feed = written.find('\n', start)) != std::string::npos;
         start = feed + 1) {
        auto line =
            platform::json::Value::parse(written.substr(start, feed - start), nullptr, false);
        ASSERT_TRUE(line.is_object()) << "line " << count;
        EXPECT_EQ(line["text"].get<std::string>().size(), 20000u);
        ++count;
    }
    // Equal only if the last byte was a line feed, which rules out a trailing piece of a line.
    EXPECT_EQ(start, written.size());
    EXPECT_EQ(count, 200u);

    char chunk[256];
    // Reads once, not until the end: err[1] is still open, so a further read would block.
    ssize_t n = ::read(err[0], chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(chunk, n), "zelvar-dictation: ignored invalid command line (3 chars)\n");
    for (int fd : {out[0], err[0], err[1]}) ::close(fd);
}

}  // namespace
}  // namespace zelvar::dictation
