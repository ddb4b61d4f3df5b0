/*
 * Checks that a TempDir creates nested files and leaves nothing behind, even after its permissions
 * are cut.
 */
#include "zelvar/base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zelvar::base::testing {
namespace {

TEST(TempDir, WritesNestedFilesAndRemovesEverythingEvenWhenLockedUp) {
    std::filesystem::path kept;
    {
        // The inner block ends the object's life, so the last check runs after its destructor.
        TempDir dir("base-temp");
        kept = dir.path();
        EXPECT_EQ(kept.filename().string().rfind("base-temp-", 0), 0u);
        const std::string file = dir.write("a/b/c.txt", "contents");
        EXPECT_EQ(file, dir.file("a/b/c.txt"));
        EXPECT_EQ(dir.read("a/b/c.txt"), "contents");
        // Without write and search permission an ordinary user cannot delete the entries inside,
        // so cleanup depends on the destructor restoring them.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace zelvar::base::testing
