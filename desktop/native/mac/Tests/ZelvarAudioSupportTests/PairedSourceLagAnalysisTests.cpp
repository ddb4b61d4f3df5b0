// The paired-source lag analysis on synthetic signals: the building blocks as tables, then
// whole runs of chunks (delayed noise, a lag that jumps, holes, silence, sources far apart).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "PairedSourceSignalFixtures.h"
#include "ZelvarAudioSupport/PairedSourceLagAnalysis.h"

namespace zelvar::audio {
namespace {

using Analysis = PairedSourceLagAnalysis;
using Chunk = PairedSourceLagAnalysis::TimedChunk;
using Phase = PairedSourceSyncPhase;
using Reason = PairedSourceSyncRejectionReason;
using Snapshot = PairedSourceSyncEvidenceSnapshot;

// The analysis counts in frames at 16000 per second, so 16 frames make 1 ms and 160 make 10 ms.
constexpr std::int64_t kChunk = 160;  // 10 ms

// Feeds both signals in 10 ms chunks (system first) and collects every analysis result.
std::vector<Snapshot> feed(Analysis& analysis, const testing::PairedSignals& signals,
                           std::int64_t offsetFrames = 0, std::int64_t generation = 1) {
    // Most chunks give no result, since analyses run about once per second of writer time; the
    // list therefore holds analyses, not chunks. Its first entry comes from the very first chunk,
    // which the tests below have to allow for.
    std::vector<Snapshot> results;
    testing::feedInChunks(
        signals, kChunk, [&](bool isSystem, std::int64_t start, std::vector<float> samples) {
            auto result = analysis.consume(
                isSystem ? RecorderSourceKind::system : RecorderSourceKind::microphone, generation,
                start + offsetFrames, std::move(samples));
            if (result) results.push_back(*result);
        });
    return results;
}

// As `feed`, but the microphone's chunks starting in [gapStart, gapEnd) frames never arrive.
std::vector<Snapshot> feedWithMicrophoneGap(Analysis& analysis,
                                            const testing::PairedSignals& signals,
                                            std::int64_t gapStart, std::int64_t gapEnd) {
    std::vector<Snapshot> results;
    testing::feedInChunks(
        signals, kChunk, [&](bool isSystem, std::int64_t start, std::vector<float> samples) {
            // The test looks at where a chunk starts, so a chunk is lost whole or kept whole. The
            // system's chunks still arrive and keep writer time moving, so windows go on being
            // analysed during the hole.
            if (!isSystem && start >= gapStart && start < gapEnd) return;
            auto result = analysis.consume(
                isSystem ? RecorderSourceKind::system : RecorderSourceKind::microphone, 1, start,
                std::move(samples));
            if (result) results.push_back(*result);
        });
    return results;
}

// The default delay of 1600 frames is 100 ms, the lag most tests below expect to find.
testing::PairedSignals delayedNoise(std::int64_t seconds, std::int64_t delayFrames = 1600) {
    return testing::makePairedSignals({.frames = seconds * 16000, .delayFrames = delayFrames});
}

TEST(PairedSourceLagAnalysisTest, BlockAverage) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::int64_t factor;
        std::vector<float> expected;
    };
    // Only full blocks are averaged: with factor 2, {1, 3} gives 2, {5, 7} gives 6 and the lone 9
    // is dropped. The last row fixes the arithmetic as well. Summing in double would keep the 1
    // and give 5 / 4 = 1.25 instead of 1.
    const std::vector<Case> cases = {
        {"factor 0", {1, 2, 3}, 0, {}},
        {"negative factor", {1, 2, 3}, -2, {}},
        {"fewer samples than the factor", {1, 2, 3}, 4, {}},
        {"trailing partial block dropped", {1, 3, 5, 7, 9}, 2, {2, 6}},
        {"factor 1 copies", {0.5f, -0.25f}, 1, {0.5f, -0.25f}},
        // Added in order in float: 1e8 + 1 is lost, then − 1e8 leaves 0, and the 4 survives.
        {"sums in order in 32-bit float", {1e8f, 1.0f, -1e8f, 4.0f}, 4, {1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Analysis::blockAverage(c.samples, c.factor), c.expected);
    }
}

TEST(PairedSourceLagAnalysisTest, MaterializeOverlaysChunksAndCountsCoverage) {
    const std::vector<Chunk> chunks = {
        {2, {1, 1, 1, 1}},  // frames 2..5
        {4, {2, 2}},        // overwrites 4..5
        {9, {3, 3, 3}},     // 9..11, partly beyond the end
        {-2, {4, 4, 4}},    // -2..0, only frame 0 inside
    };
    // Covered frames are counted once however many chunks hold them. The parts inside the range
    // add up to 4 + 2 + 1 + 1 = 8, but frames 4 and 5 occur twice, which leaves 6. Frames no chunk
    // reaches stay 0, and where chunks overlap the later one in the list wins.
    const auto result = Analysis::materialize(chunks, 0, 10);
    EXPECT_EQ(result.samples, (std::vector<float>{4, 0, 1, 1, 2, 2, 0, 0, 0, 3}));
    EXPECT_EQ(result.covered, 6);
    EXPECT_EQ(Analysis::materialize(chunks, 5, 5).samples.size(), 0u);
    EXPECT_EQ(Analysis::materialize({}, 0, 3).covered, 0);
}

TEST(PairedSourceLagAnalysisTest, LagBuckets) {
    // Lags are rounded to the nearest 10 ms, with halves going away from zero, so 35 gives 40 and
    // -35 gives -40. Rounding is symmetric: adding 5 and dividing with truncation would turn -8
    // into 0 instead of -10.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {36, 40}, {32, 30},   {-8, -10}, {35, 40},     {-35, -40},     {4, 0},
        {-4, 0},  {100, 100}, {0, 0},    {1996, 2000}, {-2000, -2000},
    };
    for (const auto& [lag, bucket] : cases) {
        EXPECT_EQ(Analysis::lagBucketMs(lag), bucket) << lag;
    }
}

