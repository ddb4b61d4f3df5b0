// The paired-source sync evidence adapter on the virtual dispatcher: reservations and their
// slots, route generations, the stop, and the synthetic fixtures driven through its queue.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "PairedSourceSignalFixtures.h"
#include "ZelvarAudioSupport/PairedSourceSyncEvidenceAdapter.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::audio {
namespace {

using Adapter = PairedSourceSyncEvidenceAdapter;
using Phase = PairedSourceSyncPhase;
using Reason = PairedSourceSyncRejectionReason;
using Snapshot = PairedSourceSyncEvidenceSnapshot;
using Source = RecorderSourceKind;

// GoogleTest builds a new fixture for each test, so every case starts with its own dispatcher and
// an adapter in generation 1, with no slots held and no frames dropped. Queued work waits until a
// test calls runUntilIdle, which lets the tests look at the state between a submit and its
// analysis.
class PairedSourceSyncEvidenceAdapterTest : public ::testing::Test {
protected:
    // Must be declared before the adapter: members are built in this order and destroyed in
    // reverse, so the dispatcher exists before the adapter is constructed from it and outlives it.
    platform::VirtualDispatcher dispatcher;
    Adapter adapter{dispatcher, Adapter::recorderQueueLabel};

    // Offers both signals in 10 ms chunks as the engine does; returns the snapshot published
    // after each second of writer time.
    std::vector<Snapshot> drive(const testing::PairedSignals& signals,
                                std::int64_t generation = 1) {
        std::vector<Snapshot> perSecond;
        testing::feedInChunks(
            signals, 160, [&](bool isSystem, std::int64_t start, std::vector<float> samples) {
                // Each chunk takes its own reservation, so ten stretches of 160 frames hold 20
                // slots between two runs of the queue.
                const auto reservation =
                    adapter.reserve(isSystem ? Source::system : Source::microphone, generation);
                // An ASSERT leaves the lambda, not drive: after a refused reservation the test is
                // marked failed, but the remaining chunks are still fed. It can stand here because
                // the lambda returns void, while drive itself returns a vector.
                ASSERT_TRUE(reservation.has_value());
                adapter.submit(*reservation, start, std::move(samples));
                // Let the queue catch up every 100 ms, well before the 64 slots run out.
                if (!isSystem && (start + 160) % 1600 == 0) dispatcher.runUntilIdle();
                // 16000 is a multiple of 1600, so the queue has just been drained when this is
                // true. The first snapshot is taken after the chunk starting at 15840, when both
                // signals are complete up to frame 16000.
                if (!isSystem && (start + 160) % 16000 == 0)
                    perSecond.push_back(adapter.snapshot());
            });
        // Picks up chunks left over when the signal length is not a multiple of 1600 frames. Such
        // a tail is analysed but adds no entry to perSecond.
        dispatcher.runUntilIdle();
        return perSecond;
    }
};

TEST_F(PairedSourceSyncEvidenceAdapterTest, QueueCarriesTheRecordersLabel) {
    // The label is spelled out rather than compared with the constant given to the constructor, so
    // a changed constant fails here.
    EXPECT_EQ(adapter.queueForTesting().label(), "zelvarapp.audio.paired-sync-evidence");
    EXPECT_EQ(adapter.queueForTesting().kind(), platform::DispatchQueue::Kind::serial);
}

TEST_F(PairedSourceSyncEvidenceAdapterTest, NewAdapterIsSearchingAfterARouteReset) {
    // The arguments of routeReset are the generation, the pending frames, the highest pending
    // count seen and the dropped frames, in that order. The field checks below pin what the
    // factory itself fills in, which this comparison alone would not show.
    EXPECT_EQ(adapter.snapshot(), Snapshot::routeReset(1, 0, 0, 0));
    const auto s = adapter.snapshot();
    EXPECT_EQ(s.phase, Phase::searching);
    EXPECT_EQ(s.routeGeneration, 1);
    EXPECT_EQ(s.lastRejectionReason, Reason::routeReset);
    EXPECT_EQ(s.confidence, PairedSourceSyncConfidence::none);
    EXPECT_EQ(s.windowsEvaluated, 0);
}

TEST_F(PairedSourceSyncEvidenceAdapterTest, SixtyFourSlotsThenQueuePressure) {
    std::vector<PairedSourceSyncReservation> held;
    // Sequence numbers start at 1 and slots at 0, so the last pass gets sequence 64 in slot 63.
    // Both sources draw on the same 64 slots.
    for (int i = 0; i < 64; ++i) {
        const auto r = adapter.reserve(i % 2 ? Source::system : Source::microphone, 1);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->sequence, static_cast<std::uint64_t>(i + 1));
        EXPECT_EQ(r->slot, i);
        held.push_back(*r);
    }
    EXPECT_EQ(adapter.snapshot().pendingFrames, 64);
    EXPECT_EQ(adapter.snapshot().maximumObservedPendingFrames, 64);

