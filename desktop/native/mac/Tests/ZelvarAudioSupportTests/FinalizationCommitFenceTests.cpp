/*
 * Tests a fence that lets either a timeout or a commit win, whichever comes first. A commit goes
 * through beginCommit and then finishCommit, and cancelBeforeCommit tells the timeout side whether
 * the matter is settled.
 */
#include <gtest/gtest.h>

#include "ZelvarAudioSupport/FinalizationCommitFence.h"

namespace zelvar::audio {
namespace {

TEST(FinalizationCommitFenceTest, TimeoutBeforePublicationCancelsTheSwap) {
    FinalizationCommitFence fence;
    EXPECT_TRUE(fence.cancelBeforeCommit());
    EXPECT_FALSE(fence.beginCommit());
    EXPECT_FALSE(fence.hasPublishedCanonical());
    EXPECT_TRUE(fence.cancelBeforeCommit());
}

TEST(FinalizationCommitFenceTest, TimeoutWaitsForTheSwapToEndEitherWay) {
    for (const bool succeeded : {true, false}) {
        FinalizationCommitFence fence;
        ASSERT_TRUE(fence.beginCommit());
        // False means a swap is under way, so the caller has to ask again later.
        EXPECT_FALSE(fence.cancelBeforeCommit());
        EXPECT_FALSE(fence.cancelBeforeCommit());
        EXPECT_FALSE(fence.beginCommit());
        EXPECT_FALSE(fence.hasPublishedCanonical());
        fence.finishCommit(succeeded);
        // True after a finished swap does not mean that nothing was published;
        // hasPublishedCanonical tells the two outcomes apart.
        EXPECT_TRUE(fence.cancelBeforeCommit());
        EXPECT_EQ(fence.hasPublishedCanonical(), succeeded);
        // Even a failed swap uses the fence up, so another attempt needs a new one.
        EXPECT_FALSE(fence.beginCommit());
        // The end states are final.
        fence.finishCommit(!succeeded);
        EXPECT_EQ(fence.hasPublishedCanonical(), succeeded);
    }
}

TEST(FinalizationCommitFenceTest, FinishWithoutBeginChangesNothing) {
    FinalizationCommitFence fence;
    fence.finishCommit(true);
    EXPECT_FALSE(fence.hasPublishedCanonical());
    // The stray finish left the fence in its initial state, so a commit can still begin.
    EXPECT_TRUE(fence.beginCommit());

    FinalizationCommitFence cancelled;
    cancelled.cancelBeforeCommit();
    cancelled.finishCommit(true);
    EXPECT_FALSE(cancelled.hasPublishedCanonical());
}

}  // namespace
}  // namespace zelvar::audio
