// Real threads: admission bounds, growth for blocked work, cross-thread sync and shutdown.
// Waits have generous bounds; nothing here asserts how fast anything runs.
#include "zelvar/platform/real_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace zelvar::platform {
namespace {

using namespace std::chrono_literals;

// Limits how long a failing test can hang. A passing run does not wait this long.
constexpr auto kPatience = 30s;

// A latch with a bounded wait, so a broken implementation fails instead of hanging.
class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    void arrive() {
        std::lock_guard lock(mutex_);
        // Testing for zero or below keeps the latch open if more arrivals come than were counted.
        if (--count_ <= 0) {
            cv_.notify_all();
        }
    }
    // Returns false if the count is still above zero at the timeout. The predicate also covers
    // arrivals that came before the wait.
    bool waitFor(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
};

TEST(RealDispatcherTest, ConcurrentQueueAdmitsAtMostItsWidth) {
    RealDispatcher dispatcher;
    auto queue = dispatcher.makeConcurrentQueue("bounded", 3);
    DispatchGroup group(dispatcher);
    std::atomic<int> active{0};
    std::atomic<int> started{0};
    std::atomic<int> maxActive{0};
    Latch threeIn(3);
    Latch release(1);
    std::atomic<bool> releaseTimedOut{false};
    for (int i = 0; i < 7; ++i) {
        queue->async(group, [&] {
            const int now = active.fetch_add(1) + 1;
            int seen = maxActive.load();
            // Raises the recorded maximum to now. A failed exchange reloads seen, so the loop
            // stops once another job has stored a value at least as high.
            while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
            }
            // The first three jobs hold their places until released. The other four run straight
            // through, so one release lets everything finish.
            if (started.fetch_add(1) < 3) {
                threeIn.arrive();
                if (!release.waitFor(kPatience)) {
                    releaseTimedOut = true;
                }
            }
            active.fetch_sub(1);
        });
    }
    ASSERT_TRUE(threeIn.waitFor(kPatience)) << "the first three jobs must run together";
    // Had the bound been ignored, a fourth job would have started by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(started.load(), 3);
    release.arrive();
    // The jobs refer to locals of this test, so they have to finish before it returns.
    ASSERT_TRUE(group.waitFor(kPatience));
    EXPECT_EQ(started.load(), 7);
    EXPECT_EQ(maxActive.load(), 3);
    EXPECT_FALSE(releaseTimedOut);
}

TEST(RealDispatcherTest, BlockedWorkGetsMoreThreadsThanCores) {
    // Every job waits for all the others, so they can only finish if all run at once, which
    // takes more threads than a 2-core machine has.
    RealDispatcher dispatcher;
    constexpr int kJobs = 12;
    auto queue = dispatcher.makeConcurrentQueue("blocking", kJobs);
    DispatchGroup group(dispatcher);
    Latch allIn(kJobs);
    std::atomic<int> timedOut{0};
    for (int i = 0; i < kJobs; ++i) {
        queue->async(group, [&] {
            allIn.arrive();
            if (!allIn.waitFor(kPatience)) {
                timedOut.fetch_add(1);
            }
        });
    }
    // The extra five seconds let the jobs' own timeouts expire first, so timedOut can report how
    // many were stuck.
    ASSERT_TRUE(group.waitFor(kPatience + 5s));
    EXPECT_EQ(timedOut.load(), 0);
    // All twelve jobs sat blocked at the same moment, each holding a thread, so at least twelve
    // workers must have been made.
    EXPECT_GE(dispatcher.workerThreadCountForTesting(), kJobs);
}

TEST(RealDispatcherTest, BlockedSerialQueuesDoNotStarveEachOther) {
    RealDispatcher dispatcher;
    constexpr int kQueues = 6;
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    // Starts at zero, so the waiters block until the signaller runs.
    DispatchSemaphore go(dispatcher, 0);
    DispatchGroup group(dispatcher);
    for (int i = 0; i < kQueues; ++i) {
        queues.push_back(dispatcher.makeSerialQueue("waiter-" + std::to_string(i)));
        queues.back()->async(group, [&] { EXPECT_TRUE(go.waitFor(kPatience)); });
    }
    // The signaller's queue still gets a thread while every waiter holds one.
    auto signaller = dispatcher.makeSerialQueue("signaller");
    // The short delay gives the waiters time to occupy their threads first. One signal is then
    // sent per waiter, six in all.
    signaller->asyncAfter(10ms, [&] {
        for (int i = 0; i < kQueues; ++i) {
            go.signal();
        }
    });
    EXPECT_TRUE(group.waitFor(kPatience + 5s));
}

TEST(RealDispatcherTest, SyncFromManyThreadsSerialisesOnTheQueue) {
    RealDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("counter");
    // A plain int with no lock: the serial queue alone must keep the 8 * 200 = 1600 increments
    // apart. Even the final read goes through the queue.
    int counter = 0;  // only touched on `queue`
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                queue->sync([&] { ++counter; });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(queue->sync([&] { return counter; }), 1600);
}