    // The 65th request is refused at once instead of waiting, and shows only as a dropped frame
    // and a rejection reason. It uses up no sequence number, as the next successful reservation
    // gets 65.
    EXPECT_EQ(adapter.reserve(Source::microphone, 1), std::nullopt);
    EXPECT_EQ(adapter.snapshot().droppedFrames, 1);
    EXPECT_EQ(adapter.snapshot().lastRejectionReason, Reason::queuePressure);

    // Frees slot 17, which was held under sequence 18. As it is the only free slot, the next
    // reservation has to take it, now under sequence 65.
    adapter.cancel(held[17]);
    const auto next = adapter.reserve(Source::system, 1);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->slot, 17);
    EXPECT_EQ(next->sequence, 65u);
    EXPECT_EQ(next->source, Source::system);
    EXPECT_EQ(next->routeGeneration, 1);

    // The slot now belongs to the new reservation: the old one cannot free it again.
    adapter.cancel(held[17]);
    // Had the stale cancel matched on the slot number alone, it would have released the live
    // reservation and the count would read 63.
    EXPECT_EQ(adapter.snapshot().pendingFrames, 64);
    adapter.cancel(*next);
    // Cancelling the same reservation twice must release one slot, not two: the count goes from 64
    // to 63 and stays there.
    adapter.cancel(*next);
    EXPECT_EQ(adapter.snapshot().pendingFrames, 63);
    // The maximum is a high-water mark and does not fall when slots are released.
    EXPECT_EQ(adapter.snapshot().maximumObservedPendingFrames, 64);
}

// A newer generation is refused just like an older one: a source cannot move ahead of the
// adapter's reset. Both attempts count as dropped and neither holds a slot.
TEST_F(PairedSourceSyncEvidenceAdapterTest, ReservationOfAnotherGenerationIsQueuePressure) {
    EXPECT_EQ(adapter.reserve(Source::microphone, 2), std::nullopt);
    EXPECT_EQ(adapter.reserve(Source::microphone, 0), std::nullopt);
    const auto s = adapter.snapshot();
    EXPECT_EQ(s.droppedFrames, 2);
    EXPECT_EQ(s.lastRejectionReason, Reason::queuePressure);
    EXPECT_EQ(s.pendingFrames, 0);
}

TEST_F(PairedSourceSyncEvidenceAdapterTest, EmptyOrNegativeChunksAreReleasedWithoutAnalysis) {
    struct Case {
        const char* name;
        std::int64_t start;
        std::vector<float> samples;
    };
    // The second case has valid samples and a bad start only, so the two reasons for refusing a
    // chunk are tested apart from each other.
    for (const auto& c : std::vector<Case>{
             {"empty", 0, {}}, {"negative position", -160, std::vector<float>(160, 0.2f)}}) {
        SCOPED_TRACE(c.name);
        const auto r = adapter.reserve(Source::system, 1);
        ASSERT_TRUE(r.has_value());
        adapter.submit(*r, c.start, c.samples);
        // Checked before the dispatcher runs: submit gives the slot back itself, without queueing
        // work. A chunk that is accepted keeps its slot until the queue has handled it.
        EXPECT_EQ(adapter.snapshot().pendingFrames, 0);
        dispatcher.runUntilIdle();
        EXPECT_EQ(adapter.snapshot().windowsEvaluated, 0);
        // The reason is still the one from construction, so a refused chunk leaves no trace in the
        // published evidence.
        EXPECT_EQ(adapter.snapshot().lastRejectionReason, Reason::routeReset);
    }
}

