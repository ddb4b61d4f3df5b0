/*
 * Checks how the ledger limits the jobs in flight and keeps one more waiting. A submit starts a
 * job at once or, with the slots full, puts it in the pending slot. A complete frees a slot and
 * hands back the waiting job, which then counts as in flight without a second submit. Calls within
 * a test build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/SystemAudioHALWorkLedger.h"

namespace zelvar::audio {
namespace {

using G = SystemAudioTapGeneration;

// The trigger is fixed, so requests built here differ in generation and attempt.
SystemAudioReplacementRequest request(std::int64_t generation, std::int64_t attempt = 1) {
    return {G{generation}, attempt, SystemAudioRecoveryTrigger::routeChange};
}

std::set<G> generations(std::initializer_list<std::int64_t> raw) {
    std::set<G> out;
    for (const auto g : raw) out.insert(G{g});
    return out;
}

TEST(SystemAudioHALWorkLedgerTest, TwoJobsRunOneWaitsANewerOneReplacesIt) {
    SystemAudioHALWorkLedger ledger(2);
    EXPECT_EQ(ledger.submit(request(5)), SystemAudioHALWorkSubmission::start(request(5)));
    EXPECT_EQ(ledger.submit(request(6)), SystemAudioHALWorkSubmission::start(request(6)));
    // The third job waits in the one pending slot.
    EXPECT_EQ(ledger.submit(request(7)), SystemAudioHALWorkSubmission::coalesced(std::nullopt));
    EXPECT_EQ(ledger.pending(), request(7));
    // The fourth replaces it; the replaced one comes back to be dropped.
    EXPECT_EQ(ledger.submit(request(8, 2)), SystemAudioHALWorkSubmission::coalesced(request(7)));
    EXPECT_EQ(ledger.inFlightCount(), 2);

    // Freeing the slot of 5 moves 8 straight in: the set goes from {5, 6} to {6, 8} and the count
    // stays at the limit of 2.
    EXPECT_EQ(ledger.complete(G{5}), request(8, 2));
    EXPECT_EQ(ledger.inFlight(), generations({6, 8}));
    EXPECT_EQ(ledger.maximumObservedInFlightCount(), 2);
    EXPECT_FALSE(ledger.pending());

    // Draining everything never starts the replaced job.
    std::vector<std::int64_t> startedLater;
    for (const auto g : {6, 8, 7}) {
        if (const auto next = ledger.complete(G{g}))
            startedLater.push_back(next->generation.rawValue);
    }
    EXPECT_TRUE(startedLater.empty());
    EXPECT_EQ(ledger.inFlightCount(), 0);
    EXPECT_EQ(ledger.maximumObservedInFlightCount(), 2);
}

TEST(SystemAudioHALWorkLedgerTest, CompletionOfAnUnknownGenerationKeepsThePendingJob) {
    SystemAudioHALWorkLedger ledger(2);
    ledger.submit(request(5));
    ledger.submit(request(6));
    ledger.submit(request(7));
    EXPECT_EQ(ledger.complete(G{9}), std::nullopt);
    EXPECT_EQ(ledger.pending(), request(7));
    // Completing the same generation twice hands the pending job out once.
    EXPECT_EQ(ledger.complete(G{5}), request(7));
    // 5 left the set on the first call, so the repeat has no slot to free.
    EXPECT_EQ(ledger.complete(G{5}), std::nullopt);
    EXPECT_EQ(ledger.inFlight(), generations({6, 7}));
}

TEST(SystemAudioHALWorkLedgerTest, ReleasingAnUnstartedJobDoesNotStartThePendingOne) {
    SystemAudioHALWorkLedger ledger(2);
    ledger.submit(request(5));
    ledger.submit(request(6));
    ledger.submit(request(7));
    // The slot of 6 is freed but 7 isn't moved into it, so one job runs under a limit of two until
    // the next completion.
    ledger.releaseUnstarted(G{6});
    EXPECT_EQ(ledger.inFlight(), generations({5}));
    EXPECT_EQ(ledger.pending(), request(7));
    // The next completion of a job in flight starts it.
    EXPECT_EQ(ledger.complete(G{5}), request(7));
    EXPECT_EQ(ledger.inFlight(), generations({7}));
}

TEST(SystemAudioHALWorkLedgerTest, CancelEmptiesThePendingSlotForItsGenerationOnly) {
    SystemAudioHALWorkLedger ledger(1);
    EXPECT_EQ(ledger.submit(request(3)).kind(), SystemAudioHALWorkSubmission::Kind::start);
    EXPECT_EQ(ledger.submit(request(4)), SystemAudioHALWorkSubmission::coalesced(std::nullopt));
    // 3 is running, not waiting, so the pending 4 survives. Cancelling 4 then leaves the
    // completion of 3 with nothing to hand out.
    ledger.cancel(G{3});
    EXPECT_EQ(ledger.pending(), request(4));
    ledger.cancel(G{4});
    EXPECT_FALSE(ledger.pending());
    EXPECT_EQ(ledger.complete(G{3}), std::nullopt);
    EXPECT_EQ(ledger.inFlightCount(), 0);
    EXPECT_EQ(ledger.maximumObservedInFlightCount(), 1);
}

// Without a slot no job could start, so the constructor ends the process for zero and negative
// limits.
TEST(SystemAudioHALWorkLedgerDeathTest, NeedsAtLeastOneSlot) {
    EXPECT_DEATH(SystemAudioHALWorkLedger(0), "at least one slot");
    EXPECT_DEATH(SystemAudioHALWorkLedger(-2), "at least one slot");
}

}  // namespace
}  // namespace zelvar::audio
