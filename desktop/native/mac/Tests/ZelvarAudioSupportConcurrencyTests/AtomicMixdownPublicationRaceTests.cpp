// The recorder's finalization deadline cancels the commit fence from its own thread while the
// mixdown publishes: either nothing is published, or the swap runs to its end and the deadline
// is refused while it runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ZelvarAudioSupport/AtomicMixdownPublication.h"
#include "zelvar/base/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace zelvar::audio;

namespace {

// A file that can't be opened reads as an empty string, so a missing file fails the content checks
// instead of throwing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Dir {
    zelvar::base::testing::TempDir temp{"zelvar-race"};
    // Declared after `temp`, since members are initialized in order and the path comes from it.
    fs::path path = temp.path();
    Dir() {
        std::ofstream(path / "meeting.m4a") << "two-track";
        std::ofstream(path / "meeting.mixed.m4a") << "mixed";
    }
};

}  // namespace

TEST(AtomicMixdownPublicationRace, DeadlineIsRefusedWhileTheSwapIsHeld) {
    Dir dir;
    FinalizationCommitFence fence;
    std::promise<void> swapEntered;
    std::promise<void> releaseSwap;
    auto ops = AtomicMixdownPublication::Operations::live();
    // Copied before the replacement below; calling `ops.swap` inside the new function would call
    // itself.
    const auto liveSwap = ops.swap;
    ops.swap = [&](const fs::path& a, const fs::path& b) {
        // A promise can be set only once, so a second swap in the same publication would throw
        // here.
        swapEntered.set_value();
        releaseSwap.get_future().wait();
        return liveSwap(a, b);
    };
    // The async policy matters: a deferred task would start only at `get()`, and the wait for
    // `swapEntered` would never end.
    auto publishing = std::async(std::launch::async, [&] {
        return AtomicMixdownPublication::publishValidated(
            dir.path / "meeting.m4a", dir.path / "meeting.mixed.m4a",
            dir.path / "meeting.premix.m4a", false, &fence, ops);
    });
    swapEntered.get_future().wait();
    // Starts as true, so a false answer can only come from the fence.
    std::atomic<bool> deadlineAnswer{true};
    std::thread deadline([&] { deadlineAnswer = fence.cancelBeforeCommit(); });
    // Joined while the swap is still held, so the fence has to answer at once: waiting for the
    // swap would hang the test.
    deadline.join();
    EXPECT_FALSE(deadlineAnswer.load());  // refused: the swap has begun
    // Must come before `publishing.get()`, which would otherwise wait forever on the held swap.
    releaseSwap.set_value();
    const auto result = publishing.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(fence.hasPublishedCanonical());
    EXPECT_TRUE(fence.cancelBeforeCommit());  // after the swap the deadline may proceed
    EXPECT_TRUE(fence.hasPublishedCanonical());
    EXPECT_EQ(read(dir.path / "meeting.m4a"), "mixed");
    EXPECT_EQ(read(dir.path / "meeting.premix.m4a"), "two-track");
}

TEST(AtomicMixdownPublicationRace, EitherCancelledUntouchedOrPublishedWhole) {
    int published = 0;
    int cancelled = 0;
    for (int i = 0; i < 200; ++i) {
        // Each round needs new files and a new fence, because either outcome leaves its mark on
        // them.
        Dir dir;
        FinalizationCommitFence fence;
        std::atomic<bool> go{false};
        std::thread deadline([&] {
            // Spinning keeps the cancel close to the start of the publication, so the two can
            // overlap.
            while (!go.load()) {
            }
            fence.cancelBeforeCommit();
        });
        go = true;
        const auto result = AtomicMixdownPublication::publishValidated(
            dir.path / "meeting.m4a", dir.path / "meeting.mixed.m4a",
            dir.path / "meeting.premix.m4a", false, &fence);
        // Joined before the checks, so they also cover a cancel that arrives after the
        // publication.
        deadline.join();
        if (result) {
            ++published;
            EXPECT_TRUE(fence.hasPublishedCanonical());
            EXPECT_EQ(read(dir.path / "meeting.m4a"), "mixed");
            EXPECT_EQ(read(dir.path / "meeting.premix.m4a"), "two-track");
            EXPECT_FALSE(fs::exists(dir.path / "meeting.mixed.m4a"));
        } else {
            ++cancelled;
            // Cancellation is the one failure allowed; any other error fails the round.
            EXPECT_EQ(result.error(), AtomicMixdownPublicationError::commitCancelled);
            EXPECT_FALSE(fence.hasPublishedCanonical());
            EXPECT_EQ(read(dir.path / "meeting.m4a"), "two-track");
            EXPECT_EQ(read(dir.path / "meeting.mixed.m4a"), "mixed");
            EXPECT_FALSE(fs::exists(dir.path / "meeting.premix.m4a"));
        }
    }
    // How the rounds split depends on scheduling, so only their sum is checked.
    EXPECT_EQ(published + cancelled, 200);
}
