// The same code under test against both dispatchers: what a component relies on must hold on
// real threads and on virtual time alike. Waits go through groups and semaphores, which run
// virtual work on the test thread and block real threads otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/real_dispatcher.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::platform {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded CI machine may be slow, and virtual time does not care.
constexpr Duration kPatience = 30s;

// Each test below is built once per dispatcher type and gets a newly constructed dispatcher, so no
// queue or clock carries over from one test to the next. Tests write this->dispatcher because the
// base class depends on a template parameter.
template <class D>
class DispatchContractTest : public testing::Test {
protected:
    D dispatcher;
};

using Dispatchers = testing::Types<RealDispatcher, VirtualDispatcher>;
// GoogleTest asks GetName for the suffix of each typed suite. Every type other than RealDispatcher
// is labelled Virtual, so a third dispatcher needs its own branch here.
class DispatcherNames {
public:
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, RealDispatcher> ? "Real" : "Virtual";
    }
};
TYPED_TEST_SUITE(DispatchContractTest, Dispatchers, DispatcherNames);

TYPED_TEST(DispatchContractTest, SerialQueueRunsWorkInPostingOrderOneAtATime) {
    auto queue = this->dispatcher.makeSerialQueue("serial");
    DispatchGroup group(this->dispatcher);
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        // The index is captured by value because the loop moves on before the work runs. The
        // vector has no lock: it relies on the queue running one item at a time, which is the
        // property under test.
        queue->async(group, [&, i] {
            // fetch_add returns the count before the increment, so anything but 0 means another
            // item is between its add and its subtract.
            if (inside.fetch_add(1) != 0) {
                overlapped = true;
            }
            order.push_back(i);
            inside.fetch_sub(1);
        });
    }
    ASSERT_TRUE(group.waitFor(kPatience));
    std::vector<int> expected(200);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped);
}

TYPED_TEST(DispatchContractTest, DelayedWorkRunsAfterImmediateAndShorterDelaysFirst) {
    auto queue = this->dispatcher.makeSerialQueue("delays");
    DispatchGroup group(this->dispatcher);
    std::vector<std::string> order;
    AwakeTime longRanAt{};
    // Work runs in the order of its deadlines (posting time plus delay), so the expected order
    // holds only while this thread posts faster than the delays part; on a loaded machine the
    // times taken around each post say whether it did.
    const AwakeTime beforeLong = this->dispatcher.now();
    // Entered by hand before posting, so the group cannot look empty while the work is pending.
    // The matching leave comes last in the work, after the writes that this thread reads once the
    // wait is over.
    group.enter();
    // The longest delay is posted first, so a queue that ignored deadlines and kept posting order
    // would give 300ms, 10ms, now.
    queue->asyncAfter(300ms, [&] {
        order.push_back("300ms");
        longRanAt = this->dispatcher.now();
        group.leave();
    });
    const AwakeTime beforeShort = this->dispatcher.now();
    group.enter();
    queue->asyncAfter(10ms, [&] {
        order.push_back("10ms");
        group.leave();
    });
    const AwakeTime beforeNow = this->dispatcher.now();
    queue->async(group, [&] { order.push_back("now"); });
    const AwakeTime afterNow = this->dispatcher.now();
    ASSERT_TRUE(group.waitFor(kPatience));
    ASSERT_EQ(order.size(), 3u);
    // The first test shows that the immediate item was due no later than the 10 ms one, the second
    // that the 10 ms item was due before the 300 ms one. If the clock stood still while posting,
    // they read 0 <= 10 and 10 < 300, and the order is checked.
    if (afterNow <= beforeShort + 10ms && beforeNow + 10ms < beforeLong + 300ms) {
        EXPECT_EQ(order, (std::vector<std::string>{"now", "10ms", "300ms"}));
    }
    // Holds however slowly this thread posted, since the deadline was computed after beforeLong
    // was taken.
    EXPECT_GE(longRanAt - beforeLong, 300ms);
}

TYPED_TEST(DispatchContractTest, PostingNeverRunsWorkSynchronously) {
    auto queue = this->dispatcher.makeSerialQueue("never-inline");
    DispatchSemaphore done(this->dispatcher, 0);
    std::atomic<bool> ran{false};
    std::atomic<bool> ranBeforePostReturned{false};
    // The inner post is made from work already on the queue, where running it inline would be
    // possible. The flag is read while the outer item still occupies the serial queue, so it must
    // be false. Only the inner item signals, and it runs after the outer one has ended, so the
    // flag is final by then.
    queue->async([&] {
        queue->async([&] {
            ran = true;
            done.signal();
        });
        ranBeforePostReturned = ran.load();
    });
    ASSERT_TRUE(done.waitFor(kPatience));
    EXPECT_FALSE(ranBeforePostReturned);
}

