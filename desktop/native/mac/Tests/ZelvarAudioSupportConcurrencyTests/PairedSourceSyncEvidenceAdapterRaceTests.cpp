// The paired-source sync evidence adapter on real threads: its analysis queue working while
// feeders reserve, submit and cancel, a status writer reads snapshots, and the route is reset
// or the adapter stopped underneath them. Every wait here waits for an event: a flush of the
// adapter's queue, a snapshot that shows the awaited state, or a thread's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "../ZelvarAudioSupportTests/PairedSourceSignalFixtures.h"
#include "ZelvarAudioSupport/PairedSourceSyncEvidenceAdapter.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::audio {
namespace {

using Adapter = PairedSourceSyncEvidenceAdapter;
using Phase = PairedSourceSyncPhase;
using Snapshot = PairedSourceSyncEvidenceSnapshot;
using Source = RecorderSourceKind;

// Waits until every piece of work queued on the adapter's queue so far has run.
void flush(Adapter& adapter) {
    adapter.queueForTesting().sync([] {});
}

// Yields until `condition` holds; false after a generous limit (a hang, not a timing).
template <class Condition>
bool eventually(Condition condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// Snapshot invariants that hold at every moment.
void expectConsistent(const Snapshot& s) {
    EXPECT_GE(s.pendingFrames, 0);
    EXPECT_LE(s.pendingFrames, Adapter::maximumPendingFrames);
    EXPECT_LE(s.maximumObservedPendingFrames, Adapter::maximumPendingFrames);
    EXPECT_LE(s.retainedSampleCount, 2 * 8 * 16000);
    EXPECT_GE(s.windowsEvaluated, s.rejectedWindows);
}

TEST(PairedSourceSyncEvidenceAdapterRaceTest, DelayedNoiseLocksOnTheAnalysisQueue) {
    platform::RealDispatcher dispatcher;
    Adapter adapter(dispatcher, Adapter::recorderQueueLabel);
    auto stateQueue = dispatcher.makeSerialQueue("zelvarapp.recorder");
    const auto signals = testing::makePairedSignals({.frames = 8 * 16000, .delayFrames = 1600});

    // A status writer reads snapshots for as long as audio flows.
    std::atomic<bool> feeding{true};
    std::thread statusWriter([&] {
        std::int64_t lastWindows = 0;
        while (feeding.load()) {
            const auto s = adapter.snapshot();
            expectConsistent(s);
            EXPECT_GE(s.windowsEvaluated, lastWindows);
            lastWindows = s.windowsEvaluated;
        }
    });

    // The engine offers each accepted buffer from its state queue; the test lets the analysis
    // queue catch up every 100 ms of audio so that no chunk meets a full slot table.
    std::int64_t refused = 0;
    testing::feedInChunks(
        signals, 160, [&](bool isSystem, std::int64_t start, std::vector<float> samples) {
            stateQueue->sync([&] {
                const auto r = adapter.reserve(isSystem ? Source::system : Source::microphone, 1);
                if (!r) {
                    ++refused;
                    return;
                }
                adapter.submit(*r, start, std::move(samples));
            });
            if (!isSystem && (start + 160) % 1600 == 0) flush(adapter);
        });
    flush(adapter);
    feeding.store(false);
    statusWriter.join();

    EXPECT_EQ(refused, 0);
    const auto s = adapter.snapshot();
    EXPECT_EQ(s.phase, Phase::locked);
    EXPECT_EQ(s.lagBucketMs, 100);
    EXPECT_EQ(s.confidence, PairedSourceSyncConfidence::high);
    EXPECT_EQ(s.lockedWindows, 5);
    EXPECT_EQ(s.pendingFrames, 0);
    EXPECT_EQ(s.droppedFrames, 0);
}

TEST(PairedSourceSyncEvidenceAdapterRaceTest, ReservationsAreExactAcrossThreads) {
    platform::RealDispatcher dispatcher;
    Adapter adapter(dispatcher, Adapter::recorderQueueLabel);
    constexpr int kThreads = 6;
    constexpr int kRounds = 1500;
    std::latch start(kThreads + 1);
    std::atomic<std::int64_t> routeGeneration{1};
    std::atomic<std::int64_t> granted{0};
    std::atomic<std::int64_t> refused{0};
    std::vector<std::vector<PairedSourceSyncReservation>> seen(kThreads);

    std::vector<std::thread> feeders;
    for (int t = 0; t < kThreads; ++t) {
        feeders.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                const auto source = (i + t) % 2 ? Source::system : Source::microphone;
                const auto r = adapter.reserve(source, routeGeneration.load());
                if (!r) {
                    refused.fetch_add(1);
                    continue;
                }
                granted.fetch_add(1);
                seen[t].push_back(*r);
                switch (i % 3) {
                    case 0:
                        adapter.submit(*r, i * 160, std::vector<float>(160, 0.01f * t));
                        break;
                    case 1:
                        adapter.cancel(*r);
                        break;
                    default:
                        adapter.cancel(*r);
                        adapter.cancel(*r);  // a second release changes nothing
                        break;
                }
            }
        });
    }
    std::thread statusWriter([&] {
        start.arrive_and_wait();
        std::int64_t lastDropped = 0;
        std::int64_t lastMaximum = 0;
        while (granted.load() + refused.load() < kThreads * kRounds) {
            const auto s = adapter.snapshot();
            expectConsistent(s);
            EXPECT_GE(s.droppedFrames, lastDropped);
            EXPECT_GE(s.maximumObservedPendingFrames, lastMaximum);
            lastDropped = s.droppedFrames;
            lastMaximum = s.maximumObservedPendingFrames;
        }
    });
    // Two route changes while the feeders run.
    for (std::int64_t g = 2; g <= 3; ++g) {
        ASSERT_TRUE(eventually(
            [&] { return granted.load() + refused.load() >= (g - 1) * kThreads * kRounds / 3; }));
        routeGeneration.store(g);
        adapter.reset(g);
    }
    for (auto& f : feeders) f.join();
    statusWriter.join();
    flush(adapter);

    const auto s = adapter.snapshot();
    EXPECT_EQ(s.pendingFrames, 0);
    EXPECT_EQ(s.droppedFrames, refused.load());
    EXPECT_EQ(s.routeGeneration, 3);
    EXPECT_GE(s.maximumObservedPendingFrames, 1);
    EXPECT_LE(s.maximumObservedPendingFrames, Adapter::maximumPendingFrames);

    // Every granted reservation has its own sequence, and they run 1, 2, … without holes.
    std::set<std::uint64_t> sequences;
    for (const auto& list : seen) {
        for (const auto& r : list) {
            EXPECT_TRUE(sequences.insert(r.sequence).second) << r.sequence;
            EXPECT_GE(r.slot, 0);
            EXPECT_LT(r.slot, Adapter::maximumPendingFrames);
        }
    }
    EXPECT_EQ(static_cast<std::int64_t>(sequences.size()), granted.load());
    ASSERT_FALSE(sequences.empty());
    EXPECT_EQ(*sequences.begin(), 1u);
    EXPECT_EQ(*sequences.rbegin(), sequences.size());
}

