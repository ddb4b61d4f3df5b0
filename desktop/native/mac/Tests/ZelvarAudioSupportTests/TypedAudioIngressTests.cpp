/*
 * Checks a gate that hands out a bounded number of permits to audio callbacks and waits for them
 * to come back. A generation must be activated, as active or as candidate, before admit accepts
 * it; each accepted callback gets a permit with a sequence number and a slot, and complete frees
 * that slot. Changing or closing the generations stops new admissions but leaves issued permits
 * valid, so an owner closes the gate first and then waits for it to drain. Counters in the
 * snapshot record how each callback ended. The waiting tests run on virtual time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "ZelvarAudioSupport/TypedAudioIngress.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::audio {
namespace {

using Kind = AudioIngressDecision::Kind;
using namespace std::chrono_literals;

// One dispatcher serves all tests and its clock is not reset between them, so times are measured
// from now() and not from zero. Being a static local, it outlives each gate that was built with
// it.
platform::VirtualDispatcher& virtualTime() {
    static platform::VirtualDispatcher dispatcher;
    return dispatcher;
}

// The numbers are the source and the route generation, in that order. The first two constants
// differ in source only; the microphone differs from the first in domain only.
const AudioIngressGeneration kSystem1{AudioIngressDomain::systemTap, 1, 1};
const AudioIngressGeneration kSystem2{AudioIngressDomain::systemTap, 2, 1};
const AudioIngressGeneration kMic1{AudioIngressDomain::legacyMicrophone, 1, 1};

// A failed expectation does not stop the test, so a fallback permit is returned. Its slot of -1 is
// out of range, so completing it cannot free a real slot.
AudioIngressPermit admitOrFail(TypedAudioIngress& ingress, const AudioIngressGeneration& g) {
    const auto decision = ingress.admit(g);
    EXPECT_EQ(decision.kind(), Kind::accepted);
    return decision.permit().value_or(AudioIngressPermit{0, g, -1});
}

TEST(AudioIngressDomainTest, RawValuesRoundTripAndRejectUnknown) {
    struct Case {
        std::uint8_t raw;
        std::optional<AudioIngressDomain> expected;
    };
    // 4 is the first value past the last enumerator and 255 the largest the byte can hold.
    const Case cases[] = {
        {0, AudioIngressDomain::unspecified},
        {1, AudioIngressDomain::legacyMicrophone},
        {2, AudioIngressDomain::sourceTransaction},
        {3, AudioIngressDomain::systemTap},
        {4, std::nullopt},
        {255, std::nullopt},
    };
    for (const auto& c : cases) {
        // The cast makes the failure message show a number; a uint8_t would print as a character.
        EXPECT_EQ(audioIngressDomainFromRawValue(c.raw), c.expected) << int(c.raw);
    }
}

TEST(AudioIngressGenerationDeathTest, NegativeGenerationsStopTheProcess) {
    // The statement runs in a child process, which must die with "negative" in its error output.
    // Each line makes just one of the two numbers negative.
    EXPECT_DEATH(AudioIngressGeneration(AudioIngressDomain::systemTap, -1, 0), "negative");
    EXPECT_DEATH(AudioIngressGeneration(AudioIngressDomain::systemTap, 0, -1), "negative");
}

TEST(TypedAudioIngressTest, CapacityIsAtLeastOne) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1}, {-4, 1}, {1, 1}, {8, 8}};
    for (const auto& [requested, expected] : cases) {
        TypedAudioIngress ingress(requested, virtualTime());
        EXPECT_EQ(ingress.capacity(), expected) << requested;
        // Without an active generation each admit below would be stale, so the test stops here if
        // activation fails.
        ASSERT_TRUE(ingress.activate(kSystem1));
        for (std::int64_t i = 0; i < expected; ++i) {
            EXPECT_EQ(ingress.admit(kSystem1).kind(), Kind::accepted);
        }
        EXPECT_EQ(ingress.admit(kSystem1).kind(), Kind::backpressured);
    }
}

TEST(TypedAudioIngressTest, BoundsPendingPermitsAndReusesTheLowestFreeSlot) {
    TypedAudioIngress ingress(8, virtualTime());
    ASSERT_TRUE(ingress.activate(kSystem1));
    std::vector<AudioIngressPermit> permits;
    for (int i = 0; i < 8; ++i) {
        permits.push_back(admitOrFail(ingress, kSystem1));
        EXPECT_EQ(permits.back().sequence, std::uint64_t(i + 1));
        EXPECT_EQ(permits.back().slot, i);
        EXPECT_EQ(permits.back().generation, kSystem1);
    }
    // A refused callback uses up no sequence number, which is why the next permit below gets 9 and
    // not 10.
    EXPECT_EQ(ingress.admit(kSystem1).kind(), Kind::backpressured);

    ingress.complete(permits[3]);
    const auto reused = admitOrFail(ingress, kSystem1);
    EXPECT_EQ(reused.slot, 3);
    EXPECT_EQ(reused.sequence, 9u);

    // Ten callbacks were seen: eight accepted, one refused, one accepted into the freed slot.
    // Pending went from 8 to 7 and back to 8, so the maximum stays at 8.
    const auto s = ingress.snapshot();
    EXPECT_EQ(s.pending, 8);
    EXPECT_EQ(s.maximumObservedPending, 8);
    EXPECT_EQ(s.callbacksSeen, 10);
    EXPECT_EQ(s.accepted, 9);
    EXPECT_EQ(s.backpressured, 1);
    EXPECT_EQ(s.staleGeneration, 0);
    EXPECT_EQ(s.closed, 0);
    EXPECT_EQ(s.invalidCompletions, 0);
}

TEST(TypedAudioIngressTest, AdmitsOnlyTheWholeActiveOrCandidateGeneration) {
    struct Case {
        const char* name;
        AudioIngressGeneration presented;
        Kind expected;
    };
    const Case cases[] = {
        {"same", {AudioIngressDomain::systemTap, 1, 1}, Kind::accepted},
        {"other route", {AudioIngressDomain::systemTap, 1, 2}, Kind::staleGeneration},
        {"other source", {AudioIngressDomain::systemTap, 2, 1}, Kind::staleGeneration},
        {"other domain", {AudioIngressDomain::legacyMicrophone, 1, 1}, Kind::staleGeneration},
    };
    // Each row gets its own gate. Apart from the first, each differs from the active generation in
    // a single field, and one difference is enough to be stale.
    for (const auto& c : cases) {
        TypedAudioIngress ingress(8, virtualTime());
        ingress.activate(kSystem1);
        EXPECT_EQ(ingress.admit(c.presented).kind(), c.expected) << c.name;
    }

    TypedAudioIngress neverActivated(8, virtualTime());
    EXPECT_EQ(neverActivated.admit(kSystem1).kind(), Kind::staleGeneration);
    EXPECT_EQ(neverActivated.snapshot().staleGeneration, 1);
}

TEST(TypedAudioIngressTest, CandidateIsAdmittedBesideActiveUntilPromoted) {
    TypedAudioIngress ingress(8, virtualTime());
    ingress.activate(kMic1);
    // The active generation cannot also be the candidate, and promotion needs a candidate that
    // matches.
    EXPECT_FALSE(ingress.activateCandidate(kMic1));
    EXPECT_FALSE(ingress.promoteCandidate(kSystem2));

    const AudioIngressGeneration candidate{AudioIngressDomain::sourceTransaction, 4, 2};
    EXPECT_TRUE(ingress.activateCandidate(candidate));
    EXPECT_EQ(ingress.admit(kMic1).kind(), Kind::accepted);
    EXPECT_EQ(ingress.admit(candidate).kind(), Kind::accepted);

    // Promotion makes the candidate active and leaves the candidate place empty. The old
    // generation is stale from then on, and promoting a second time fails.
    EXPECT_TRUE(ingress.promoteCandidate(candidate));
    EXPECT_EQ(ingress.admit(candidate).kind(), Kind::accepted);
    EXPECT_EQ(ingress.admit(kMic1).kind(), Kind::staleGeneration);
    const auto s = ingress.snapshot();
    EXPECT_EQ(s.activeGeneration, candidate);
    EXPECT_EQ(s.candidateGeneration, std::nullopt);
    EXPECT_FALSE(ingress.promoteCandidate(candidate));
}

TEST(TypedAudioIngressTest, SuspendActiveReportsItsPendingPermitsAndCanBeUndone) {
    TypedAudioIngress ingress(8, virtualTime());
    ingress.activate(kMic1);
    // No value means that this generation is not the active one, which differs from a count of 0.
    EXPECT_EQ(ingress.suspendActive(kSystem1), std::nullopt);

    const AudioIngressGeneration candidate{AudioIngressDomain::sourceTransaction, 1, 1};
    ingress.activateCandidate(candidate);
    for (int i = 0; i < 3; ++i) admitOrFail(ingress, kMic1);
    const auto candidatePermit = admitOrFail(ingress, candidate);

    EXPECT_EQ(ingress.pendingCount(kMic1), 3);
    EXPECT_EQ(ingress.pendingCount(candidate), 1);
    // The count covers only the permits of the suspended generation, not the candidate's one. They
    // are still out and have to be completed.
    EXPECT_EQ(ingress.suspendActive(kMic1), 3);
    EXPECT_EQ(ingress.admit(kMic1).kind(), Kind::staleGeneration);
    EXPECT_EQ(ingress.admit(candidate).kind(), Kind::accepted);
    EXPECT_EQ(ingress.suspendActive(kMic1), std::nullopt);

    // Restoring the incumbent admits it again.
    EXPECT_TRUE(ingress.activate(kMic1));
    EXPECT_EQ(ingress.admit(kMic1).kind(), Kind::accepted);

    ingress.complete(candidatePermit);
    // The candidate had two permits, one from before and one from after the suspension; one has
    // come back.
    EXPECT_EQ(ingress.pendingCount(candidate), 1);
    ingress.close();
    EXPECT_EQ(ingress.suspendActive(kMic1), std::nullopt);
}

TEST(TypedAudioIngressTest, InvalidateClearsOnlyWhatMatches) {
    TypedAudioIngress ingress(8, virtualTime());
    const AudioIngressGeneration candidate{AudioIngressDomain::sourceTransaction, 1, 1};
    ingress.activate(kMic1);
    ingress.activateCandidate(candidate);

    // This generation is neither active nor candidate, so nothing may change.
    ingress.invalidate(kSystem1);
    EXPECT_EQ(ingress.snapshot().activeGeneration, kMic1);
    EXPECT_EQ(ingress.snapshot().candidateGeneration, candidate);

    ingress.invalidate(candidate);
    EXPECT_EQ(ingress.snapshot().activeGeneration, kMic1);
    EXPECT_EQ(ingress.snapshot().candidateGeneration, std::nullopt);

    ingress.activateCandidate(candidate);
    // Without an argument both places are emptied, but the gate stays open and can be activated
    // again, unlike after close.
    ingress.invalidate();
    EXPECT_EQ(ingress.admit(kMic1).kind(), Kind::staleGeneration);
    EXPECT_EQ(ingress.admit(candidate).kind(), Kind::staleGeneration);
    EXPECT_FALSE(ingress.snapshot().isClosed);
    EXPECT_TRUE(ingress.activate(kMic1));
}

TEST(TypedAudioIngressTest, CompletionsThatMatchNoPermitAreCountedAndIgnored) {
    TypedAudioIngress ingress(4, virtualTime());
    ingress.activate(kSystem1);
    const auto first = admitOrFail(ingress, kSystem1);
    const auto second = admitOrFail(ingress, kSystem1);

    struct Case {
        const char* name;
        AudioIngressPermit permit;
    };
    // With four slots the valid range is 0 to 3, and slots 0 and 1 are taken. The last row is the
    // permit that the next admit would hand out, sequence 3 in slot 2, which has not been issued
    // yet.
    const Case cases[] = {
        {"wrong sequence", {first.sequence + 7, kSystem1, first.slot}},
        {"slot below range", {first.sequence, kSystem1, -1}},
        {"slot above range", {first.sequence, kSystem1, 4}},
        {"free slot", {3, kSystem1, 2}},
    };
    std::int64_t invalid = 0;
    for (const auto& c : cases) {
        ingress.complete(c.permit);
        EXPECT_EQ(ingress.snapshot().invalidCompletions, ++invalid) << c.name;
        EXPECT_EQ(ingress.snapshot().pending, 2) << c.name;
    }

    ingress.complete(first);
    // The second return of a permit finds its slot free. It must not lower the pending count,
    // since the other permit is still out.
    ingress.complete(first);
    EXPECT_EQ(ingress.snapshot().invalidCompletions, ++invalid);
    ingress.complete(second);
    EXPECT_EQ(ingress.snapshot().pending, 0);
    ingress.complete(second);  // nothing pending
    EXPECT_EQ(ingress.snapshot().invalidCompletions, ++invalid);
}

TEST(TypedAudioIngressTest, PermitsOutliveTheirGenerationAndTheGate) {
    TypedAudioIngress ingress(8, virtualTime());
    ingress.activate(kSystem1);
    const auto retired = admitOrFail(ingress, kSystem1);
    const auto closedLater = admitOrFail(ingress, kSystem1);
    // Replacing the active generation does not revoke its permits. A completion is matched against
    // the issued permit, not against what is active now, so both returns below are valid.
    ingress.activate(kSystem2);
    ingress.complete(retired);
    ingress.close();
    ingress.complete(closedLater);
    const auto s = ingress.snapshot();
    EXPECT_EQ(s.pending, 0);
    EXPECT_EQ(s.invalidCompletions, 0);
}

TEST(TypedAudioIngressTest, ClosedGateRefusesEverythingAndCounts) {
    TypedAudioIngress ingress(8, virtualTime());
    ingress.activate(kSystem1);
    EXPECT_EQ(ingress.observeStaleGeneration().kind(), Kind::staleGeneration);
    ingress.close();
    EXPECT_FALSE(ingress.activate(kSystem2));
    EXPECT_FALSE(ingress.activateCandidate(kSystem2));
    // On a closed gate the answer is closed for a former active generation and for an unknown one
    // alike; staleness no longer matters.
    EXPECT_EQ(ingress.admit(kSystem1).kind(), Kind::closed);
    EXPECT_EQ(ingress.admit(kSystem2).kind(), Kind::closed);
    EXPECT_EQ(ingress.observeStaleGeneration().kind(), Kind::closed);

    const auto s = ingress.snapshot();
    EXPECT_TRUE(s.isClosed);
    EXPECT_EQ(s.activeGeneration, std::nullopt);
    // One stale observation before the close and three refusals after it. observeStaleGeneration
    // counts as a callback although it asks for no permit.
    EXPECT_EQ(s.callbacksSeen, 4);
    EXPECT_EQ(s.staleGeneration, 1);
    EXPECT_EQ(s.closed, 3);
    EXPECT_EQ(s.accepted, 0);
}

TEST(TypedAudioIngressTest, ExhaustedSequenceSpaceClosesTheGate) {
    TypedAudioIngress ingress(8, virtualTime());
    ingress.activate(kSystem1);
    // Leaves room for one more sequence number. The callback after that would need a number past
    // the 64-bit maximum, so the gate closes instead of wrapping round to numbers already used.
    ingress.setLastSequenceForTesting(std::numeric_limits<std::uint64_t>::max() - 1);
    const auto last = admitOrFail(ingress, kSystem1);
    EXPECT_EQ(last.sequence, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(ingress.admit(kSystem1).kind(), Kind::closed);
    EXPECT_TRUE(ingress.snapshot().isClosed);
    EXPECT_FALSE(ingress.activate(kSystem1));
    // The last permit still completes and the closed gate then counts as drained.
    ingress.complete(last);
    // A deadline of now allows no waiting, so this passes only if the gate is drained already.
    EXPECT_TRUE(ingress.waitUntilDrained(virtualTime().now()));
}

TEST(TypedAudioIngressTest, WaitUntilDrained) {
    auto& dispatcher = virtualTime();
    auto stateQueue = dispatcher.makeSerialQueue("state");
    {
        TypedAudioIngress ingress(8, dispatcher);
        ingress.close();
        const auto start = dispatcher.now();
        // Closed with nothing pending is drained at once, so the clock must not move.
        EXPECT_TRUE(ingress.waitUntilDrained(start));
        EXPECT_EQ(dispatcher.now(), start);
    }
    {
        // Two permits completed 5 ms and 15 ms from now: a 10 ms wait runs out, a second one
        // returns the moment the last permit comes back.
        TypedAudioIngress ingress(8, dispatcher);
        ingress.activate(kSystem1);
        const auto a = admitOrFail(ingress, kSystem1);
        const auto b = admitOrFail(ingress, kSystem1);
        ingress.close();
        const auto start = dispatcher.now();
        // The tasks run while a wait below moves the virtual clock forward. They hold the gate by
        // reference, so both must have run before this block ends; the second wait reaches 15 ms
        // and sees to that.
        stateQueue->asyncAfter(5ms, [&] { ingress.complete(a); });
        stateQueue->asyncAfter(15ms, [&] { ingress.complete(b); });
        EXPECT_FALSE(ingress.waitUntilDrained(start + 10ms));
        EXPECT_EQ(dispatcher.now(), start + 10ms);
        EXPECT_EQ(ingress.snapshot().pending, 1);
        // The deadline of one second is only an upper bound: the clock stops at 15 ms, when the
        // last permit returns.
        EXPECT_TRUE(ingress.waitUntilDrained(start + 1s));
        EXPECT_EQ(dispatcher.now(), start + 15ms);
        EXPECT_TRUE(ingress.waitUntilDrained(dispatcher.now()));
    }
    {
        // An open gate never signals: the wait runs to its deadline even after the last
        // completion.
        TypedAudioIngress ingress(8, dispatcher);
        ingress.activate(kSystem1);
        const auto a = admitOrFail(ingress, kSystem1);
        const auto start = dispatcher.now();
        stateQueue->asyncAfter(2ms, [&] { ingress.complete(a); });
        EXPECT_FALSE(ingress.waitUntilDrained(start + 10ms));
        EXPECT_EQ(dispatcher.now(), start + 10ms);
        // The last permit came back at 2 ms, yet the first wait ran on to 10 ms and reported
        // false. This call starts with nothing pending and succeeds at once, even though the gate
        // is still open.
        EXPECT_TRUE(ingress.waitUntilDrained(start + 10ms));
    }
}

}  // namespace
}  // namespace zelvar::audio