TEST(RealDispatcherTest, FifoHoldsForPostsFromSeveralThreadsPerThread) {
    RealDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("fifo");
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    // Sized up front, so the posted jobs append to existing inner vectors and the outer one is not
    // reallocated.
    std::vector<std::vector<int>> seen(kThreads);  // only touched on `queue`
    DispatchGroup group(dispatcher);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable moves on while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                queue->async(group, [&, t, i] { seen[t].push_back(i); });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(group.waitFor(kPatience));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
        // Each thread posts its numbers in rising order, so sorted means its own order was kept.
        // How the threads interleave is left open.
        EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t;
    }
}

TEST(RealDispatcherTest, ShutdownRunsQueuedWorkDropsDelayedWorkAndRefusesNewWork) {
    // Declared outside the block so that the queue outlives its dispatcher and can be tried after
    // shutdown.
    std::shared_ptr<DispatchQueue> queue;
    std::atomic<int> ran{0};
    // The use count shows whether the delayed closure was destroyed: it holds a second reference
    // until it is dropped.
    auto delayedCapture = std::make_shared<int>(0);
    {
        RealDispatcher dispatcher;
        queue = dispatcher.makeSerialQueue("closing");
        // The sleep keeps this job running while the dispatcher is being destroyed, so the next
        // one is still waiting in the queue. Both must run before the destructor returns.
        queue->async([&] {
            std::this_thread::sleep_for(20ms);
            ran.fetch_add(1);
        });
        queue->async([&] { ran.fetch_add(1); });
        queue->asyncAfter(1h, [delayedCapture] {});
    }
    EXPECT_EQ(ran.load(), 2);
    // Back to one owner, so the one-hour job was discarded along with its capture and not just
    // left pending.
    EXPECT_EQ(delayedCapture.use_count(), 1);
    EXPECT_FALSE(queue->async([] {}));
    EXPECT_FALSE(queue->asyncAfter(1ms, [] {}));
}

TEST(RealDispatcherTest, MainLoopRunsOnTheCallingThreadWithPostsFromOtherThreads) {
    RealDispatcher dispatcher;
    std::vector<std::thread::id> ranOn;  // only touched on the main queue
    std::thread poster([&] {
        for (int i = 0; i < 10; ++i) {
            dispatcher.mainQueue().async([&] { ranOn.push_back(std::this_thread::get_id()); });
        }
        // Posted after the ten jobs and delayed, so they run before the loop is told to stop.
        // Without it runMain would not return.
        dispatcher.mainQueue().asyncAfter(5ms, [&] { dispatcher.stopMain(); });
    });
    // Blocks this thread and runs the main queue's jobs on it until stopMain is called.
    dispatcher.runMain();
    poster.join();
    ASSERT_EQ(ranOn.size(), 10u);
    EXPECT_TRUE(std::all_of(ranOn.begin(), ranOn.end(),
                            [](auto id) { return id == std::this_thread::get_id(); }));
}

TEST(RealDispatcherTest, TimedWaitsGiveUpAfterTheirDeadline) {
    RealDispatcher dispatcher;
    DispatchSemaphore semaphore(dispatcher, 0);
    const AwakeTime deadline = dispatcher.now() + 30ms;
    EXPECT_FALSE(semaphore.wait(deadline));
    // Giving up early would be wrong too, so the clock is checked after the wait.
    EXPECT_GE(dispatcher.now(), deadline);

    DispatchGroup group(dispatcher);
    group.enter();
    const AwakeTime groupDeadline = dispatcher.now() + 30ms;
    EXPECT_FALSE(group.wait(groupDeadline));
    EXPECT_GE(dispatcher.now(), groupDeadline);
    group.leave();
    // The deadline has already passed, yet the wait succeeds because the group is empty:
    // completion counts before the timeout does.
    EXPECT_TRUE(group.wait(groupDeadline));
}

TEST(RealDispatcherTest, ProcessDispatcherIsShared) {
    EXPECT_EQ(&RealDispatcher::process(), &RealDispatcher::process());
    auto queue = RealDispatcher::process().makeSerialQueue("process");
    EXPECT_EQ(queue->sync([] { return 3; }), 3);
}

class RealDispatcherDeathTest : public testing::Test {
protected:
    // Death tests fork, which is unreliable in a process with several threads. The threadsafe
    // style runs the test binary afresh for the child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RealDispatcherDeathTest, SyncOnOwnQueueAndWrongQueueAbort) {
    // A sync onto the queue it is running on could not finish, since the outer job would wait for
    // itself. The dispatcher must abort with a message naming the queue instead of hanging.
    EXPECT_DEATH(
        {
            RealDispatcher dispatcher;
            auto queue = dispatcher.makeSerialQueue("self");
            queue->sync([&] { queue->sync([] {}); });
        },
        "sync called on queue \"self\"");
    // The job runs on one queue while claiming another, and the message has to name both.
    EXPECT_DEATH(
        {
            RealDispatcher dispatcher;
            auto a = dispatcher.makeSerialQueue("a");
            auto b = dispatcher.makeSerialQueue("b");
            a->sync([&] { dispatchPreconditionOnQueue(*b); });
        },
        "expected to run on queue \"b\", running on queue \"a\"");
}

}  // namespace
}  // namespace zelvar::platform