TYPED_TEST(DispatchContractTest, CancelledWorkItemIsSkippedOthersRun) {
    auto queue = this->dispatcher.makeSerialQueue("items");
    DispatchGroup group(this->dispatcher);
    std::vector<std::string> ran;
    auto kept = DispatchWorkItem::make([&] { ran.push_back("kept"); });
    auto dropped = DispatchWorkItem::make([&] { ran.push_back("dropped"); });
    auto droppedLater = DispatchWorkItem::make([&] { ran.push_back("dropped-later"); });
    // Hold the queue so that the cancellations happen before any item's turn.
    DispatchSemaphore gate(this->dispatcher, 0);
    // On virtual time nothing runs until the group wait below, and by then the gate has been
    // signalled, so this wait does not block the test thread.
    queue->async([&] { gate.wait(); });
    queue->async(kept);
    queue->async(dropped);
    queue->asyncAfter(20ms, droppedLater);
    // The only work in the group. It is due after the 20 ms item on the same serial queue, so once
    // it has run, the cancelled item's turn has passed too.
    queue->asyncAfter(40ms, group, [] {});
    dropped->cancel();
    droppedLater->cancel();
    gate.signal();
    ASSERT_TRUE(group.waitFor(kPatience));
    EXPECT_EQ(ran, std::vector<std::string>{"kept"});
    EXPECT_TRUE(dropped->isCancelled());
    EXPECT_FALSE(kept->isCancelled());
}

