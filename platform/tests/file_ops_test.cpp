/*
 * Exercises atomic replacement, exchange, moving without overwriting, syncing and SHA-256 hashing
 * on a real filesystem. Each test works in its own temporary directory and checks the returned
 * result, the contents left behind and, where temporary files could remain, the directory listing.
 * Failures are provoked for real, through permissions, a file-size limit, missing names or a
 * directory in the way, and are compared by their errno value. Tests skip themselves where the
 * conditions cannot be had: as root, or on a filesystem that refuses the exchange.
 */
#include "zelvar/platform/file_ops.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zelvar/base/testing/temp_dir.h"

namespace zelvar::platform::file_ops {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public testing::Test {
protected:
    // A missing file also reads as an empty string, so a check for empty contents needs a look at
    // the directory listing beside it.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream is closed at the end of the statement, so the bytes have left its
    // buffer before the operation under test runs.
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    // Everything in the directory, to catch left-over temporary files.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            names.push_back(e.path().filename().string());
        }
        // Directory iteration has no defined order, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay declared before dir, which is initialised from it: members are constructed in
    // declaration order.
    base::testing::TempDir temp{"zelvar-file-ops"};
    fs::path dir = temp.path();
};

TEST_F(FileOpsTest, ReplaceAtomicallyCreatesAndReplacesLeavingNoTemporaryFiles) {
    const fs::path target = dir / "status.json";
    ASSERT_TRUE(replaceAtomically(target, std::string_view("{\"a\":1}")));
    EXPECT_EQ(read(target), "{\"a\":1}");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Replacing keeps the existing file's mode.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    // The mode was set to 0600, unlike the 0644 of a new file, so a replacement that fell back to
    // the default would show.
    ASSERT_TRUE(replaceAtomically(target, std::string_view("second")));
    EXPECT_EQ(read(target), "second");
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(replaceAtomically(target, std::string_view("")));
    EXPECT_EQ(read(target), "");
    EXPECT_EQ(entries(), std::vector<std::string>{"status.json"});
}

TEST_F(FileOpsTest, ReplaceAtomicallyWritesEveryLegalNameLength) {
    // The temporary file's name grows the target's by a dot and a suffix; at the longest legal
    // names it must still be a legal name itself.
    for (const std::size_t length : {1u, 243u, 244u, 250u, 255u}) {
        const fs::path target = dir / std::string(length, 'n');
        // Linux filesystems commonly allow 255 bytes for one name, so at the last length nothing
        // at all can be appended to the target's name.
        const std::string contents = "{\"length\":" + std::to_string(length) + "}";
        ASSERT_TRUE(replaceAtomically(target, contents)) << length;
        // The first call created the file and this one replaces it. The extra space tells the
        // second contents from the first.
        ASSERT_TRUE(replaceAtomically(target, contents + " ")) << length;
        EXPECT_EQ(read(target), contents + " ") << length;
        EXPECT_EQ(entries(), std::vector<std::string>{target.filename().string()}) << length;
        fs::remove(target);
    }
}

TEST_F(FileOpsTest, ReplaceAtomicallyFailureLeavesTargetAndNoTemporary) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    const fs::path target = dir / "keep.txt";
    write(target, "original");
    // Without write permission on the directory no file can be created or renamed in it, while
    // keep.txt itself stays writable. Writing in place would therefore succeed and be caught by
    // the content check.
    ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
    auto result = replaceAtomically(target, std::string_view("new"));
    // Restored before any assertion can leave the test, so that the directory can be emptied
    // again.
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, domains::kPOSIX);
    EXPECT_EQ(result.error().code, EACCES);
    EXPECT_NE(result.error().description.find("keep.txt"), std::string::npos);
    EXPECT_EQ(read(target), "original");
    EXPECT_EQ(entries(), std::vector<std::string>{"keep.txt"});
}

TEST_F(FileOpsTest, ReplaceAtomicallyWriteFailureLeavesTargetAndNoTemporary) {
    // A file-size limit makes the write fail part-way, as a full disk would. The limit is
    // process-wide, so the check runs in a child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path target = dir / "keep.txt";
    write(target, "old");
    // By default SIGXFSZ would kill the child at the limit; ignored, it lets the write fail with
    // EFBIG. The limit is 4 bytes and the text has 22, so some bytes may be written before the
    // failure.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = 4;
            limit.rlim_max = RLIM_INFINITY;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                // The exit codes name the step that went wrong: 10 for a limit that could not be
                // set, 11 for a replacement that succeeded or failed with another error.
                _exit(10);
            }
            auto result = replaceAtomically(target, std::string_view("longer than four bytes"));
            if (result || result.error().code != EFBIG) {
                _exit(11);
            }
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"keep.txt"});
}

