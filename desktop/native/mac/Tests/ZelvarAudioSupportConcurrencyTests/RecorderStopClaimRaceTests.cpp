// The exactly-once stop of a recording on real threads: many stop requests (signals, a failed
// start, the host) claim the stop at once through the engine's serial state queue, which is
// what makes the claim exactly-once; the core state itself holds no lock.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "ZelvarAudioSupport/RecorderCoreState.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::audio {
namespace {

TEST(RecorderStopClaimRaceTest, ManyConcurrentClaimersMakeExactlyOneOwner) {
    platform::RealDispatcher dispatcher;
    auto stateQueue = dispatcher.makeSerialQueue("zelvarapp.recorder");
    RecorderCoreState coreState(true, 7, "BuiltInMic",
                                RecorderCoreState::recorderSystemRecoveryConfiguration());

    constexpr int kClaimers = 24;
    std::latch start(kClaimers);
    std::vector<std::optional<RecorderStopClaim>> claims(kClaimers);
    std::atomic<int> finalizingStarts{0};
    std::atomic<int> finishes{0};
    std::vector<std::thread> claimers;
    for (int i = 0; i < kClaimers; ++i) {
        claimers.emplace_back([&, i] {
            start.arrive_and_wait();
            const auto claim = stateQueue->sync([&] { return coreState.claimStop(1000 + i); });
            claims[i] = claim;
            // Everyone tries to carry the stop on with the token it got (all hold the owner's):
            // finalization begins once and the stop finishes once.
            if (stateQueue->sync([&] { return coreState.beginFinalizing(claim.token()); })) {
                finalizingStarts.fetch_add(1);
            }
            if (stateQueue->sync([&] { return coreState.finishStop(claim.token(), false); })) {
                finishes.fetch_add(1);
            }
        });
    }
    for (auto& t : claimers) t.join();

    int owners = 0;
    std::optional<RecorderStopToken> ownerToken;
    for (const auto& claim : claims) {
        ASSERT_TRUE(claim.has_value());
        if (claim->isOwner()) {
            ++owners;
            ownerToken = claim->token();
        }
    }
    ASSERT_EQ(owners, 1);
    EXPECT_EQ(ownerToken->sessionGeneration, 7);
    EXPECT_EQ(ownerToken->sequence, 1);
    for (const auto& claim : claims) EXPECT_EQ(claim->token(), *ownerToken);
    EXPECT_EQ(finalizingStarts.load(), 1);
    // The thread that began finalizing tries to finish afterwards, so someone always does.
    EXPECT_EQ(finishes.load(), 1);

    // A claim after the end joins the owner's token.
    const auto late = stateQueue->sync([&] { return coreState.claimStop(99999); });
    EXPECT_EQ(late, RecorderStopClaim::joined(*ownerToken));
    stateQueue->sync([&] {
        EXPECT_EQ(coreState.stopPhase(), RecorderStopPhase::terminal(*ownerToken));
        EXPECT_EQ(coreState.continuity().recorder, AudioRecorderState::finalized);
    });
}

}  // namespace
}  // namespace zelvar::audio
