// The rewrite temporaries a killed writer leaves beside a recording: which files beside it are
// removed and which stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/WriterRewriteLeftovers.h"
#include "zelvar/base/testing/temp_dir.h"

namespace zelvar::audio {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

void writeFile(const fs::path& path) { std::ofstream(path) << "a copy of the recording"; }

// A process that holds `path` open for writing until it is ended, as a running rewrite does.
class HoldingProcess {
public:
    explicit HoldingProcess(const fs::path& path) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
            const char c = fd >= 0 ? 'y' : 'n';
            [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~HoldingProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST(WriterRewriteLeftovers, OnlyThisRecordingsAbandonedTemporariesAreRemoved) {
    TempDir temp{"zelvar-rewrite-leftovers"};
    const fs::path dir(temp.path());
    const fs::path recording = dir / "rec.m4a";
    writeFile(recording);

    // The names the writer gives its temporaries of "rec.m4a", killed mid-rewrite twice.
    const fs::path abandoned[] = {dir / ".rec.m4a.rewrite-Ab3xZ9", dir / ".rec.m4a.rewrite-000000"};
    for (const auto& path : abandoned) writeFile(path);
    // Names that only look like them.
    const fs::path others[] = {
        dir / ".other.m4a.rewrite-Ab3xZ9",    // another recording's
        dir / ".rec.m4a.rewrite-Ab3xZ",       // one letter short
        dir / ".rec.m4a.rewrite-Ab3xZ90",     // one too many
        dir / ".rec.m4a.rewrite-Ab3x_9",      // not a letter or digit
        dir / ".rec.m4a.rewrite-Ab3xZ9.bak",  // a name of its own
        dir / "rec.m4a.rewrite-Ab3xZ9",       // not hidden
        dir / ".rec.m4.rewrite-Ab3xZ9",
    };
    for (const auto& path : others) writeFile(path);
    // A temporary of the pattern that a rewrite still writes.
    const fs::path running = dir / ".rec.m4a.rewrite-Run123";
    writeFile(running);
    HoldingProcess rewrite(running);
    ASSERT_TRUE(rewrite.held());
    // A directory and a link of the pattern; the link's target is not the writer's.
    const fs::path directory = dir / ".rec.m4a.rewrite-Dir123";
    fs::create_directory(directory);
    writeFile(directory / "inside");
    const fs::path target = dir / "elsewhere.m4a";
    writeFile(target);
    const fs::path link = dir / ".rec.m4a.rewrite-Lnk123";
    fs::create_symlink(target, link);
    // Another user's file of the pattern, when this user may give one away.
    const fs::path foreign = dir / ".rec.m4a.rewrite-Usr123";
    writeFile(foreign);
    const bool foreignMade = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

    auto removed = WriterRewriteLeftovers::removeAbandoned(recording);
    std::ranges::sort(removed);
    std::vector<fs::path> expected(std::begin(abandoned), std::end(abandoned));
    std::ranges::sort(expected);
    EXPECT_EQ(removed, expected);
    for (const auto& path : abandoned) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : others) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(recording));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(directory / "inside"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
    if (foreignMade) {
        EXPECT_TRUE(fs::exists(foreign));
    }
}

// The writer keeps only the first 200 bytes of the name in its temporaries', which may then be
// another recording's: nothing is removed for such a recording.
TEST(WriterRewriteLeftovers, ARecordingNameTheWriterShortensRemovesNothing) {
    TempDir temp{"zelvar-rewrite-leftovers"};
    const std::string name = std::string(205, 'r') + ".m4a";
    const fs::path recording = fs::path(temp.path()) / name;
    writeFile(recording);
    const fs::path leftover =
        fs::path(temp.path()) / ("." + name.substr(0, 200) + ".rewrite-Ab3xZ9");
    writeFile(leftover);
    EXPECT_TRUE(WriterRewriteLeftovers::removeAbandoned(recording).empty());
    EXPECT_TRUE(fs::exists(leftover));
    // At 200 bytes the name is whole.
    const std::string whole = std::string(196, 'w') + ".m4a";
    const fs::path wholeLeftover = fs::path(temp.path()) / ("." + whole + ".rewrite-Ab3xZ9");
    writeFile(wholeLeftover);
    EXPECT_EQ(WriterRewriteLeftovers::removeAbandoned(fs::path(temp.path()) / whole),
              std::vector<fs::path>{wholeLeftover});
}

}  // namespace
}  // namespace zelvar::audio