TEST_F(PairedSourceSyncEvidenceAdapterTest, SubmittedChunkIsAnalysedOnTheQueue) {
    const auto r = adapter.reserve(Source::microphone, 1);
    ASSERT_TRUE(r.has_value());
    adapter.submit(*r, 0, std::vector<float>(160, 0.2f));
    // Nothing runs on the caller's thread.
    EXPECT_EQ(adapter.snapshot().pendingFrames, 1);
    EXPECT_EQ(adapter.snapshot().windowsEvaluated, 0);
    dispatcher.runUntilIdle();
    const auto s = adapter.snapshot();
    EXPECT_EQ(s.pendingFrames, 0);
    // Even a lone first chunk counts as an evaluated window. It is rejected for insufficient
    // overlap because no system audio has arrived to compare it with.
    EXPECT_EQ(s.windowsEvaluated, 1);
    EXPECT_EQ(s.lastRejectionReason, Reason::insufficientOverlap);
    EXPECT_EQ(s.retainedSampleCount, 160);
}

TEST_F(PairedSourceSyncEvidenceAdapterTest, ResetsOpenNewerGenerationsOnly) {
    // Besides adding a dropped frame, this sets the reason to queue pressure, which makes it
    // visible below that the reset to generation 0 changed nothing.
    ASSERT_TRUE(adapter.reserve(Source::system, 2) == std::nullopt);  // one dropped frame
    const auto held = adapter.reserve(Source::system, 1);
    ASSERT_TRUE(held.has_value());

    adapter.reset(0);
    EXPECT_EQ(adapter.snapshot().routeGeneration, 1);
    EXPECT_EQ(adapter.snapshot().lastRejectionReason, Reason::queuePressure);

    // Generations may skip numbers; the new one just has to be higher. The pending, maximum and
    // dropped counts, each 1 here, carry over because the held slot is still in use.
    adapter.reset(3);
    EXPECT_EQ(adapter.snapshot(), Snapshot::routeReset(3, 1, 1, 1));

    adapter.reset(2);
    EXPECT_EQ(adapter.snapshot().routeGeneration, 3);

    // A reservation of the replaced generation completes without analysis.
    adapter.submit(*held, 0, std::vector<float>(160, 0.2f));
    dispatcher.runUntilIdle();
    // Comparing the whole snapshot shows that the late chunk changed one thing: pending went from
    // 1 to 0. No window was counted for generation 3.
    EXPECT_EQ(adapter.snapshot(), Snapshot::routeReset(3, 0, 1, 1));
    EXPECT_EQ(adapter.reserve(Source::system, 1), std::nullopt);
    EXPECT_EQ(adapter.snapshot().droppedFrames, 2);
}

TEST_F(PairedSourceSyncEvidenceAdapterTest, ResetDropsRetainedAudioAndRestartsTheCounts) {
    // Four seconds are enough to reach a lock, so there is retained audio, a lag and a window
    // count for the reset to clear.
    drive(testing::makePairedSignals({.frames = 4 * 16000, .delayFrames = 1600}));
    ASSERT_EQ(adapter.snapshot().phase, Phase::locked);

    adapter.reset(2);
    const auto r = adapter.reserve(Source::microphone, 2);
    ASSERT_TRUE(r.has_value());
    // The chunk starts at 5 s, beyond the 4 s already fed. Audio kept from generation 1 would
    // raise the retained count above 160, and an old window count would push windowsEvaluated
    // above 1.
    adapter.submit(*r, 5 * 16000, std::vector<float>(160, 0.2f));
    dispatcher.runUntilIdle();
    const auto s = adapter.snapshot();
    EXPECT_EQ(s.routeGeneration, 2);
    EXPECT_EQ(s.windowsEvaluated, 1);
    EXPECT_EQ(s.lastRejectionReason, Reason::insufficientOverlap);
    EXPECT_EQ(s.lagBucketMs, std::nullopt);
    EXPECT_EQ(s.retainedSampleCount, 160);
    EXPECT_EQ(s.phase, Phase::searching);
}

