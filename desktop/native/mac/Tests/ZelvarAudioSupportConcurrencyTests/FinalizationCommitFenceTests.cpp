// The stop path's time-out (cancelBeforeCommit, retried while refused) racing the mixdown's
// publication (beginCommit ... finishCommit).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ZelvarAudioSupport/FinalizationCommitFence.h"

namespace zelvar::audio {
namespace {

TEST(FinalizationCommitFenceConcurrencyTest, TimeoutNeverCutsTheSwap) {
    int published = 0;
    int cancelled = 0;
    for (int round = 0; round < 500; ++round) {
        FinalizationCommitFence fence;
        std::atomic<bool> swapping{false};
        std::atomic<bool> timeoutTookEffectDuringSwap{false};
        std::atomic<bool> swapStarted{false};
        // Rounds 0, 3, 6 and so on end their commit as failed, so the fence is also tested with a
        // swap that ran but published nothing.
        const bool succeeds = round % 3 != 0;

        std::thread publication([&] {
            // The time-out got there first, so swapStarted stays false and the round counts as
            // cancelled.
            if (!fence.beginCommit()) return;
            swapStarted.store(true);
            swapping.store(true);
            std::this_thread::yield();
            swapping.store(false);
            fence.finishCommit(succeeds);
        });
        std::thread timeout([&] {
            while (!fence.cancelBeforeCommit()) std::this_thread::yield();
            // swapping is cleared before finishCommit, so seeing it set here would mean the cancel
            // was accepted in mid-swap.
            if (swapping.load()) timeoutTookEffectDuringSwap.store(true);
        });
        publication.join();
        timeout.join();

        EXPECT_FALSE(timeoutTookEffectDuringSwap.load()) << round;
        EXPECT_EQ(fence.hasPublishedCanonical(), swapStarted.load() && succeeds) << round;
        // Whichever side won, the fence is used up and admits no further commit.
        EXPECT_FALSE(fence.beginCommit());
        if (swapStarted.load()) {
            // Counts rounds whose swap began, including those that finished with a failed commit.
            ++published;
        } else {
            ++cancelled;
        }
    }
    EXPECT_EQ(published + cancelled, 500);
}

}  // namespace
}  // namespace zelvar::audio