TEST(PairedSourceSyncEvidenceAdapterRaceTest, ResultsOfAReplacedRouteAreNeverPublished) {
    platform::RealDispatcher dispatcher;
    Adapter adapter(dispatcher, Adapter::recorderQueueLabel);
    const auto signals = testing::makePairedSignals({.frames = 4 * 16000, .delayFrames = 1600});
    std::atomic<std::int64_t> routeGeneration{1};
    std::atomic<bool> done{false};

    // Feeds 100 ms chunks of both sources over and over, each generation from position 0.
    std::thread feeder([&] {
        std::int64_t generation = 0;
        std::int64_t position = 0;
        while (!done.load()) {
            const std::int64_t current = routeGeneration.load();
            if (current != generation) {
                generation = current;
                position = 0;
            }
            const std::int64_t offset = position % static_cast<std::int64_t>(signals.system.size());
            for (const auto source : {Source::system, Source::microphone}) {
                const auto& samples =
                    source == Source::system ? signals.system : signals.microphone;
                if (const auto r = adapter.reserve(source, generation)) {
                    adapter.submit(*r, position,
                                   std::vector<float>(samples.begin() + offset,
                                                      samples.begin() + offset + 1600));
                } else {
                    flush(adapter);  // the slots are full: wait for the queue to drain
                }
            }
            position += 1600;
        }
    });

    for (std::int64_t g = 2; g <= 12; ++g) {
        // Let some analyses of the current generation land, then replace the route.
        ASSERT_TRUE(eventually([&] { return adapter.snapshot().windowsEvaluated >= 2; }));
        routeGeneration.store(g);
        adapter.reset(g);
        // From the reset on, nothing of an earlier generation may show.
        for (int i = 0; i < 200; ++i) {
            const auto s = adapter.snapshot();
            ASSERT_GE(s.routeGeneration, g);
            expectConsistent(s);
        }
    }
    done.store(true);
    feeder.join();
    flush(adapter);
    EXPECT_EQ(adapter.snapshot().routeGeneration, 12);
    EXPECT_EQ(adapter.snapshot().pendingFrames, 0);
}

TEST(PairedSourceSyncEvidenceAdapterRaceTest, StopWinsOverQueuedAnalysis) {
    platform::RealDispatcher dispatcher;
    Adapter adapter(dispatcher, Adapter::recorderQueueLabel);
    const auto signals = testing::makePairedSignals({.frames = 30 * 16000, .delayFrames = 1600});
    std::atomic<bool> stopped{false};
    std::atomic<std::int64_t> grantedAfterStop{0};

    std::thread feeder([&] {
        for (std::int64_t position = 0;
             position + 1600 <= static_cast<std::int64_t>(signals.system.size());
             position += 1600) {
            for (const auto source : {Source::system, Source::microphone}) {
                const auto& samples =
                    source == Source::system ? signals.system : signals.microphone;
                const bool wasStopped = stopped.load();
                const auto r = adapter.reserve(source, 1);
                if (r && wasStopped) grantedAfterStop.fetch_add(1);
                if (r) {
                    adapter.submit(*r, position,
                                   std::vector<float>(samples.begin() + position,
                                                      samples.begin() + position + 1600));
                }
            }
        }
    });

    ASSERT_TRUE(eventually([&] { return adapter.snapshot().windowsEvaluated >= 3; }));
    adapter.stop();
    stopped.store(true);
    const auto atStop = adapter.snapshot();
    EXPECT_EQ(atStop.phase, Phase::stopped);
    EXPECT_EQ(atStop.lastRejectionReason, PairedSourceSyncRejectionReason::stopped);

    feeder.join();
    flush(adapter);
    const auto after = adapter.snapshot();
    EXPECT_EQ(grantedAfterStop.load(), 0);
    EXPECT_EQ(after.phase, Phase::stopped);
    EXPECT_EQ(after.windowsEvaluated, atStop.windowsEvaluated);
    EXPECT_EQ(after.pendingFrames, 0);
    EXPECT_GE(after.droppedFrames, atStop.droppedFrames);
}

}  // namespace
}  // namespace zelvar::audio