// Stopping is final for publishing and reserving, but not for the slot bookkeeping: a reservation
// taken earlier must still be able to give its slot back.
TEST_F(PairedSourceSyncEvidenceAdapterTest, StopEndsTheAdapterForGood) {
    const auto held = adapter.reserve(Source::microphone, 1);
    ASSERT_TRUE(held.has_value());
    adapter.stop();
    auto s = adapter.snapshot();
    EXPECT_EQ(s.phase, Phase::stopped);
    EXPECT_EQ(s.lastRejectionReason, Reason::stopped);
    // The stop does not cancel outstanding reservations; their holders still have to submit or
    // cancel them.
    EXPECT_EQ(s.pendingFrames, 1);

    EXPECT_EQ(adapter.reserve(Source::microphone, 1), std::nullopt);
    EXPECT_EQ(adapter.snapshot().droppedFrames, 1);
    // The generation matches and slots are free, so the refusal is put down to the stop and not to
    // queue pressure.
    EXPECT_EQ(adapter.snapshot().lastRejectionReason, Reason::stopped);

    // Generation 2 would be accepted by a running adapter. Here it is ignored, so a reset cannot
    // bring a stopped adapter back.
    adapter.reset(2);
    EXPECT_EQ(adapter.snapshot().routeGeneration, 1);
    EXPECT_EQ(adapter.snapshot().phase, Phase::stopped);

    // The chunk reserved before the stop completes but is not analysed or published.
    adapter.submit(*held, 0, std::vector<float>(160, 0.2f));
    dispatcher.runUntilIdle();
    s = adapter.snapshot();
    EXPECT_EQ(s.pendingFrames, 0);
    EXPECT_EQ(s.windowsEvaluated, 0);
    EXPECT_EQ(s.phase, Phase::stopped);

    // A second stop must leave the whole snapshot as it was, counters included.
    adapter.stop();
    EXPECT_EQ(adapter.snapshot(), s);
}

TEST_F(PairedSourceSyncEvidenceAdapterTest, StopWhileChunksWaitOnTheQueuePublishesNothing) {
    const auto signals = testing::makePairedSignals({.frames = 2 * 16000, .delayFrames = 1600});
    // Two one-second stretches from two sources make four reservations. The dispatcher is not run
    // in between, so all four chunks are still waiting when the stop comes, which is why the
    // maximum below is 4.
    for (std::int64_t start = 0; start < 2 * 16000; start += 16000) {
        for (const auto source : {Source::system, Source::microphone}) {
            const auto& samples = source == Source::system ? signals.system : signals.microphone;
            const auto r = adapter.reserve(source, 1);
            ASSERT_TRUE(r.has_value());
            adapter.submit(
                *r, start,
                std::vector<float>(samples.begin() + start, samples.begin() + start + 16000));
        }
    }
    adapter.stop();
    dispatcher.runUntilIdle();
    const auto s = adapter.snapshot();
    EXPECT_EQ(s.phase, Phase::stopped);
    // The queued chunks still run far enough to release their slots, but none of them adds a
    // window to the stopped snapshot.
    EXPECT_EQ(s.windowsEvaluated, 0);
    EXPECT_EQ(s.pendingFrames, 0);
    EXPECT_EQ(s.maximumObservedPendingFrames, 4);
}

