// Virtual time: exact due times, what moves the clock and what does not, and waits that run
// work instead of blocking.
#include "zelvar/platform/virtual_dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvar::platform {
namespace {

using namespace std::chrono_literals;

class VirtualDispatcherTest : public testing::Test {
protected:
    // Time since the fixture was built, which lets the tests state due times as plain offsets.
    Duration elapsed() const { return dispatcher.now() - start; }

    VirtualDispatcher dispatcher;
    // Must stay below dispatcher: members are initialised in declaration order, and this one reads
    // the dispatcher's clock.
    const AwakeTime start = dispatcher.now();
};

TEST_F(VirtualDispatcherTest, WorkRunsOnlyWhenDrivenAndAtItsDueTime) {
    auto queue = dispatcher.makeSerialQueue("q");
    std::vector<std::pair<std::string, Duration>> log;
    auto record = [&](std::string name) {
        // The name is copied because the parameter is gone once record returns. The time is read
        // when the task runs, not when it is posted.
        return [&, name] { log.emplace_back(name, elapsed()); };
    };
    queue->asyncAfter(250ms, record("250"));
    queue->async(record("now"));
    queue->asyncAfter(100ms, record("100"));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(dispatcher.pendingTaskCount(), 3u);
    // The delay is that of the earliest task, not the first one posted: "now" is due at once
    // although "250" was queued before it.
    EXPECT_EQ(dispatcher.nextPendingDelay(), Duration::zero());

    dispatcher.runUntilIdle();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(elapsed(), Duration::zero()) << "runUntilIdle must not move time";
    EXPECT_EQ(dispatcher.nextPendingDelay(), Duration(100ms));

    // Time moves in steps to each due time on the way, so the second task logs 100 ms rather than
    // the 200 ms where this call ends. The next call ends exactly on 250 ms and still runs the
    // task due there.
    dispatcher.fastForwardBy(200ms);
    EXPECT_EQ(elapsed(), Duration(200ms));
    dispatcher.fastForwardBy(50ms);
    EXPECT_EQ(log, (std::vector<std::pair<std::string, Duration>>{
                       {"now", 0ms}, {"100", 100ms}, {"250", 250ms}}));
    EXPECT_EQ(dispatcher.pendingTaskCount(), 0u);
    // No value means nothing is queued, which a zero delay could not express.
    EXPECT_EQ(dispatcher.nextPendingDelay(), std::nullopt);
}

TEST_F(VirtualDispatcherTest, EqualDueTimesRunInPostingOrderAcrossQueues) {
    auto a = dispatcher.makeSerialQueue("a");
    auto b = dispatcher.makeConcurrentQueue("b");
    std::string order;
    a->asyncAfter(10ms, [&] { order += "1"; });
    b->asyncAfter(10ms, [&] { order += "2"; });
    dispatcher.mainQueue().asyncAfter(10ms, [&] { order += "3"; });
    a->asyncAfter(10ms, [&] { order += "4"; });
    dispatcher.fastForwardBy(10ms);
    // Draining one queue before the next would give "1423"; only a single posting order across all
    // queues gives "1234".
    EXPECT_EQ(order, "1234");
}

TEST_F(VirtualDispatcherTest, AdvanceClockMovesTimeWithoutRunningWork) {
    auto queue = dispatcher.makeSerialQueue("q");
    // A negative start value can't be confused with a real run time, not even a run at zero.
    Duration ranAt = -1ns;
    queue->asyncAfter(10ms, [&] { ranAt = elapsed(); });
    dispatcher.advanceClock(50ms);
    EXPECT_EQ(ranAt, -1ns);
    dispatcher.runUntilIdle();
    EXPECT_EQ(ranAt, Duration(50ms)) << "overdue work runs at the current time";
}

TEST_F(VirtualDispatcherTest, RepeatingTimerTicksAtExactMultiplesOfTheInterval) {
    auto queue = dispatcher.makeSerialQueue("timer");
    TimerSource timer(*queue);
    std::vector<Duration> ticks;
    timer.setEventHandler([&] { ticks.push_back(elapsed()); });
    timer.schedule(20ms, 100ms, 5ms);
    // Long enough for about ten ticks, had the schedule alone started the timer.
    dispatcher.fastForwardBy(1s);
    EXPECT_TRUE(ticks.empty()) << "a timer is created stopped";

    // Rescheduled after resuming: first tick 20 ms from the reschedule.
    timer.resume();
    timer.schedule(20ms, 100ms);
    const Duration resumedAt = elapsed();
    dispatcher.fastForwardBy(350ms);
    std::vector<Duration> expected;
    // The expected ticks fall 20, 120, 220 and 320 ms after the reschedule; the next, at 420 ms,
    // lies outside the 350 ms window.
    for (Duration t = 20ms; t <= 350ms; t += 100ms) {
        expected.push_back(resumedAt + t);
    }
    EXPECT_EQ(ticks, expected);

    ticks.clear();
    timer.cancel();
    // The tick that was next in line, 70 ms ahead, falls well inside this second, so an empty list
    // shows that cancel dropped it.
    dispatcher.fastForwardBy(1s);
    EXPECT_TRUE(ticks.empty());
}

TEST_F(VirtualDispatcherTest, LateTimerDropsMissedTicksAndKeepsItsPhase) {
    auto queue = dispatcher.makeSerialQueue("timer");
    TimerSource timer(*queue);
    std::vector<Duration> ticks;
    timer.setEventHandler([&] {
        ticks.push_back(elapsed());
        if (ticks.size() == 1) {
            dispatcher.advanceClock(250ms);  // the handler "takes" 250 ms
        }
    });
    timer.schedule(100ms, 100ms);
    timer.resume();
    dispatcher.fastForwardBy(500ms);
    // The first tick leaves the clock at 350 ms, past the ticks due at 200 and 300 ms. Those are
    // dropped, not run late, and the next one comes at 400 ms on the original grid rather than at
    // 450 ms.
    EXPECT_EQ(ticks, (std::vector<Duration>{100ms, 400ms, 500ms}));
}

TEST_F(VirtualDispatcherTest, OneShotTimerFiresOnce) {
    auto queue = dispatcher.makeSerialQueue("timer");
    TimerSource timer(*queue);
    int fired = 0;
    timer.setEventHandler([&] { ++fired; });
    // Without an interval the timer does not repeat. The extra second below would reveal a further
    // tick.
    timer.schedule(30ms);
    timer.resume();
    dispatcher.fastForwardBy(29ms);
    EXPECT_EQ(fired, 0);
    dispatcher.fastForwardBy(1s);
    EXPECT_EQ(fired, 1);
}

TEST_F(VirtualDispatcherTest, SemaphoreWaitEndsAtTheSignalOrExactlyAtTheDeadline) {
    auto queue = dispatcher.makeSerialQueue("signaller");
    DispatchSemaphore semaphore(dispatcher, 0);

    // Nothing is queued that could signal, so the wait itself carries the clock to the deadline
    // and returns false.
    EXPECT_FALSE(semaphore.wait(start + 100ms));
    EXPECT_EQ(elapsed(), Duration(100ms));

    queue->asyncAfter(40ms, [&] { semaphore.signal(); });
    // The wait runs the signalling task at 100 + 40 = 140 ms and returns there, without using up
    // its second.
    EXPECT_TRUE(semaphore.waitFor(1s));
    EXPECT_EQ(elapsed(), Duration(140ms));

    // A signal due exactly at the deadline still counts.
    queue->asyncAfter(60ms, [&] { semaphore.signal(); });
    EXPECT_TRUE(semaphore.wait(start + 200ms));
    EXPECT_EQ(elapsed(), Duration(200ms));

    // Work due after the deadline is left queued.
    queue->asyncAfter(60ms, [&] { semaphore.signal(); });
    // The signal is due at 200 + 60 = 260 ms, so the clock stops at 250 ms and the task stays
    // pending.
    EXPECT_FALSE(semaphore.wait(start + 250ms));
    EXPECT_EQ(dispatcher.pendingTaskCount(), 1u);

    // A deadline in the past gives up at once.
    EXPECT_FALSE(semaphore.wait(start));
    // The clock stays where it was; an earlier deadline does not turn it back.
    EXPECT_EQ(elapsed(), Duration(250ms));
}

TEST_F(VirtualDispatcherTest, GroupTimedWait) {
    auto queue = dispatcher.makeConcurrentQueue("jobs");
    DispatchGroup group(dispatcher);
    queue->asyncAfter(200ms, group, [] {});
    queue->asyncAfter(50ms, group, [] {});
    // By 100 ms only the 50 ms job has run, and the group waits for both.
    EXPECT_FALSE(group.waitFor(100ms));
    EXPECT_EQ(elapsed(), Duration(100ms));
    // Ends when the last job finishes at 200 ms, not at the 1100 ms limit.
    EXPECT_TRUE(group.waitFor(1s));
    EXPECT_EQ(elapsed(), Duration(200ms));
    // With no job outstanding, a wait succeeds even with no time to spend.
    EXPECT_TRUE(group.waitFor(0ms));
}

TEST_F(VirtualDispatcherTest, WaitInsideWorkRunsOtherQueuesButNotItsOwnSerialQueue) {
    auto serial = dispatcher.makeSerialQueue("serial");
    auto other = dispatcher.makeSerialQueue("other");
    DispatchSemaphore semaphore(dispatcher, 0);
    std::string order;
    serial->async([&] {
        order += "a";
        serial->async([&] { order += "c"; });  // must wait for this work to finish
        other->asyncAfter(10ms, [&] {
            order += "b";
            semaphore.signal();
        });
        // The wait moves to 10 ms and runs the work on the other queue, which appends "b" and
        // signals. The "c" task has been due since 0 ms but is passed over, because its serial
        // queue is still busy with this block.
        EXPECT_TRUE(semaphore.waitFor(1s));
        // Running another queue's work inside the wait must not leave that queue marked as the
        // current one.
        EXPECT_TRUE(serial->isCurrent());
        order += "|";
    });
    dispatcher.runUntilEmpty();
    EXPECT_EQ(order, "ab|c");
}

TEST_F(VirtualDispatcherTest, ConcurrentQueueWorkMayRunInsideAWaitOfTheSameQueue) {
    auto jobs = dispatcher.makeConcurrentQueue("jobs", 4);
    DispatchSemaphore semaphore(dispatcher, 0);
    bool waited = false;
    // The second job has to start while this one is still waiting. If it were held back as on a
    // serial queue, the wait would time out after a second and return false.
    jobs->async([&] { waited = semaphore.waitFor(1s); });
    jobs->async([&] { semaphore.signal(); });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(waited);
    EXPECT_EQ(elapsed(), Duration::zero());
}

TEST_F(VirtualDispatcherTest, ClocksMoveTogetherAndSleepOnlyMovesContinuousAndWall) {
    ManualClock& clock = dispatcher.manualClock();
    const auto continuous0 = clock.continuousMs();
    const auto wall0 = clock.wallMs();
    dispatcher.fastForwardBy(1500ms);
    EXPECT_EQ(clock.continuousMs() - continuous0, 1500);
    EXPECT_EQ(clock.wallMs() - wall0, 1500);
    EXPECT_EQ(elapsed(), Duration(1500ms));

    auto queue = dispatcher.makeSerialQueue("q");
    bool ran = false;
    queue->asyncAfter(1s, [&] { ran = true; });
    // The hour is added to the continuous clock but not to the awake clock, which stays at 1500
    // ms, so the task due at 2500 ms does not become ready.
    clock.simulateSleep(1h);
    dispatcher.runUntilIdle();
    EXPECT_FALSE(ran) << "delays are measured on the awake clock";
    EXPECT_EQ(clock.continuousMs() - continuous0, 1500 + 3'600'000);
    EXPECT_EQ(elapsed(), Duration(1500ms));
}

TEST_F(VirtualDispatcherTest, RunMainReturnsWhenStoppedOrOutOfWork) {
    int ran = 0;
    dispatcher.mainQueue().asyncAfter(5ms, [&] {
        ++ran;
        dispatcher.stopMain();
    });
    dispatcher.mainQueue().asyncAfter(10ms, [&] { ++ran; });
    dispatcher.runMain();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(elapsed(), Duration(5ms));
    // The earlier stop ended only that run. This one picks up the 10 ms task and returns because
    // no work is left.
    dispatcher.runMain();
    EXPECT_EQ(ran, 2);
}

TEST_F(VirtualDispatcherTest, WorkPostedFromAnotherThreadRunsOnTheTestThread) {
    auto queue = dispatcher.makeSerialQueue("q");
    std::thread::id ranOn;
    std::thread poster([&] { queue->async([&] { ranOn = std::this_thread::get_id(); }); });
    // Joining first makes sure the task is queued before the dispatcher is driven; otherwise
    // runUntilIdle could find nothing to do.
    poster.join();
    dispatcher.runUntilIdle();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(VirtualDispatcherTest, QueuesOutlivingTheDispatcherRefuseWork) {
    std::shared_ptr<DispatchQueue> queue;
    auto captured = std::make_shared<int>(0);
    {
        VirtualDispatcher local;
        queue = local.makeSerialQueue("q");
        queue->asyncAfter(1s, [captured] {});
        // One reference is the local variable, the other the copy held by the queued task.
        EXPECT_EQ(captured.use_count(), 2);
    }
    EXPECT_EQ(captured.use_count(), 1) << "queued work is released with the dispatcher";
    // The shared pointer keeps the queue object alive, but posting to it now reports false.
    EXPECT_FALSE(queue->async([] {}));
}

// Misuse that would hang or corrupt state aborts with a message instead.
class VirtualDispatcherDeathTest : public VirtualDispatcherTest {
protected:
    // In this style the child process starts the test binary afresh and runs the test up to the
    // death statement, instead of continuing from a bare fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(VirtualDispatcherDeathTest, PreconditionAbortsOffTheQueue) {
    auto queue = dispatcher.makeSerialQueue("audio.engine");
    auto other = dispatcher.makeSerialQueue("other");
    // Called straight from the test body, where no queue is current at all.
    EXPECT_DEATH(dispatchPreconditionOnQueue(*queue), "expected to run on queue \"audio.engine\"");
    // Here a queue is current, but the wrong one, and the message must name it. The statement runs
    // in a child process, so the task posted in it never reaches this process's dispatcher.
    EXPECT_DEATH(
        {
            other->async([&] { dispatchPreconditionOnQueue(*queue); });
            dispatcher.runUntilIdle();
        },
        "running on queue \"other\"");
    EXPECT_DEATH(
        {
            queue->async([&] { dispatchPreconditionNotOnQueue(*queue); });
            dispatcher.runUntilIdle();
        },
        "expected not to run on queue \"audio.engine\"");

    // And passes where it holds.
    bool checked = false;
    queue->async([&] {
        dispatchPreconditionOnQueue(*queue);
        dispatchPreconditionNotOnQueue(*other);
        // A failed precondition aborts, so reaching this line is the proof that both held.
        checked = true;
    });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(checked);
}

TEST_F(VirtualDispatcherDeathTest, SyncOnTheCurrentSerialQueueAborts) {
    auto queue = dispatcher.makeSerialQueue("self");
    // The inner block could start only after the outer one ends, while the outer one waits for it,
    // so the call could never finish.
    EXPECT_DEATH(
        {
            queue->async([&] { queue->sync([] {}); });
            dispatcher.runUntilIdle();
        },
        "sync called on queue \"self\"");
}

TEST_F(VirtualDispatcherDeathTest, UnbalancedGroupLeaveAborts) {
    DispatchGroup group(dispatcher);
    // Nothing has entered the group, so the very first leave is already one too many.
    EXPECT_DEATH(group.leave(), "leave called more often than enter");
}

}  // namespace
}  // namespace zelvar::platform