TEST(PairedSourceLagAnalysisTest, Activity) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        PairedSourceSyncActivity expected;
    };
    // Activity depends on the mean square, so a constant 1e-3 counts as 1e-6. An empty list must
    // be handled before dividing by its length and counts as silent. The nonzero rows lie a factor
    // of 100 apart: they show which side of the limits a level falls on, not the exact limits.
    const std::vector<Case> cases = {
        {"no samples", {}, PairedSourceSyncActivity::silent},
        {"digital silence", std::vector<float>(100, 0.0f), PairedSourceSyncActivity::silent},
        {"mean square 1e-8", std::vector<float>(100, 1e-4f), PairedSourceSyncActivity::silent},
        {"mean square 1e-6", std::vector<float>(100, 1e-3f), PairedSourceSyncActivity::low},
        {"mean square 1e-4", std::vector<float>(100, 1e-2f), PairedSourceSyncActivity::active},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Analysis::activity(c.samples), c.expected);
    }
}

TEST(PairedSourceLagAnalysisTest, CoarseLagFindsTheDelayInBothDirections) {
    const auto signals = delayedNoise(3);
    // The first argument is the reference, and a positive lag means the second signal trails it.
    // The delay of 1600 frames is exactly 25 blocks of 64 frames, or 25 steps of 4 ms, so the
    // result can be exactly 100.
    const auto trailing = Analysis::coarseLag(signals.system, signals.microphone);
    EXPECT_EQ(trailing.lagMs, 100);
    EXPECT_EQ(trailing.confidence, PairedSourceSyncConfidence::high);

    // The same pair with the roles swapped: the microphone leads by 100 ms.
    const auto leading = Analysis::coarseLag(signals.microphone, signals.system);
    EXPECT_EQ(leading.lagMs, -100);

    // Independent noise correlates weakly everywhere.
    testing::NoiseGenerator a(11), b(12);
    std::vector<float> x(48000), y(48000);
    for (auto& v : x) v = a.next(0.5f);
    for (auto& v : y) v = b.next(0.5f);
    // Some lag comes out as best even for unrelated signals, so the lag alone proves nothing; the
    // confidence is what must stay below high.
    EXPECT_NE(Analysis::coarseLag(x, y).confidence, PairedSourceSyncConfidence::high);
}

