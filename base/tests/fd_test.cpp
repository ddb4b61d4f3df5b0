/*
 * Tests the descriptor helpers: the write loop against fake sinks that misbehave on purpose, and
 * reading and ownership against a real pipe.
 */
#include "zelvar/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zelvar::base {
namespace {

// A sink that takes at most `step` bytes a call and is interrupted before every other call.
struct ChoppySink {
    std::size_t step;
    std::string taken;
    int calls = 0;
    // Calls 1, 3, 5 and so on fail with EINTR, the others take data. With step 3, the 15-byte text
    // below needs five accepted writes, each after an interruption.
    ssize_t operator()(const char* data, std::size_t size) {
        if (calls++ % 2 == 0) {
            errno = EINTR;
            return -1;
        }
        const std::size_t n = std::min(step, size);
        taken.append(data, n);
        return static_cast<ssize_t>(n);
    }
};

TEST(Fd, WriteAllContinuesPartialWritesAndRetriesInterruptions) {
    ChoppySink sink{3, {}};
    const std::string text = "one whole line\n";
    // std::ref makes the loop fill this sink, not a copy, so taken can be checked afterwards.
    EXPECT_EQ(write_all_with(std::ref(sink), text.data(), text.size()), 0);
    EXPECT_EQ(sink.taken, text);
}

TEST(Fd, WriteAllReportsTheFailureAndASinkThatTakesNothing) {
    auto failing = [](const char*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(write_all_with(failing, "x", 1), ENOSPC);
    // A sink that returns 0 sets no errno and makes no progress; the loop must give up with EIO
    // instead of spinning.
    auto stuck = [](const char*, std::size_t) -> ssize_t { return 0; };
    EXPECT_EQ(write_all_with(stuck, "x", 1), EIO);
}

TEST(Fd, ReadFullStopsAtEndOfFileAndOwnedDescriptorsClose) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    ASSERT_EQ(write_all(writer.get(), "abc"), 0);
    // The write end must be closed before reading: the buffer has room for 16 bytes and only 3
    // come, so read_full needs end of file to return.
    EXPECT_EQ(writer.close(), 0);
    EXPECT_FALSE(writer.valid());
    std::vector<char> buffer(16);
    const auto got = read_full(reader.get(), buffer.data(), buffer.size());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(buffer.data(), *got), "abc");

    // Keeps the bare number so the test can ask the system about it once its owner has closed it.
    const int raw = reader.get();
    UniqueFd moved = std::move(reader);
    EXPECT_FALSE(reader.valid());
    moved = UniqueFd();
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by the move-assignment
    EXPECT_EQ(read_full(raw, buffer.data(), 1).error(), EBADF);
}

}  // namespace
}  // namespace zelvar::base
