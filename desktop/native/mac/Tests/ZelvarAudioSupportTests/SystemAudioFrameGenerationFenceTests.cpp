/*
 * Checks how frames are sorted by the generation of the tap they came from, and what is then done
 * with them. The fence holds an active generation, an optional candidate and a flag telling
 * whether the candidate has delivered a frame; beginning, observing, rolling back, promoting and
 * discarding move it between states. The disposition it gives a frame is one input of the cadence
 * policy, which is checked separately over the full set of its inputs. The last test covers
 * hashing and ordering of the generation type.
 */
#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>

#include "ZelvarAudioSupport/SystemAudioCadenceAdmissionPolicy.h"
#include "ZelvarAudioSupport/SystemAudioFrameGenerationFence.h"

namespace zelvar::audio {
namespace {

using G = SystemAudioTapGeneration;
using D = SystemAudioFrameGenerationDisposition;

TEST(SystemAudioFrameGenerationFenceTest, SortsFramesByGeneration) {
    SystemAudioFrameGenerationFence fence(G{3});
    EXPECT_EQ(fence.disposition(G{3}), D::active);
    EXPECT_EQ(fence.disposition(G{4}), D::stale);
    // No candidate has begun, so there is nothing to observe and generation 4 is still stale.
    EXPECT_FALSE(fence.observeCandidateFrame(G{4}));

    fence.beginCandidate(G{4});
    EXPECT_EQ(fence.disposition(G{3}), D::active);
    EXPECT_EQ(fence.disposition(G{4}), D::candidateProof);
    // A rollback needs an earlier observation; naming the right candidate is not enough.
    EXPECT_FALSE(fence.rollbackCandidateFrameObservation(G{4}));
    EXPECT_FALSE(fence.observeCandidateFrame(G{3}));
    EXPECT_TRUE(fence.observeCandidateFrame(G{4}));
    // Once the candidate delivered, the active tap's frames are held back.
    EXPECT_EQ(fence.disposition(G{3}), D::suppressedActive);
    EXPECT_EQ(fence.disposition(G{2}), D::stale);
    EXPECT_FALSE(fence.rollbackCandidateFrameObservation(G{3}));
    // Taking the observation back reopens the active tap: generation 3 goes from suppressedActive
    // to active, while 4 stays the candidate.
    EXPECT_TRUE(fence.rollbackCandidateFrameObservation(G{4}));
    EXPECT_EQ(fence.disposition(G{3}), D::active);
    // Observed again on purpose, so that the flag is set when the next candidate begins and its
    // clearing can be seen.
    EXPECT_TRUE(fence.observeCandidateFrame(G{4}));

    // A new candidate starts unobserved.
    fence.beginCandidate(G{5});
    EXPECT_FALSE(fence.candidateFrameObserved());
    // Generation 4 was replaced without being promoted, so its late frames are stale, and the
    // active tap is no longer held back.
    EXPECT_EQ(fence.disposition(G{4}), D::stale);
    EXPECT_EQ(fence.disposition(G{3}), D::active);
}

TEST(SystemAudioFrameGenerationFenceTest, PromotionAndDiscardOnlyForTheCandidate) {
    SystemAudioFrameGenerationFence fence(G{3});
    fence.beginCandidate(G{4});
    fence.observeCandidateFrame(G{4});
    // Copied with the candidate observed, so the comparison would also notice a refused call that
    // cleared the flag.
    const auto before = fence;
    EXPECT_EQ(fence.promoteCandidate(G{9}), std::nullopt);
    EXPECT_FALSE(fence.discardCandidate(G{9}));
    EXPECT_EQ(fence, before);

    // Returns the generation that was active until now, which the caller can use to retire the old
    // tap.
    EXPECT_EQ(fence.promoteCandidate(G{4}), G{3});
    EXPECT_EQ(fence.active(), G{4});
    EXPECT_EQ(fence.candidate(), std::nullopt);
    EXPECT_FALSE(fence.candidateFrameObserved());
    EXPECT_EQ(fence.disposition(G{3}), D::stale);
    EXPECT_EQ(fence.disposition(G{4}), D::active);

    fence.beginCandidate(G{5});
    fence.observeCandidateFrame(G{5});
    EXPECT_TRUE(fence.discardCandidate(G{5}));
    // The candidate is gone after the first discard, so repeating the call is refused instead of
    // touching the active tap.
    EXPECT_FALSE(fence.discardCandidate(G{5}));
    EXPECT_EQ(fence.disposition(G{4}), D::active);
    EXPECT_EQ(fence.disposition(G{5}), D::stale);

    fence.beginCandidate(G{6});
    fence.stop();
    // Stopping clears the active generation, the candidate and the flag together, leaving a fence
    // equal to one built without an active tap.
    EXPECT_EQ(fence, SystemAudioFrameGenerationFence(std::nullopt));
    EXPECT_EQ(fence.disposition(G{4}), D::stale);
    EXPECT_EQ(fence.disposition(G{6}), D::stale);
}

TEST(SystemAudioFrameGenerationFenceTest, WithoutAnActiveTapPromotionRetiresNothing) {
    SystemAudioFrameGenerationFence fence(std::nullopt);
    fence.beginCandidate(G{1});
    // The candidate is promoted here without an observed frame. The empty result means no tap was
    // retired, but a refused promotion returns the same, so the return value alone does not tell
    // success from refusal; active() does.
    EXPECT_EQ(fence.promoteCandidate(G{1}), std::nullopt);
    EXPECT_EQ(fence.active(), G{1});
}

// Needed recovery outranks proof: an active tap is replaced and a candidate fails, whatever
// cadenceProven says. Without recovery, the candidate waits for proof, and the active tap does so
// only if activeRequiresProof is set. Suppressed and stale frames are dropped in all cases.
TEST(SystemAudioCadenceAdmissionPolicyTest, DecisionTable) {
    using A = SystemAudioCadenceAdmissionDecision;
    // One row per line of the decision table; an absent flag matches both values.
    struct Row {
        D disposition;
        std::optional<bool> activeRequiresProof;
        std::optional<bool> requiresRecovery;
        std::optional<bool> cadenceProven;
        A expected;
    };
    const Row rows[] = {
        {D::active, true, true, std::nullopt, A::replaceActive},
        {D::active, true, false, false, A::waitForCandidateProof},
        {D::active, true, false, true, A::append},
        {D::active, false, true, std::nullopt, A::replaceActive},
        {D::active, false, false, std::nullopt, A::append},
        {D::candidateProof, std::nullopt, true, std::nullopt, A::failCandidate},
        {D::candidateProof, std::nullopt, false, false, A::waitForCandidateProof},
        {D::candidateProof, std::nullopt, false, true, A::append},
        {D::suppressedActive, std::nullopt, std::nullopt, std::nullopt, A::drop},
        {D::stale, std::nullopt, std::nullopt, std::nullopt, A::drop},
    };
    const auto matches = [](std::optional<bool> pattern, bool value) {
        return !pattern || *pattern == value;
    };
    int covered = 0;
    for (const auto& row : rows) {
        // Tries all eight settings of the three flags for the row and skips those its pattern
        // excludes. A row with one absent flag matches two settings, and one with all three absent
        // matches eight.
        for (const bool proof : {false, true}) {
            for (const bool recovery : {false, true}) {
                for (const bool proven : {false, true}) {
                    if (!matches(row.activeRequiresProof, proof) ||
                        !matches(row.requiresRecovery, recovery) ||
                        !matches(row.cadenceProven, proven)) {
                        continue;
                    }
                    ++covered;
                    // The flags go in as proven, recovery, proof, which is not the order of the
                    // row's members or of the loops. All are bool, so a swap would still compile.
                    EXPECT_EQ(SystemAudioCadenceAdmissionPolicy::decide(row.disposition, proven,
                                                                        recovery, proof),
                              row.expected)
                        << static_cast<int>(row.disposition) << " proof=" << proof
                        << " recovery=" << recovery << " proven=" << proven;
                }
            }
        }
    }
    // The rows cover every combination exactly once.
    EXPECT_EQ(covered, 4 * 8);
}

TEST(SystemAudioTapGenerationTest, HashesAndOrdersByRawValue) {
    // The repeated generation 1 must fold into one entry, which needs equal values to hash alike
    // and to compare equal.
    const std::unordered_set<G> set{G{1}, G{2}, G{1}};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_LT(G{1}, G{2});
}

}  // namespace
}  // namespace zelvar::audio