TEST(PairedSourceLagAnalysisTest, CoarseLagTiesKeepTheMoreNegativeLag) {
    // Blocks of ±1 repeating every 200 blocks: lags −400, −200, 0, 200 and 400 all correlate
    // exactly 1 (every sum is a small integer, so the float results are exact).
    testing::NoiseGenerator signs(5);
    std::vector<float> period(200);
    for (auto& value : period) value = signs.next(1.0f) < 0 ? -1.0f : 1.0f;
    // 750 blocks of 64 frames are 3 s. At a lag of 400 blocks 350 still overlap, well above the
    // 125 required, so the outermost ties are real candidates.
    std::vector<float> samples(750 * 64);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = period[(i / 64) % 200];
    const auto lag = Analysis::coarseLag(samples, samples);
    // -400 blocks of 4 ms are -1600 ms. With equal correlations the choice rests on the order of
    // the search alone: going upward and replacing the best on equality would end at 1600 instead.
    EXPECT_EQ(lag.lagMs, -1600);
    EXPECT_EQ(lag.correlation, 1.0f);
    EXPECT_EQ(lag.confidence, PairedSourceSyncConfidence::high);
}

TEST(PairedSourceLagAnalysisTest, CoarseLagWithTooFewBlocksKeepsLagZero) {
    // 100 blocks: no lag has 125 overlapping blocks, so nothing is taken.
    const std::vector<float> samples(100 * 64, 0.5f);
    // The result then keeps its starting values. The zero lag here means "nothing found", and it
    // is the low confidence that tells it apart from a measured lag of zero.
    const auto lag = Analysis::coarseLag(samples, samples);
    EXPECT_EQ(lag.lagMs, 0);
    EXPECT_EQ(lag.correlation, 0.0f);
    EXPECT_EQ(lag.confidence, PairedSourceSyncConfidence::low);
}

TEST(PairedSourceLagAnalysisTest, DelayedNoiseLocksAfterThreeReliableWindows) {
    // The route generation is left at its default, which accepts the generation 1 that feed sends.
    Analysis analysis;
    const auto results = feed(analysis, delayedNoise(6));
    ASSERT_GE(results.size(), 5u);

    // The very first chunk (system only) is analysed at once and finds no microphone.
    EXPECT_EQ(results[0].lastRejectionReason, Reason::insufficientOverlap);
    EXPECT_EQ(results[0].phase, Phase::searching);
    EXPECT_EQ(results[0].windowsEvaluated, 1);

    // Then one window per second of writer time, all at 100 ms.
    for (std::size_t i = 1; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].lagBucketMs, 100);
        EXPECT_EQ(results[i].confidence, PairedSourceSyncConfidence::high);
        EXPECT_EQ(results[i].lastRejectionReason, std::nullopt);
        EXPECT_EQ(results[i].referenceActivity, PairedSourceSyncActivity::active);
        EXPECT_EQ(results[i].microphoneActivity, PairedSourceSyncActivity::active);
    }
    // Stationarity and drift compare a window with an earlier reliable one. The first reliable
    // window has none, so both stay unknown, and they become stable from the second on.
    EXPECT_EQ(results[1].stationarity, PairedSourceSyncStationarity::unknown);
    EXPECT_EQ(results[1].drift, PairedSourceSyncDrift::unknown);
    EXPECT_EQ(results[1].phase, Phase::searching);
    EXPECT_EQ(results[1].lastRealEvidenceRange, (PairedSourceSyncMediaRange{0, 1000}));
    EXPECT_EQ(results[2].phase, Phase::searching);
    EXPECT_EQ(results[2].stationarity, PairedSourceSyncStationarity::stable);
    EXPECT_EQ(results[2].drift, PairedSourceSyncDrift::stable);

    // The lock needs three reliable windows in a row. The rejected first chunk stays in the total
    // of rejected windows, but the run of consecutive rejections went back to 0 with the first
    // reliable window.
    EXPECT_EQ(results[3].phase, Phase::locked);
    EXPECT_EQ(results[3].lockedWindows, 1);
    EXPECT_EQ(results[3].consecutiveReliableWindows, 3);
    EXPECT_EQ(results[3].rejectedWindows, 1);
    EXPECT_EQ(results[3].consecutiveRejectedWindows, 0);
    EXPECT_EQ(results[3].lastRealEvidenceRange, (PairedSourceSyncMediaRange{0, 3000}));
    // Later windows slide: the most recent 3 s.
    EXPECT_EQ(results[4].lastRealEvidenceRange, (PairedSourceSyncMediaRange{1000, 4000}));
    EXPECT_EQ(results[4].lockedWindows, 2);
}

