/*
 * Pins down the race between an asynchronous task and its time-out on virtual time, so the order
 * of events is exact. A test builds a Harness, schedules completions on its work queue, starts the
 * bounded wait and fast-forwards the dispatcher, then reads the harness's log, counters and result
 * times. When the time-out falls due, the wait asks a claim callback for permission and asks again
 * 25 ms later if refused, so a late value or a running file commit can still decide the outcome.
 * The last two tests exercise AsyncTask by itself: delivery, cancellation and single completion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelvarAudioSupport/BoundedAsyncOperation.h"
#include "ZelvarAudioSupport/FinalizationCommitFence.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::audio {
namespace {

using namespace std::chrono_literals;
using Result = BoundedAsyncOperationResult<int>;

// One bounded wait on virtual time, with a log of what happened in which order.
struct Harness {
    // Has to stay the first member: the queues and `start` are initialised from it, and C++
    // initialises members in declaration order.
    platform::VirtualDispatcher dispatcher;
    std::shared_ptr<platform::DispatchQueue> utility = dispatcher.makeConcurrentQueue("utility");
    std::shared_ptr<platform::DispatchQueue> work = dispatcher.makeSerialQueue("work");
    AsyncTask<int> task;
    AsyncTask<int>::Completer completer;
    std::vector<std::string> log;
    std::vector<Result> results;
    std::vector<platform::AwakeTime> resultTimes;
    int claims = 0;
    int timeouts = 0;
    platform::AwakeTime start = dispatcher.now();

    // make() returns the task and its completer as one pair, so it is called once here and the
    // private constructor splits the result. Two separate calls would leave a completer that
    // belongs to a different task.
    Harness() : Harness(AsyncTask<int>::make()) {}

    void run(std::int64_t timeoutMs, std::function<bool()> claim) {
        // The callbacks capture `this`, so the harness must outlive every advance of its
        // dispatcher that can still run them.
        auto result = BoundedAsyncOperation::run(
            task, timeoutMs,
            [this, claim] {
                ++claims;
                log.push_back("claim");
                return claim();
            },
            [this] {
                ++timeouts;
                // Records the cancellation state at this very moment, which lets a test prove that
                // the task was cancelled before onTimeout ran and not after it.
                log.push_back(task.isCancelled() ? "onTimeout(cancelled)" : "onTimeout");
            },
            *utility);
        // Appends instead of overwriting, so a second settlement would show up as a second entry
        // in `results`.
        result.whenCompleted([this](const Result& r) {
            log.push_back(r.isTimedOut() ? "timedOut" : "completed");
            results.push_back(r);
            resultTimes.push_back(dispatcher.now());
        });
    }

    // Completes the task `after` from the start, on the work queue.
    void completeAt(std::chrono::milliseconds after, int value) {
        // Uses an absolute time counted from `start`, so it makes no difference whether a test
        // calls this before or after run().
        work->asyncAt(start + after, [this, value] { completer.complete(value); });
    }

    // at(0) throws if nothing has settled yet, which is why most tests first assert that there is
    // exactly one result.
    std::chrono::milliseconds settledAfter() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(resultTimes.at(0) - start);
    }

private:
    explicit Harness(std::pair<AsyncTask<int>, AsyncTask<int>::Completer> made)
        : task(made.first), completer(made.second) {}
};

TEST(BoundedAsyncOperationTest, TaskFinishingFirstCompletesWithoutAskingForOwnership) {
    Harness h;
    h.completeAt(10ms, 17);
    h.run(1000, [] { return true; });
    // Goes far beyond the 1000 ms limit: zero claims afterwards mean that the settled wait no
    // longer reacts to its time-out, and zero pending tasks mean that no timer is left behind.
    h.dispatcher.fastForwardBy(5s);
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0], Result::completed(17));
    EXPECT_EQ(h.settledAfter(), 10ms);
    EXPECT_EQ(h.claims, 0);
    EXPECT_EQ(h.timeouts, 0);
    EXPECT_FALSE(h.task.isCancelled());
    EXPECT_EQ(h.dispatcher.pendingTaskCount(), 0u);
}

TEST(BoundedAsyncOperationTest, AlreadyCompletedTaskSettlesAtOnce) {
    Harness h;
    h.completer.complete(3);
    h.run(1000, [] { return true; });
    // Checked before the dispatcher moves at all, so the result must have been delivered inside
    // run().
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0], Result::completed(3));
    h.dispatcher.fastForwardBy(2s);
    EXPECT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.claims, 0);
}

TEST(BoundedAsyncOperationTest, TimeoutCancelsAndRunsOnTimeoutBeforeResuming) {
    struct Case {
        const char* name;
        int refusals;
        std::chrono::milliseconds expectedAfter;
    };
    const Case cases[] = {
        {"granted at once", 0, 1000ms},
        {"refused three times", 3, 1075ms},
    };
    for (const auto& c : cases) {
        Harness h;
        int refusalsLeft = c.refusals;
        // The post-decrement refuses while the old value is above zero. With three refusals it
        // sees 3, 2 and 1 at 1000, 1025 and 1050 ms, then 0 at 1075 ms and grants, which gives
        // four claims and the expected 1075 ms.
        h.run(1000, [&] { return refusalsLeft-- <= 0; });
        // One millisecond before the limit nothing may have settled yet.
        h.dispatcher.fastForwardBy(999ms);
        EXPECT_TRUE(h.results.empty()) << c.name;
        h.dispatcher.fastForwardBy(10s);
        ASSERT_EQ(h.results.size(), 1u) << c.name;
        EXPECT_EQ(h.results[0], Result::timedOut()) << c.name;
        EXPECT_EQ(h.settledAfter(), c.expectedAfter) << c.name;
        EXPECT_EQ(h.claims, c.refusals + 1) << c.name;
        EXPECT_EQ(h.timeouts, 1) << c.name;
        EXPECT_TRUE(h.task.isCancelled()) << c.name;
        EXPECT_EQ(h.log.back(), "timedOut") << c.name;
        // The last two log entries fix the order: cancel the task, run onTimeout, then deliver the
        // result.
        EXPECT_EQ(h.log[h.log.size() - 2], "onTimeout(cancelled)") << c.name;
    }
}

TEST(BoundedAsyncOperationTest, CompletionWhileOwnershipIsRefusedWins) {
    Harness h;
    h.completeAt(1060ms, 9);
    // Ownership is never granted here, so completion is the one way for this wait to end. The
    // value at 1060 ms arrives before the fourth claim, which would have been due at 1075 ms.
    h.run(1000, [] { return false; });
    h.dispatcher.fastForwardBy(10s);
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0], Result::completed(9));
    EXPECT_EQ(h.settledAfter(), 1060ms);
    EXPECT_EQ(h.claims, 3);  // at 1000, 1025 and 1050 ms
    EXPECT_EQ(h.timeouts, 0);
    EXPECT_FALSE(h.task.isCancelled());
}

TEST(BoundedAsyncOperationTest, ValueArrivingAfterTheClaimedTimeoutIsDropped) {
    Harness h;
    h.run(1000, [] { return true; });
    h.completeAt(1500ms, 4);
    h.dispatcher.fastForwardBy(10s);
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0], Result::timedOut());
    EXPECT_EQ(h.timeouts, 1);
    // Cancelling is a request and does not block the completer: the value at 1500 ms still
    // completes the task, yet the single result stays the time-out.
    EXPECT_TRUE(h.task.isCompleted());
}

TEST(BoundedAsyncOperationTest, CompletionWinningAfterOwnershipWasGrantedStillCompletes) {
    // The task completes between the pending check and the claim: ownership was granted (and
    // its side effect happened) but the value is delivered and the time-out does nothing.
    Harness h;
    h.run(1000, [&] {
        h.completer.complete(11);
        return true;
    });
    h.dispatcher.fastForwardBy(10s);
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0], Result::completed(11));
    EXPECT_EQ(h.claims, 1);
    EXPECT_EQ(h.timeouts, 0);
    EXPECT_FALSE(h.task.isCancelled());
}

TEST(BoundedAsyncOperationTest, CommitFenceHoldsTheTimeoutUntilTheSwapHasEnded) {
    // The mixdown starts swapping files just before the time-out and finishes 90 ms later; the
    // work itself never returns. The time-out waits for the swap, then takes effect, and the
    // published file is still reported.
    struct Case {
        const char* name;
        bool swapSucceeds;
    };
    for (const auto& c : {Case{"swap succeeds", true}, Case{"swap fails", false}}) {
        Harness h;
        FinalizationCommitFence fence;
        bool beganCommit = false;
        // The commit runs from 990 to 1080 ms, so the four claims up to 1075 ms are refused and
        // the fifth, at 1100 ms, is granted. The fence lets go once the commit has finished,
        // whether the swap succeeded or failed.
        h.work->asyncAt(h.start + 990ms, [&] { beganCommit = fence.beginCommit(); });
        h.work->asyncAt(h.start + 1080ms, [&] { fence.finishCommit(c.swapSucceeds); });
        h.run(1000, [&] { return fence.cancelBeforeCommit(); });
        h.dispatcher.fastForwardBy(10s);
        EXPECT_TRUE(beganCommit) << c.name;
        ASSERT_EQ(h.results.size(), 1u) << c.name;
        EXPECT_EQ(h.results[0], Result::timedOut()) << c.name;
        EXPECT_EQ(h.settledAfter(), 1100ms) << c.name;
        EXPECT_EQ(h.claims, 5) << c.name;  // refused at 1000, 1025, 1050 and 1075 ms
        EXPECT_EQ(fence.hasPublishedCanonical(), c.swapSucceeds) << c.name;
    }

    // A time-out before the publication cancels it.
    Harness h;
    FinalizationCommitFence fence;
    // Starts as true so that the later check for false also proves that the callback at 1200 ms
    // ran and that beginCommit() refused.
    bool beganCommit = true;
    h.work->asyncAt(h.start + 1200ms, [&] { beganCommit = fence.beginCommit(); });
    h.run(1000, [&] { return fence.cancelBeforeCommit(); });
    h.dispatcher.fastForwardBy(10s);
    EXPECT_FALSE(beganCommit);
    EXPECT_EQ(h.settledAfter(), 1000ms);
    EXPECT_FALSE(fence.hasPublishedCanonical());
}

TEST(BoundedAsyncOperationDeathTest, NonPositiveTimeoutStopsTheProcess) {
    // EXPECT_DEATH runs the block in a child process and matches its error output against
    // "positive". Zero is the boundary value that must already be rejected.
    EXPECT_DEATH(
        {
            Harness h;
            h.run(0, [] { return true; });
        },
        "positive");
}

TEST(AsyncTaskTest, DeliversTheValueToEveryAwaiterOnce) {
    platform::VirtualDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("work");
    auto task = AsyncTask<std::string>::start(*queue, [](const AsyncCancellation& c) {
        return c.isCancelled() ? std::string("cancelled") : std::string("done");
    });
    std::vector<std::string> seen;
    task.whenCompleted([&](const std::string& v) { seen.push_back("a:" + v); });
    // start() only queues the work on the virtual queue; nothing runs until the dispatcher does.
    EXPECT_FALSE(task.isCompleted());
    dispatcher.runUntilIdle();
    // Registered after completion, so the callback has to run at once: the dispatcher is not
    // advanced again before `seen` is compared.
    task.whenCompleted([&](const std::string& v) { seen.push_back("b:" + v); });
    EXPECT_EQ(seen, (std::vector<std::string>{"a:done", "b:done"}));
    EXPECT_EQ(task.valueIfCompleted(), "done");

    auto cancelled = AsyncTask<std::string>::start(
        *queue, [](const AsyncCancellation& c) { return c.isCancelled() ? "cancelled" : "done"; });
    // Cancelled before the queue has run. The body is still executed and sees the flag, so the
    // value "cancelled" comes from the work itself.
    cancelled.cancel();
    dispatcher.runUntilIdle();
    EXPECT_EQ(cancelled.valueIfCompleted(), "cancelled");
}

TEST(AsyncTaskDeathTest, CompletingTwiceStopsTheProcess) {
    auto [task, completer] = AsyncTask<int>::make();
    completer.complete(1);
    // The first completion happens in the test process; the second is made in the child process
    // and is the one that must stop it.
    EXPECT_DEATH(completer.complete(2), "completed twice");
}

}  // namespace
}  // namespace zelvar::audio