TEST_F(PairedSourceSyncEvidenceAdapterTest, ResultOfAReplacedGenerationIsDiscarded) {
    // A result computed for generation 1 that lands after the reset to generation 2.
    PairedSourceLagAnalysis analysis(1);
    // A separate analysis object produces a genuine generation 1 result without touching the
    // adapter, so the test can choose exactly when it lands.
    const auto result = analysis.consume(Source::system, 1, 0, std::vector<float>(160, 0.2f));
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->routeGeneration, 1);

    const auto held = adapter.reserve(Source::system, 1);
    ASSERT_TRUE(held.has_value());
    adapter.reset(2);
    adapter.publishForTesting(*result);
    // The held slot accounts for the two ones. Anything installed from the old result would show
    // as a difference from a plain route reset.
    EXPECT_EQ(adapter.snapshot(), Snapshot::routeReset(2, 1, 1, 0));

    // A result of the current generation is installed with the adapter's own counters.
    auto current = *result;
    current.routeGeneration = 2;
    // Deliberately unlike the adapter's real counts of 1 pending and 0 dropped, so the check fails
    // if the result's own counters are taken over.
    current.pendingFrames = 40;
    current.droppedFrames = 7;
    adapter.publishForTesting(current);
    auto expected = current;
    expected.pendingFrames = 1;
    expected.maximumObservedPendingFrames = 1;
    expected.droppedFrames = 0;
    EXPECT_EQ(adapter.snapshot(), expected);

    // Nothing is installed after the stop.
    adapter.stop();
    const auto stopped = adapter.snapshot();
    // This result has the current generation and was accepted a moment ago, so the stop alone is
    // what keeps it out.
    adapter.publishForTesting(current);
    EXPECT_EQ(adapter.snapshot(), stopped);
    EXPECT_EQ(stopped.phase, Phase::stopped);
}

// Paired signals of known delay, drift and silence, driven through the adapter's queue.

TEST_F(PairedSourceSyncEvidenceAdapterTest, DelayedNoiseLocksAtOneHundredMilliseconds) {
    // Microphone: the system audio 100 ms later at half the level, plus its own noise.
    const auto perSecond =
        drive(testing::makePairedSignals({.frames = 8 * 16000, .delayFrames = 1600}));
    ASSERT_EQ(perSecond.size(), 8u);
    // One analysis per second of writer time, the first at the very first chunk: the third
    // reliable window (after 4 s) locks.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(perSecond[i].phase, Phase::searching) << i;
    EXPECT_EQ(perSecond[3].phase, Phase::locked);
    // The first analysis is rejected and the next three are reliable. The lock comes with the
    // third of these, which already counts as a locked window.
    EXPECT_EQ(perSecond[3].lockedWindows, 1);

    const auto s = adapter.snapshot();
    EXPECT_EQ(s.phase, Phase::locked);
    // 1600 frames at 16000 per second are 100 ms.
    EXPECT_EQ(s.lagBucketMs, 100);
    EXPECT_EQ(s.confidence, PairedSourceSyncConfidence::high);
    EXPECT_EQ(s.stationarity, PairedSourceSyncStationarity::stable);
    EXPECT_EQ(s.drift, PairedSourceSyncDrift::stable);
    EXPECT_EQ(s.lastRejectionReason, std::nullopt);
    EXPECT_EQ(s.rejectedWindows, 1);  // the very first chunk, before the microphone arrived
    EXPECT_EQ(s.windowsEvaluated, 8);
    // The eight windows divide into one rejected, two reliable ones before the lock and five
    // locked.
    EXPECT_EQ(s.lockedWindows, 5);
    // The range covers three seconds and ends at 7000 ms, where the microphone audio ends at the
    // last analysis; the system audio is one 10 ms chunk ahead.
    EXPECT_EQ(s.lastRealEvidenceRange, (PairedSourceSyncMediaRange{4000, 7000}));
    EXPECT_EQ(s.pendingFrames, 0);
    EXPECT_EQ(s.droppedFrames, 0);
    // At the last analysis: 7.01 s of system audio and 7 s of microphone, nothing trimmed yet.
    EXPECT_EQ(s.retainedSampleCount, 112160 + 112000);
}

TEST_F(PairedSourceSyncEvidenceAdapterTest, DriftingFixtureIsReportedAsDrifting) {
    // 96 extra frames per second are 6 ms, so the delay grows from 100 ms at the start to about
    // 220 ms after 20 s.
    const auto perSecond = drive(testing::makePairedSignals(
        {.frames = 20 * 16000, .delayFrames = 1600, .delayGrowthPerSecond = 96}));
    std::map<PairedSourceSyncDrift, int> counts;
    for (const auto& s : perSecond) ++counts[s.drift];
    // Snapshots whose drift is still unknown are left out of the comparison. A value that never
    // occurred reads as 0, because the map creates a missing entry with that count.
    EXPECT_GT(counts[PairedSourceSyncDrift::moderate] + counts[PairedSourceSyncDrift::high],
              counts[PairedSourceSyncDrift::stable]);
    ASSERT_TRUE(adapter.snapshot().lagBucketMs.has_value());
    // The true delay passes 180 ms after about 13.3 s and is near 214 ms at 19 s. The bound
    // therefore proves that the lag followed the drift instead of staying at its first value, with
    // room for the window trailing behind.
    EXPECT_GE(*adapter.snapshot().lagBucketMs, 180);
}