TEST(PairedSourceLagAnalysisTest, SilentReferenceNeverLocks) {
    Analysis analysis;
    auto shape = testing::PairedSignalShape{.frames = 8 * 16000, .delayFrames = 1600};
    // The system's frames still arrive, only with the value zero. They count as covered, so the
    // windows are rejected for an inactive reference and not for missing overlap.
    shape.systemAmplitude = 0;
    const auto results = feed(analysis, testing::makePairedSignals(shape));
    ASSERT_GE(results.size(), 5u);
    for (std::size_t i = 1; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].lastRejectionReason, Reason::referenceInactive);
        EXPECT_EQ(results[i].confidence, PairedSourceSyncConfidence::none);
        EXPECT_EQ(results[i].referenceActivity, PairedSourceSyncActivity::silent);
        EXPECT_EQ(results[i].microphoneActivity, PairedSourceSyncActivity::active);
        // No reliable window has come before, so there is no earlier lag to carry through the
        // rejections.
        EXPECT_EQ(results[i].lagBucketMs, std::nullopt);
        EXPECT_NE(results[i].phase, Phase::locked);
    }
    EXPECT_EQ(results[1].phase, Phase::searching);
    EXPECT_EQ(results[2].phase, Phase::unreliable);  // third rejection, counting the first chunk
    EXPECT_EQ(results.back().lockedWindows, 0);
    EXPECT_EQ(results.back().rejectedWindows, results.back().windowsEvaluated);
}

TEST(PairedSourceLagAnalysisTest, OnlyMicrophoneChunks) {
    Analysis analysis;
    std::vector<Snapshot> results;
    // Chunks of 8000 frames last 0.5 s, so the six of them reach 3 s. The first is analysed at
    // once and then every second one, which gives the three results expected below.
    for (std::int64_t start = 0; start < 3 * 16000; start += 8000) {
        if (auto r = analysis.consume(RecorderSourceKind::microphone, 1, start,
                                      std::vector<float>(8000, 0.1f))) {
            results.push_back(*r);
        }
    }
    ASSERT_EQ(results.size(), 3u);
    // The third rejection in a row turns searching into unreliable. There is no holdover on the
    // way, as no lag was ever found that could be held.
    const Phase expected[] = {Phase::searching, Phase::searching, Phase::unreliable};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].lastRejectionReason, Reason::insufficientOverlap);
        EXPECT_EQ(results[i].phase, expected[i]);
        EXPECT_EQ(results[i].consecutiveRejectedWindows, static_cast<std::int64_t>(i + 1));
    }
}