TEST_F(FileOpsTest, ReplaceAtomicallyOverADirectoryFailsAndCleansUp) {
    // The rename itself fails here, after the temporary file was written.
    const fs::path target = dir / "occupied";
    fs::create_directory(target);
    write(target / "inside", "x");
    auto result = replaceAtomically(target, std::string_view("data"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EISDIR);
    // The listing holds only the directory itself, so the temporary file was removed after the
    // failed rename.
    EXPECT_EQ(entries(), std::vector<std::string>{"occupied"});
}

TEST_F(FileOpsTest, ExchangeSwapsTwoExistingNames) {
    const fs::path a = dir / "a";
    const fs::path b = dir / "b";
    write(a, "alpha");
    write(b, "beta");
    auto result = exchange(a, b);
    // Only these two codes count as lack of support; any other error fails the test below.
    if (!result && (result.error().code == EINVAL || result.error().code == ENOSYS)) {
        GTEST_SKIP() << "this filesystem refuses the exchange: " << result.error().description;
    }
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(read(a), "beta");
    EXPECT_EQ(read(b), "alpha");
}

TEST_F(FileOpsTest, ExchangeWithAMissingNameFailsAndChangesNothing) {
    const fs::path a = dir / "a";
    write(a, "alpha");
    auto result = exchange(a, dir / "missing");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, domains::kPOSIX);
    EXPECT_EQ(result.error().code, ENOENT);
    // An exchange done as separate renames could already have moved this file away before finding
    // the other one missing.
    EXPECT_EQ(read(a), "alpha");
    EXPECT_EQ(entries(), std::vector<std::string>{"a"});
}

TEST_F(FileOpsTest, MoveNoReplace) {
    const fs::path from = dir / "from";
    const fs::path to = dir / "to";
    write(from, "payload");
    write(to, "existing");
    auto refused = moveNoReplace(from, to);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EEXIST);
    EXPECT_EQ(read(to), "existing");
    EXPECT_EQ(read(from), "payload");

    fs::remove(to);
    // The same call as before, now that the obstacle is gone, which shows that the existing target
    // alone caused the refusal.
    ASSERT_TRUE(moveNoReplace(from, to));
    EXPECT_EQ(read(to), "payload");
    EXPECT_FALSE(fs::exists(from));

    auto missing = moveNoReplace(dir / "nothing", dir / "elsewhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST_F(FileOpsTest, SyncFileAndDirectory) {
    const fs::path file = dir / "f";
    write(file, "x");
    EXPECT_TRUE(syncFile(file));
    EXPECT_TRUE(syncDirectory(dir));
    auto missing = syncFile(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    // A regular file can be synced, but not through the directory call, which has to notice the
    // wrong type.
    auto notDir = syncDirectory(file);
    ASSERT_FALSE(notDir);
    EXPECT_EQ(notDir.error().code, ENOTDIR);
    auto badFd = syncFd(-1);
    ASSERT_FALSE(badFd);
    EXPECT_EQ(badFd.error().code, EBADF);
}

TEST_F(FileOpsTest, Sha256MatchesKnownDigests) {
    struct Case {
        std::string name;
        std::string contents;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Larger than one read chunk, so the chunks must be hashed in order.
        {"million-a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The empty file has a digest of its own and must not be treated as an error.
    for (const auto& c : cases) {
        const fs::path file = dir / c.name;
        write(file, c.contents);
        auto digest = sha256File(file);
        ASSERT_TRUE(digest) << c.name;
        EXPECT_EQ(*digest, c.digest) << c.name;
    }
    auto missing = sha256File(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    // On Linux a directory can be opened for reading and only the read fails with EISDIR, so a
    // failed read must not pass for the end of the file.
    auto ofDirectory = sha256File(dir);
    ASSERT_FALSE(ofDirectory);
    EXPECT_EQ(ofDirectory.error().code, EISDIR);
}

}  // namespace
}  // namespace zelvar::platform::file_ops