TEST_F(PairedSourceSyncEvidenceAdapterTest, SilentFixtureNeverLocks) {
    // With a system amplitude of 0 the echo vanishes too, but the microphone keeps its own noise
    // of 0.1. The missing reference is thus the cause of the rejection, not a silent microphone.
    const auto perSecond = drive(testing::makePairedSignals(
        {.frames = 8 * 16000, .delayFrames = 1600, .systemAmplitude = 0}));
    for (const auto& s : perSecond) {
        EXPECT_NE(s.phase, Phase::locked);
        EXPECT_EQ(s.lockedWindows, 0);
        EXPECT_EQ(s.lagBucketMs, std::nullopt);
    }
    const auto s = adapter.snapshot();
    EXPECT_EQ(s.phase, Phase::unreliable);
    EXPECT_EQ(s.lastRejectionReason, Reason::referenceInactive);
    EXPECT_EQ(s.confidence, PairedSourceSyncConfidence::none);
    EXPECT_EQ(s.referenceActivity, PairedSourceSyncActivity::silent);
}

TEST(PairedSourceSyncEvidenceSnapshotTest, TokensAreExactlyTheListedOnes) {
    const std::vector<std::pair<Phase, const char*>> phases = {{Phase::searching, "searching"},
                                                               {Phase::locked, "locked"},
                                                               {Phase::holdover, "holdover"},
                                                               {Phase::unreliable, "unreliable"},
                                                               {Phase::stopped, "stopped"}};
    // Both directions are checked, since the tokens are written by jsonObject and read back by
    // fromJson.
    for (const auto& [phase, raw] : phases) {
        EXPECT_EQ(rawValue(phase), raw);
        EXPECT_EQ(fromRaw<Phase>(raw), phase);
    }
    const std::vector<std::pair<Reason, const char*>> reasons = {
        {Reason::routeReset, "route-reset"},
        {Reason::insufficientOverlap, "insufficient-overlap"},
        {Reason::referenceInactive, "reference-inactive"},
        {Reason::confidenceLow, "confidence-low"},
        {Reason::queuePressure, "queue-pressure"},
        {Reason::stopped, "stopped"}};
    for (const auto& [reason, raw] : reasons) {
        EXPECT_EQ(rawValue(reason), raw);
        EXPECT_EQ(fromRaw<Reason>(raw), reason);
    }
    EXPECT_EQ(allCases<PairedSourceSyncConfidence>().size(), 4u);
    EXPECT_EQ(rawValue(PairedSourceSyncConfidence::medium), "medium");
    EXPECT_EQ(rawValue(PairedSourceSyncActivity::silent), "silent");
    EXPECT_EQ(rawValue(PairedSourceSyncStationarity::moving), "moving");
    EXPECT_EQ(rawValue(PairedSourceSyncDrift::moderate), "moderate");
    // Matching is exact: a capital letter, an underscore in place of the hyphen, or the
    // enumerator's name instead of its token is refused.
    for (const char* other : {"Searching", "", "route_reset", "queuePressure"}) {
        EXPECT_FALSE(fromRaw<Phase>(other).has_value()) << other;
        EXPECT_FALSE(fromRaw<Reason>(other).has_value()) << other;
    }
}