// Rejections of one window in isolation: both lists are filled first, then one analysis.
TEST(PairedSourceLagAnalysisTest, WindowsThatCannotBeCompared) {
    const auto signals = delayedNoise(6);
    const auto slice = [](const std::vector<float>& v, std::int64_t from, std::int64_t to) {
        return std::vector<float>(v.begin() + from, v.begin() + to);
    };
    struct Case {
        const char* name;
        std::vector<Chunk> microphone;
        std::vector<Chunk> system;
    };
    // Each row breaks one condition. 40000 and 80000 frames end 2.5 s apart, although 2.5 s are
    // common to both. 15000 frames are 937.5 ms, under the 1 s minimum. In the last two rows 8000
    // of the window's 48000 frames are missing on one side, leaving 40000, about 83 percent, where
    // 90 are needed.
    const std::vector<Case> cases = {
        {"ends 2.5 s apart",
         {{0, slice(signals.microphone, 0, 40000)}},
         {{0, slice(signals.system, 0, 80000)}}},
        {"common window shorter than 1 s",
         {{0, slice(signals.microphone, 0, 15000)}},
         {{0, slice(signals.system, 0, 16000)}}},
        {"0.5 s hole in the microphone",
         {{0, slice(signals.microphone, 0, 24000)},
          {32000, slice(signals.microphone, 32000, 48000)}},
         {{0, slice(signals.system, 0, 48000)}}},
        {"system covering only the last 2.5 s of the window",
         {{0, slice(signals.microphone, 0, 48000)}},
         {{8000, slice(signals.system, 8000, 48000)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Analysis analysis;
        for (const auto& chunk : c.microphone) {
            // The results of consume are dropped, since it may already run an analysis while the
            // lists are filling. Those runs affect the counters, so the checks below look only at
            // what belongs to the last window.
            analysis.consume(RecorderSourceKind::microphone, 1, chunk.startFrame, chunk.samples);
        }
        for (const auto& chunk : c.system) {
            analysis.consume(RecorderSourceKind::system, 1, chunk.startFrame, chunk.samples);
        }
        const auto result = analysis.analyze();
        EXPECT_EQ(result.lastRejectionReason, Reason::insufficientOverlap);
        EXPECT_EQ(result.confidence, PairedSourceSyncConfidence::none);
        // The system signal is loud noise in these rows. Silent here is the value left when a
        // window is rejected before its activity is measured, so it says nothing about the sound
        // itself.
        EXPECT_EQ(result.referenceActivity, PairedSourceSyncActivity::silent);
        EXPECT_EQ(result.lastRealEvidenceRange, std::nullopt);
    }
}

TEST(PairedSourceLagAnalysisTest, CoverageOfExactlyNinetyPercentIsEnough) {
    const auto signals = delayedNoise(3);
    Analysis analysis;
    // 4800 of 48000 frames missing at the start of the window: 43200 covered = 0.9 × 48000.
    analysis.consume(
        RecorderSourceKind::microphone, 1, 4800,
        std::vector<float>(signals.microphone.begin() + 4800, signals.microphone.end()));
    analysis.consume(RecorderSourceKind::system, 1, 0, signals.system);
    // The window still starts at frame 0, before the first microphone frame, and the 4800 missing
    // frames are read as zeros. The limit is inclusive, and the zeros do not shift the lag found
    // from the rest.
    const auto result = analysis.analyze();
    EXPECT_EQ(result.lastRejectionReason, std::nullopt);
    EXPECT_EQ(result.lagBucketMs, 100);
}

TEST(PairedSourceLagAnalysisTest, LagThatJumpsIsMovingAndRelocks) {
    // 100 ms for the first 5 s, then 160 ms.
    const auto joined = testing::makePairedSignals({.frames = 12 * 16000,
                                                    .delayFrames = 1600,
                                                    .jumpAtFrame = 5 * 16000,
                                                    .delayAfterJumpFrames = 2560});
    Analysis analysis;
    const auto results = feed(analysis, joined);
    std::size_t moved = 0;
    // Windows are up to 3 s long, so those reaching across the jump contain both lags. Which of
    // them first reports the new lag depends on the correlation, so the index is searched for and
    // not assumed.
    while (moved < results.size() &&
           results[moved].stationarity != PairedSourceSyncStationarity::moving) {
        ++moved;
    }
    // The checks go on to two windows after the move, so those must exist before they are indexed.
    ASSERT_LT(moved + 2, results.size());
    EXPECT_EQ(results[moved - 1].lagBucketMs, 100);
    EXPECT_EQ(results[moved - 1].phase, Phase::locked);
    EXPECT_EQ(results[moved].lagBucketMs, 160);
    // A move drops the lock and restarts the count, with the moving window itself as the first
    // reliable one. Two more at the new lag are therefore enough to lock again, at moved + 2.
    EXPECT_EQ(results[moved].phase, Phase::searching);
    EXPECT_EQ(results[moved].consecutiveReliableWindows, 1);
    // 60 ms in 1000 ms of writer time: 60000 parts per million.
    EXPECT_EQ(results[moved].drift, PairedSourceSyncDrift::high);
    EXPECT_EQ(results[moved + 1].phase, Phase::searching);
    EXPECT_EQ(results[moved + 1].consecutiveReliableWindows, 2);
    EXPECT_EQ(results[moved + 2].phase, Phase::locked);
    EXPECT_EQ(results[moved + 2].lagBucketMs, 160);
}

// A change of the lag by 40 ms is still stationary, by 44 ms (the next lag the 4 ms blocks can
// show) it is a move.
TEST(PairedSourceLagAnalysisTest, TheStationarityToleranceIsFortyMilliseconds) {
    struct Case {
        std::int64_t delayAfterJumpFrames;
        bool moves;
    };
    // 2240 frames are 140 ms and 2304 are 144 ms, against 100 ms before the jump.
    for (const Case c : {Case{2240, false}, Case{2304, true}}) {
        SCOPED_TRACE(c.delayAfterJumpFrames);
        const auto joined =
            testing::makePairedSignals({.frames = 10 * 16000,
                                        .delayFrames = 1600,
                                        .jumpAtFrame = 5 * 16000,
                                        .delayAfterJumpFrames = c.delayAfterJumpFrames});
        Analysis analysis;
        const auto results = feed(analysis, joined);
        const auto moved = std::count_if(results.begin(), results.end(), [](const Snapshot& r) {
            return r.stationarity == PairedSourceSyncStationarity::moving;
        });
        // A move is seen in one window only, because the next one is compared with the new lag and
        // is stable again.
        EXPECT_EQ(moved, c.moves ? 1 : 0);
        // Both lags end in the bucket 140, as 144 rounds down. The bucket changes by 40 ms in
        // either case, so the tolerance must be applied to the unrounded lag.
        EXPECT_EQ(results.back().lagBucketMs, 140);
        EXPECT_EQ(results.back().phase, Phase::locked);
    }
}

// The drift of a lag that changed by one 4 ms block between two reliable windows, the windows
// between them rejected for a hole in the microphone's chunks: 4 ms in 4 s is 1000 parts per
// million, no longer stable; in 5 s it is 800, stable.
TEST(PairedSourceLagAnalysisTest, TheStableDriftLimitIsAThousandPartsPerMillion) {
    struct Case {
        std::int64_t gapEndFrame;  // the hole starts at 1 s; the lag changes when it ends
        std::int64_t nextReliableEndMs;
        PairedSourceSyncDrift drift;
    };
    // With the hole ending at 36000 frames (2.25 s), the window from 2 s to 5 s lacks 4000 of
    // 48000 frames, about 8 percent, and is accepted. With the end at 48000 (3 s) that window
    // lacks a third, so the first reliable one runs from 3 s to 6 s. Measured from the window
    // ending at 1 s, the distances are 4 s and 5 s.
    const Case cases[] = {
        {36000, 5000, PairedSourceSyncDrift::moderate},
        {48000, 6000, PairedSourceSyncDrift::stable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nextReliableEndMs);
        const auto signals = testing::makePairedSignals({.frames = 8 * 16000,
                                                         .delayFrames = 1600,
                                                         .jumpAtFrame = c.gapEndFrame,
                                                         .delayAfterJumpFrames = 1664});
        Analysis analysis;
        const auto results = feedWithMicrophoneGap(analysis, signals, 16000, c.gapEndFrame);
        std::vector<std::int64_t> reliableEnds;
        const Snapshot* next = nullptr;
        for (const auto& r : results) {
            // A window counts as reliable here when it has a range and no rejection reason. The
            // first one past 1000 ms is the one whose drift is measured across the hole.
            if (r.lastRejectionReason || !r.lastRealEvidenceRange) continue;
            reliableEnds.push_back(r.lastRealEvidenceRange->endMs);
            if (!next && r.lastRealEvidenceRange->endMs > 1000) next = &r;
        }
        ASSERT_FALSE(reliableEnds.empty());
        EXPECT_EQ(reliableEnds.front(), 1000);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->lastRealEvidenceRange->endMs, c.nextReliableEndMs);
        // A change of 4 ms is far within the 40 ms tolerance, so the lag counts as stationary in
        // both cases. Drift is judged separately, by the change divided by the time, and exactly
        // 1000 parts per million is already moderate.
        EXPECT_EQ(next->stationarity, PairedSourceSyncStationarity::stable);
        EXPECT_EQ(next->drift, c.drift);
    }
}

TEST(PairedSourceLagAnalysisTest, DriftingLagIsReportedAsDrifting) {
    // The microphone's delay grows by 6 ms every second (96 frames): 6000 parts per million.
    const auto drifting = testing::makePairedSignals(
        {.frames = 20 * 16000, .delayFrames = 1600, .delayGrowthPerSecond = 96});
    const auto steady = delayedNoise(20);

    // The classes are counted, not compared window by window. The lag is seen in steps of 4 ms
    // while it grows by 6 ms a second, so neighbouring windows can differ by 4 or 8 ms and fall
    // into different classes.
    const auto countDrift = [](const std::vector<Snapshot>& results) {
        std::map<PairedSourceSyncDrift, int> counts;
        for (const auto& r : results) ++counts[r.drift];
        return counts;
    };

    Analysis steadyAnalysis;
    // Not const, because operator[] on the map adds a class that never occurred with a count of 0,
    // which the checks below rely on.
    auto steadyCounts = countDrift(feed(steadyAnalysis, steady));
    EXPECT_EQ(steadyCounts[PairedSourceSyncDrift::moderate], 0);
    EXPECT_EQ(steadyCounts[PairedSourceSyncDrift::high], 0);
    // 20 s give about 20 analyses. The first chunk is rejected and the first reliable window has
    // nothing to compare with, which leaves about 18 that can be stable.
    EXPECT_GE(steadyCounts[PairedSourceSyncDrift::stable], 17);

    Analysis driftingAnalysis;
    const auto results = feed(driftingAnalysis, drifting);
    auto counts = countDrift(results);
    const int driftingWindows =
        counts[PairedSourceSyncDrift::moderate] + counts[PairedSourceSyncDrift::high];
    EXPECT_GT(driftingWindows, counts[PairedSourceSyncDrift::stable]);
    EXPECT_GT(counts[PairedSourceSyncDrift::high], 0);
    // The lag follows the drift: about 100 + 6 ms per second at the middle of the last window.
    ASSERT_TRUE(results.back().lagBucketMs.has_value());
    // The last window runs from about 16 s to 19 s. At its middle, 17.5 s, the delay is 100 + 6 *
    // 17.5 = 205 ms, and the bounds leave roughly 25 ms on either side.
    EXPECT_GE(*results.back().lagBucketMs, 180);
    EXPECT_LE(*results.back().lagBucketMs, 230);
}

TEST(PairedSourceLagAnalysisTest, RejectionsAfterReliableWindowsHoldTheLag) {
    auto shape = testing::PairedSignalShape{.frames = 12 * 16000, .delayFrames = 1600};
    auto signals = testing::makePairedSignals(shape);
    // Digital silence in the system audio from 5 s to 10 s: the windows [5 s, 8 s], [6 s, 9 s]
    // and [7 s, 10 s] are silent throughout; the one before and the one after are not.
    std::fill(signals.system.begin() + 5 * 16000, signals.system.begin() + 10 * 16000, 0.0f);
    Analysis analysis;
    const auto results = feed(analysis, signals);

    std::vector<Phase> phases;
    std::vector<std::optional<Reason>> reasons;
    for (const auto& r : results) {
        phases.push_back(r.phase);
        reasons.push_back(r.lastRejectionReason);
    }
    // The search begins at index 1, past the first chunk, so the index found always belongs to a
    // later window. The assertion below also covers the case where nothing is found, as the index
    // then equals the size.
    const auto firstRejected =
        std::find(reasons.begin() + 1, reasons.end(), Reason::referenceInactive) - reasons.begin();
    ASSERT_LT(static_cast<std::size_t>(firstRejected) + 3, results.size());
    // The first two rejections after a lock hold the last known lag of 100 ms, and the third gives
    // it up as unreliable. The range is empty meanwhile, so the held lag cannot be taken for one
    // measured in this window.
    EXPECT_EQ(results[firstRejected].phase, Phase::holdover);
    EXPECT_EQ(results[firstRejected].lagBucketMs, 100);
    EXPECT_EQ(results[firstRejected].stationarity, PairedSourceSyncStationarity::unknown);
    EXPECT_EQ(results[firstRejected].lastRealEvidenceRange, std::nullopt);
    EXPECT_EQ(results[firstRejected + 1].phase, Phase::holdover);
    EXPECT_EQ(results[firstRejected + 2].phase, Phase::unreliable);
    // One reliable window ends the run of rejections, whatever its length.
    std::size_t recovered = static_cast<std::size_t>(firstRejected) + 2;
    while (recovered < results.size() && results[recovered].lastRejectionReason) ++recovered;
    ASSERT_LT(recovered, results.size());
    EXPECT_EQ(results[recovered].consecutiveRejectedWindows, 0);
    EXPECT_EQ(results[recovered].consecutiveReliableWindows, 1);
    EXPECT_EQ(results[recovered].phase, Phase::searching);
    // The earlier lag is remembered through the rejections, so the new window can be compared with
    // it and is stable at once. The lock is not remembered in that way: the run of reliable
    // windows begins again at 1.
    EXPECT_EQ(results[recovered].stationarity, PairedSourceSyncStationarity::stable);
}

TEST(PairedSourceLagAnalysisTest, OtherRouteGenerationsAreIgnoredAndRetentionIsBounded) {
    Analysis analysis(2);
    // A chunk of another generation is dropped before it is stored or analysed. The window count
    // of 1 in the first result below confirms that it left no trace.
    EXPECT_EQ(analysis.consume(RecorderSourceKind::system, 1, 0, std::vector<float>(160, 0.1f)),
              std::nullopt);
    EXPECT_EQ(analysis.retainedSampleCount(), 0);

    const auto results = feed(analysis, delayedNoise(12), 0, 2);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.front().routeGeneration, 2);
    EXPECT_EQ(results.front().windowsEvaluated, 1);
    // 8 s of each source are kept (10 ms chunks end exactly on the cutoff).
    EXPECT_EQ(analysis.retainedSampleCount(), 2 * 8 * 16000);
    // A result carries the count from the moment of its analysis, which may come before the last
    // chunks are fed, so it is only bounded here and not compared exactly.
    EXPECT_GT(results.back().retainedSampleCount, 0);
    EXPECT_LE(results.back().retainedSampleCount, 2 * 8 * 16000);
}

TEST(PairedSourceLagAnalysisTest, TrimDropsChunksEndingAtOrBeforeTheCutoff) {
    Analysis analysis;
    analysis.consume(RecorderSourceKind::microphone, 1, 0, std::vector<float>(100, 0.1f));
    analysis.consume(RecorderSourceKind::system, 1, 50, std::vector<float>(100, 0.1f));
    // The argument is the newest frame, and 8 s, or 128000 frames, before it lies the cutoff.
    // Chunks are dropped whole or not at all: the system chunk covers 50 to 150, and with the
    // cutoff at 100 it still counts all its 100 samples.
    analysis.trim(128100);  // cutoff 100: the microphone chunk [0, 100) goes
    EXPECT_EQ(analysis.retainedSampleCount(), 100);
    analysis.trim(128149);  // cutoff 149: the system chunk ends at 150 and stays
    EXPECT_EQ(analysis.retainedSampleCount(), 100);
    // The cutoff is now 150, equal to the end of the system chunk. The end is exclusive, so no
    // frame of it lies past the cutoff and the chunk goes.
    analysis.trim(128150);
    EXPECT_EQ(analysis.retainedSampleCount(), 0);
}

}  // namespace
}  // namespace zelvar::audio
