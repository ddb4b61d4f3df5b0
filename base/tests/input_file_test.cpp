#include "zelvar/base/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zelvar/base/testing/temp_dir.h"

namespace zelvar::base {
namespace {

using testing::TempDir;

// Every kind of path a caller may be handed. A FIFO with no writer would block a plain open for
// ever; here it must be refused at once.
TEST(InputFile, OpensOnlyRegularFilesAndNeverBlocks) {
    TempDir dir("input-file");
    const std::string file = dir.write("plain.txt", "contents");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

    struct Case {
        std::string path;
        FinalSymlink symlink;
        int error;  // 0: opens
    };
    const Case cases[] = {
        {file, FinalSymlink::refuse, 0},
        {link, FinalSymlink::follow, 0},
        {link, FinalSymlink::refuse, ELOOP},
        {dir.path(), FinalSymlink::follow, EISDIR},
        {fifo, FinalSymlink::follow, EINVAL},
        {"/dev/zero", FinalSymlink::follow, EINVAL},
        {dir.file("missing"), FinalSymlink::follow, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto fd = open_regular_for_reading(c.path.c_str(), c.symlink);
        if (c.error != 0) {
            ASSERT_FALSE(fd.has_value());
            EXPECT_EQ(fd.error(), c.error);
            continue;
        }
        ASSERT_TRUE(fd.has_value()) << fd.error();
        // Reads block again: the non-blocking open leaves no trace on the descriptor.
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(read_bounded(fd->get(), 100).value_or(""), "contents");
    }
}

TEST(InputFile, BoundedReadTakesUpToTheLimitAndRefusesMore) {
    TempDir dir("input-file");
    const std::string file = dir.write("eight", "12345678");
    EXPECT_EQ(read_file_bounded(file.c_str(), 8).value_or("failed"), "12345678");
    auto over = read_file_bounded(file.c_str(), 7);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), EFBIG);

    // A source without an end stops at the limit instead of growing without bound.
    UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zero.valid());
    auto endless = read_bounded(zero.get(), 1 << 20);
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error(), EFBIG);
}

}  // namespace
}  // namespace zelvar::base