TYPED_TEST(DispatchContractTest, SyncReturnsTheResultAndRunsOnTheQueue) {
    auto queue = this->dispatcher.makeSerialQueue("sync-target");
    auto other = this->dispatcher.makeSerialQueue("sync-caller");
    const int direct = queue->sync([&] { return queue->isCurrent() ? 7 : -1; });
    EXPECT_EQ(direct, 7);

    DispatchSemaphore done(this->dispatcher, 0);
    int nested = 0;
    other->async([&] {
        // Inside the nested sync only the target queue may be current, although the caller is
        // still held in work of the other queue. Either check failing gives -1 instead of 11.
        nested = queue->sync([&] { return queue->isCurrent() && !other->isCurrent() ? 11 : -1; });
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(kPatience));
    EXPECT_EQ(nested, 11);
    EXPECT_FALSE(queue->isCurrent());
}

TYPED_TEST(DispatchContractTest, GroupNotifyRunsOnceAllWorkHasLeft) {
    auto a = this->dispatcher.makeSerialQueue("a");
    auto b = this->dispatcher.makeConcurrentQueue("b", 4);
    DispatchGroup group(this->dispatcher);
    // Atomic because the serial and the concurrent queue can run their items at the same time. Odd
    // indices go to the first and even ones to the second, five each.
    std::atomic<int> finished{0};
    for (int i = 0; i < 10; ++i) {
        group.enter();
        (i % 2 ? a : b)->asyncAfter(Duration(std::chrono::milliseconds(i)), [&group, &finished] {
            // Counted before leaving: the other way round, the notification could start after the
            // last leave and still read 9.
            finished.fetch_add(1);
            group.leave();
        });
    }
    DispatchSemaphore notified(this->dispatcher, 0);
    int seenAtNotify = -1;
    group.notify(*a, [&] {
        seenAtNotify = finished.load();
        notified.signal();
    });
    ASSERT_TRUE(notified.waitFor(kPatience));
    EXPECT_EQ(seenAtNotify, 10);

    // With nothing outstanding, notify submits at once.
    group.notify(*a, [&] { notified.signal(); });
    EXPECT_TRUE(notified.waitFor(kPatience));
}

TYPED_TEST(DispatchContractTest, GroupAndSemaphoreHandlesOutliveTheirScope) {
    auto queue = this->dispatcher.makeSerialQueue("late");
    DispatchSemaphore done(this->dispatcher, 0);
    {
        DispatchGroup group(this->dispatcher);
        // The semaphore is captured by value, and the copy signals the same semaphore the test
        // waits on. The group object is gone before the 10 ms are over, so the pending work and
        // the notification must keep its state alive. Each signals once, hence the two waits.
        queue->asyncAfter(10ms, group, [done] { done.signal(); });
        group.notify(*queue, [done] { done.signal(); });
    }
    EXPECT_TRUE(done.waitFor(kPatience));
    EXPECT_TRUE(done.waitFor(kPatience)) << "the notification still ran";
}

TYPED_TEST(DispatchContractTest, RepeatingTimerTicksUntilCancelledAndNeverAfter) {
    auto queue = this->dispatcher.makeSerialQueue("timer");
    TimerSource timer(*queue);
    DispatchSemaphore fifth(this->dispatcher, 0);
    std::atomic<int> ticks{0};
    timer.setEventHandler([&] {
        // The fifth tick sees 4 + 1 == 5 and cancels the timer from inside its own handler. A
        // later tick would push the count to 6 and fail the final check.
        if (ticks.fetch_add(1) + 1 == 5) {
            timer.cancel();
            fifth.signal();
        }
    });
    timer.schedule(5ms, 5ms);
    timer.resume();
    ASSERT_TRUE(fifth.waitFor(kPatience));
    // Give a cancelled timer the chance to misbehave.
    DispatchGroup later(this->dispatcher);
    // Ten timer periods on the timer's own queue.
    queue->asyncAfter(50ms, later, [] {});
    ASSERT_TRUE(later.waitFor(kPatience));
    EXPECT_EQ(ticks.load(), 5);
    EXPECT_TRUE(timer.isCancelled());
}

TYPED_TEST(DispatchContractTest, TimerDoesNotFireUntilResumedOrAfterDestruction) {
    auto queue = this->dispatcher.makeSerialQueue("timer-life");
    std::atomic<int> ticks{0};
    {
        TimerSource never(*queue);
        never.setEventHandler([&] { ticks.fetch_add(1); });
        never.schedule(1ms, 1ms);
        // Never resumed.
        TimerSource destroyed(*queue);
        // Adds 100 where the other timer adds 1, so a wrong total tells which of the two fired.
        destroyed.setEventHandler([&] { ticks.fetch_add(100); });
        destroyed.schedule(5ms);
        destroyed.resume();
    }
    DispatchGroup later(this->dispatcher);
    // Due well after both timers' first deadlines of 1 ms and 5 ms.
    queue->asyncAfter(40ms, later, [] {});
    ASSERT_TRUE(later.waitFor(kPatience));
    EXPECT_EQ(ticks.load(), 0);
}

TYPED_TEST(DispatchContractTest, SemaphoreWaitTimesOutAtDeadlineAndCountsSignals) {
    // The starting count of 2 pays for the two zero-length waits. The third wait finds nothing and
    // has to last until its deadline.
    DispatchSemaphore semaphore(this->dispatcher, 2);
    EXPECT_TRUE(semaphore.waitFor(0ms));
    EXPECT_TRUE(semaphore.waitFor(0ms));
    const AwakeTime deadline = this->dispatcher.now() + 20ms;
    EXPECT_FALSE(semaphore.wait(deadline));
    EXPECT_GE(this->dispatcher.now(), deadline);
    semaphore.signal();
    // The deadline is already reached, yet the wait succeeds: an available signal counts before
    // the time does.
    EXPECT_TRUE(semaphore.wait(this->dispatcher.now()));
}

TYPED_TEST(DispatchContractTest, MainQueueRunsUntilStopped) {
    auto queue = this->dispatcher.makeSerialQueue("feeder");
    std::vector<int> seen;
    bool mainWasCurrent = true;
    queue->async([&] {
        for (int i = 0; i < 5; ++i) {
            // Both the posting time and the delay grow with the index, so the deadlines fix the
            // order. The vector needs no lock because the main queue's work runs inside runMain on
            // this thread.
            this->dispatcher.mainQueue().asyncAfter(Duration(std::chrono::milliseconds(i)), [&, i] {
                // One false result sticks, so a single item run off the main queue fails the test.
                mainWasCurrent = mainWasCurrent && this->dispatcher.mainQueue().isCurrent();
                seen.push_back(i);
                if (i == 4) {
                    this->dispatcher.stopMain();
                }
            });
        }
    });
    this->dispatcher.runMain();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mainWasCurrent);

    // A stop requested before the loop runs makes it return at once.
    this->dispatcher.stopMain();
    this->dispatcher.runMain();
}

TYPED_TEST(DispatchContractTest, MainQueueIsCurrentOnTheMainThreadOutsideOtherWork) {
    DispatchQueue& main = this->dispatcher.mainQueue();
    EXPECT_TRUE(main.isCurrent());
    auto queue = this->dispatcher.makeSerialQueue("elsewhere");
    // Even when sync is called from the main thread, the work belongs to the other queue, so the
    // main queue must not be current inside it.
    EXPECT_FALSE(queue->sync([&] { return main.isCurrent(); }));
    bool onOtherThread = true;
    // A plain thread belongs to no queue. The flag starts as true, so the check passes only if the
    // thread wrote false, and the join orders that write before the read.
    std::thread([&] { onOtherThread = main.isCurrent(); }).join();
    EXPECT_FALSE(onOtherThread);
    // Both preconditions hold here, so returning normally is the whole check.
    dispatchPreconditionOnQueue(main);
    dispatchPreconditionNotOnQueue(*queue);
}

}  // namespace
}  // namespace zelvar::platform
