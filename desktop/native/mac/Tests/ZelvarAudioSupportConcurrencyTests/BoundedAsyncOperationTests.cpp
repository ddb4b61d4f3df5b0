// Completion racing the time-out on real threads: the caller is resumed exactly once, and a
// time-out result always comes after the task's cancellation and `onTimeout`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ZelvarAudioSupport/BoundedAsyncOperation.h"
#include "ZelvarAudioSupport/FinalizationCommitFence.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::audio {
namespace {

using namespace std::chrono_literals;
using Result = BoundedAsyncOperationResult<int>;

// What the completion callback saw at the instant of delivery. The test thread judges this copy,
// because the live counters could still move between the resume and the checks.
struct RoundOutcome {
    Result result = Result::timedOut();
    int deliveries = 0;
    int timeouts = 0;
    bool cancelledBeforeResume = false;
    bool timeoutRanBeforeResume = false;
    bool cancelled = false;
};

TEST(BoundedAsyncOperationConcurrencyTest, SettlesExactlyOnceWhenCompletionRacesTheTimeout) {
    auto& dispatcher = platform::RealDispatcher::process();
    // Four workers let the time-out side run on real threads alongside the producer, so the two
    // can meet inside the operation.
    auto utility = dispatcher.makeConcurrentQueue("bounded-utility", 4);
    int completedCount = 0;
    int timedOutCount = 0;
    for (int round = 0; round < 300; ++round) {
        auto [task, completer] = AsyncTask<int>::make();
        std::atomic<int> deliveries{0};
        std::atomic<int> timeouts{0};
        std::promise<RoundOutcome> settled;
        auto settledFuture = settled.get_future();

        auto result = BoundedAsyncOperation::run(
            task, 1, [] { return true; }, [&] { timeouts.fetch_add(1); }, *utility);
        // The callback holds its own copy of the task handle, while the counters and the promise
        // are captured by reference and belong to this round.
        result.whenCompleted([&, task = task](const Result& r) {
            RoundOutcome o;
            o.result = r;
            // fetch_add returns the count before the addition, so the first delivery records 1 and
            // a second would record 2.
            o.deliveries = deliveries.fetch_add(1) + 1;
            o.timeouts = timeouts.load();
            o.cancelledBeforeResume = task.isCancelled();
            o.timeoutRanBeforeResume = o.timeouts == 1;
            // Only the first delivery may fulfil the promise, since a second set_value would
            // throw. A duplicate is left to show in the deliveries counter.
            if (o.deliveries == 1) settled.set_value(o);
        });
        // The task completes around the time-out, from another thread.
        std::thread producer([&, completer = completer, round] {
            // Rounds 0 to 6 sleep 700, 800 and so on up to 1300 microseconds, then the cycle
            // repeats, so completion is spread over a range of moments instead of hitting one.
            std::this_thread::sleep_for(std::chrono::microseconds(700 + (round % 7) * 100));
            completer.complete(round);
        });
        ASSERT_EQ(settledFuture.wait_for(20s), std::future_status::ready);
        producer.join();
        // Give a late second delivery (which must not exist) a moment to show up.
        std::this_thread::sleep_for(2ms);
        const auto o = settledFuture.get();
        EXPECT_EQ(deliveries.load(), 1) << round;
        // Either side may win a round, so both results are legal and each has its own rules to
        // check.
        if (o.result.isTimedOut()) {
            ++timedOutCount;
            EXPECT_TRUE(o.cancelledBeforeResume) << round;
            EXPECT_TRUE(o.timeoutRanBeforeResume) << round;
        } else {
            ++completedCount;
            EXPECT_EQ(o.result, Result::completed(round));
            // Reads the live counter, not the copy in the outcome, so an onTimeout that ran after
            // a completed resume would be caught too.
            EXPECT_EQ(timeouts.load(), 0) << round;
        }
    }
    // Only the sum is fixed; the split between the two results depends on thread scheduling.
    EXPECT_EQ(completedCount + timedOutCount, 300);
}

TEST(BoundedAsyncOperationConcurrencyTest, FenceRefusalRacingThePublication) {
    auto& dispatcher = platform::RealDispatcher::process();
    auto utility = dispatcher.makeConcurrentQueue("bounded-utility", 4);
    auto mixdown = dispatcher.makeSerialQueue("mixdown");
    for (int round = 0; round < 100; ++round) {
        FinalizationCommitFence fence;
        std::atomic<bool> swapping{false};
        std::atomic<bool> timeoutDuringSwap{false};
        std::atomic<int> resumes{0};
        std::promise<Result> settled;
        auto settledFuture = settled.get_future();

        // The finalization: publishes with the fence, then returns 1 (published) or 0.
        auto task = AsyncTask<int>::start(*mixdown, [&, round](const AsyncCancellation&) {
            // Start delays of 0, 400, 800, 1200 and 1600 microseconds move the commit relative to
            // the time-out from round to round.
            std::this_thread::sleep_for(std::chrono::microseconds((round % 5) * 400));
            // A refusal means the time-out claimed the fence first, so nothing is published and
            // the task returns 0.
            if (!fence.beginCommit()) return 0;
            swapping.store(true);
            // Holding the swap open gives the time-out room to come due in the middle of it.
            std::this_thread::sleep_for(3ms);
            swapping.store(false);
            fence.finishCommit(true);
            return 1;
        });
        // The fence decides whether the time-out may take effect: cancelBeforeCommit refuses
        // during a swap, and the operation then has to go on waiting for the task.
        auto result = BoundedAsyncOperation::run(
            task, 1, [&] { return fence.cancelBeforeCommit(); },
            [&] {
                if (swapping.load()) timeoutDuringSwap.store(true);
            },
            *utility);
        result.whenCompleted([&](const Result& r) {
            if (resumes.fetch_add(1) == 0) settled.set_value(r);
        });
        ASSERT_EQ(settledFuture.wait_for(20s), std::future_status::ready);
        const auto r = settledFuture.get();
        // Wait for the mixdown to finish before the fence goes away.
        ASSERT_TRUE(mixdown->sync([] { return true; }));
        EXPECT_EQ(resumes.load(), 1) << round;
        EXPECT_FALSE(timeoutDuringSwap.load()) << round;
        if (!r.isTimedOut()) {
            // A value of 1 must match a published fence and 0 an unpublished one. A timed-out
            // result has no value to compare.
            EXPECT_EQ(r.value(), fence.hasPublishedCanonical() ? 1 : 0) << round;
        }
    }
}

}  // namespace
}  // namespace zelvar::audio