TEST(PairedSourceSyncEvidenceSnapshotTest, RendersWithItsKeysAndReadsBack) {
    // No rejection reason is set, so its key must be missing from the text below, while the lag
    // and the evidence range must be there.
    Snapshot locked;
    locked.phase = Phase::locked;
    locked.routeGeneration = 2;
    locked.lagBucketMs = 100;
    locked.confidence = PairedSourceSyncConfidence::high;
    locked.referenceActivity = PairedSourceSyncActivity::active;
    locked.microphoneActivity = PairedSourceSyncActivity::low;
    locked.stationarity = PairedSourceSyncStationarity::stable;
    locked.drift = PairedSourceSyncDrift::moderate;
    locked.windowsEvaluated = 9;
    locked.lockedWindows = 4;
    locked.rejectedWindows = 2;
    locked.consecutiveReliableWindows = 5;
    locked.consecutiveRejectedWindows = 0;
    locked.lastRealEvidenceRange = PairedSourceSyncMediaRange{4000, 7000};
    locked.pendingFrames = 3;
    locked.maximumObservedPendingFrames = 12;
    locked.droppedFrames = 1;
    locked.retainedSampleCount = 256000;
    // The text is compared as a whole, so the order of the keys is part of what is tested, and a
    // count of zero is still written out.
    EXPECT_EQ(
        locked.jsonObject().dump(),
        R"({"phase":"locked","routeGeneration":2,"lagBucketMs":100,"confidence":"high",)"
        R"("referenceActivity":"active","microphoneActivity":"low","stationarity":"stable",)"
        R"("drift":"moderate","windowsEvaluated":9,"lockedWindows":4,"rejectedWindows":2,)"
        R"("consecutiveReliableWindows":5,"consecutiveRejectedWindows":0,)"
        R"("lastRealEvidenceRange":{"startMs":4000,"endMs":7000},"pendingFrames":3,)"
        R"("maximumObservedPendingFrames":12,"droppedFrames":1,"retainedSampleCount":256000})");

    // The opposite case: a reason is present, and the unset lag and range are left out altogether
    // instead of being written as null.
    const auto fresh = Snapshot::routeReset(1, 0, 0, 0);
    EXPECT_EQ(fresh.jsonObject().dump(),
              R"({"phase":"searching","routeGeneration":1,"confidence":"none",)"
              R"("referenceActivity":"silent","microphoneActivity":"silent",)"
              R"("stationarity":"unknown","drift":"unknown","windowsEvaluated":0,)"
              R"("lockedWindows":0,"rejectedWindows":0,"consecutiveReliableWindows":0,)"
              R"("consecutiveRejectedWindows":0,"lastRejectionReason":"route-reset",)"
              R"("pendingFrames":0,"maximumObservedPendingFrames":0,"droppedFrames":0,)"
              R"("retainedSampleCount":0})");

    using Json = platform::json::Value;
    for (const auto& snapshot : {locked, fresh}) {
        // Goes through text rather than passing the JSON value directly, so parsing is covered as
        // well. The two snapshots between them have each optional key once present and once
        // absent.
        const auto back = Snapshot::fromJson(Json::parse(snapshot.jsonObject().dump()));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, snapshot);
    }

    // Every non-optional key is required; tokens and integers are read strictly.
    auto missing = Json::parse(fresh.jsonObject().dump());
    missing.erase("droppedFrames");
    EXPECT_FALSE(Snapshot::fromJson(missing).has_value());
    auto badToken = Json::parse(fresh.jsonObject().dump());
    badToken["drift"] = "drifting";
    EXPECT_FALSE(Snapshot::fromJson(badToken).has_value());
    auto badRange = Json::parse(locked.jsonObject().dump());
    // The range as a whole may be absent, but once present it must be complete: without endMs the
    // snapshot is refused, not read as having no range.
    badRange["lastRealEvidenceRange"] = Json{{"startMs", 1}};
    EXPECT_FALSE(Snapshot::fromJson(badRange).has_value());
    auto floatCount = Json::parse(fresh.jsonObject().dump());
    // A fractional count must not be truncated to 1.
    floatCount["windowsEvaluated"] = 1.5;
    const auto refused = Snapshot::fromJson(floatCount);
    // An ASSERT, because the next line reads the error, which exists only if the parse was
    // refused.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().domain, kPairedSourceSyncErrorDomain);
}

}  // namespace
}  // namespace zelvar::audio
