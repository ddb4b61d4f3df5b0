/*
 * Exercises the sequence checker against both dispatchers. The first call to calledOnValidSequence
 * binds the checker to the caller's sequence, and later calls answer whether they come from that
 * same one. Inside a serial queue the queue is the identity, whichever thread carries it; outside
 * queues it is the thread. detach drops the binding so that the next caller sets a new one, and
 * check aborts the process instead of returning false.
 */
#include "zelvar/platform/sequence_checker.h"

#include <gtest/gtest.h>

#include <thread>

#include "zelvar/platform/real_dispatcher.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::platform {
namespace {

TEST(SequenceCheckerTest, BindsToTheFirstSerialQueueAndRejectsOthers) {
    VirtualDispatcher dispatcher;
    auto home = dispatcher.makeSerialQueue("home");
    auto away = dispatcher.makeSerialQueue("away");
    SequenceCheckerImpl checker;
    std::vector<bool> results;
    home->async([&] { results.push_back(checker.calledOnValidSequence()); });
    home->async([&] { results.push_back(checker.calledOnValidSequence()); });
    away->async([&] { results.push_back(checker.calledOnValidSequence()); });
    dispatcher.runUntilIdle();
    results.push_back(checker.calledOnValidSequence());  // test thread, outside any queue
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, false}));

    // The next caller after detach becomes the owner. The task for away is queued first here, so
    // away now answers true and home, the former owner, false.
    checker.detach();
    away->async([&] { results.push_back(checker.calledOnValidSequence()); });
    home->async([&] { results.push_back(checker.calledOnValidSequence()); });
    dispatcher.runUntilIdle();
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, false, true, false}));
}

TEST(SequenceCheckerTest, OutsideQueuesTheThreadIsTheSequence) {
    SequenceCheckerImpl checker;
    EXPECT_TRUE(checker.calledOnValidSequence());
    bool other = true;
    std::thread([&] { other = checker.calledOnValidSequence(); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(checker.calledOnValidSequence());
}

TEST(SequenceCheckerTest, SerialQueueWorkOnDifferentWorkerThreadsIsOneSequence) {
    RealDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("hops");
    auto blocker = dispatcher.makeConcurrentQueue("blocker", 8);
    SequenceCheckerImpl checker;
    int valid = 0;  // only touched on `queue`
    for (int i = 0; i < 50; ++i) {
        queue->async([&] { valid += checker.calledOnValidSequence() ? 1 : 0; });
        // Other work in between makes the pool hand the queue to different threads.
        blocker->async([] { std::this_thread::yield(); });
    }
    // sync waits its turn behind the 50 tasks already on the serial queue, so it reads the final
    // count without a lock.
    EXPECT_EQ(queue->sync([&] { return valid; }), 50);
    EXPECT_FALSE(checker.calledOnValidSequence());
}

TEST(SequenceCheckerDeathTest, CheckAbortsNamingTheCaller) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SequenceCheckerImpl checker;
            checker.check("setUp");
            std::thread([&] { checker.check("stop"); }).join();
        },
        "sequence check failed: stop called off its sequence");
}

}  // namespace
}  // namespace zelvar::platform
