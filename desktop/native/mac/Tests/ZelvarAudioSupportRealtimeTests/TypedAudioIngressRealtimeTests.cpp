// The callback side of the ingress (admit, observeStaleGeneration, complete) runs on real-time
// threads: it must not allocate and must take no lock but the gate's own, once per call.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "RealtimeCounters.h"
#include "ZelvarAudioSupport/TypedAudioIngress.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::audio {
namespace {

using testing::countsMutexLocks;
using testing::currentThreadCounts;
using testing::RealtimeCounts;
using testing::resetCurrentThreadCounts;

const AudioIngressGeneration kTap{AudioIngressDomain::systemTap, 3, 2};
const AudioIngressGeneration kRetiredTap{AudioIngressDomain::systemTap, 2, 2};

TEST(TypedAudioIngressRealtimeTest, CountersSeeAllocationsAndLocks) {
    // The hooks themselves must work, or the checks below prove nothing.
    resetCurrentThreadCounts();
    // Kept observable so the compiler cannot drop the allocations.
    static std::vector<int>* volatile probe = nullptr;
    probe = new std::vector<int>(16);
    delete probe;
    std::mutex m;
    m.lock();
    m.unlock();
    const auto counts = currentThreadCounts();
    EXPECT_GE(counts.allocations, 2);
    if (countsMutexLocks()) {
        EXPECT_EQ(counts.mutexLocks, 1);
    }
}

TEST(TypedAudioIngressRealtimeTest, CallbackSideNeitherAllocatesNorTakesOtherLocks) {
    TypedAudioIngress ingress(8, platform::RealDispatcher::process());
    ASSERT_TRUE(ingress.activate(kTap));

    RealtimeCounts steady;
    std::int64_t gateCalls = 0;
    std::int64_t acceptedCount = 0;
    std::thread callbackThread([&] {
        resetCurrentThreadCounts();
        AudioIngressPermit held[8] = {
            {0, kTap, 0}, {0, kTap, 0}, {0, kTap, 0}, {0, kTap, 0},
            {0, kTap, 0}, {0, kTap, 0}, {0, kTap, 0}, {0, kTap, 0},
        };
        for (int round = 0; round < 2000; ++round) {
            // Fill every slot, overrun once, present a retired generation, then give back.
            for (auto& permit : held) {
                const auto decision = ingress.admit(kTap);
                ++gateCalls;
                if (decision.isAccepted()) {
                    permit = *decision.permit();
                    ++acceptedCount;
                }
            }
            ingress.admit(kTap);
            ingress.admit(kRetiredTap);
            ingress.observeStaleGeneration();
            gateCalls += 3;
            for (const auto& permit : held) {
                ingress.complete(permit);
                ++gateCalls;
            }
            ingress.complete(held[0]);  // a stale completion is counted, not stored
            ++gateCalls;
        }
        steady = currentThreadCounts();
    });
    callbackThread.join();

    EXPECT_EQ(acceptedCount, 2000 * 8);
    EXPECT_EQ(steady.allocations, 0);
    if (countsMutexLocks()) {
        EXPECT_EQ(steady.mutexLocks, gateCalls);
    }
    const auto s = ingress.snapshot();
    EXPECT_EQ(s.backpressured, 2000);
    EXPECT_EQ(s.staleGeneration, 4000);
    EXPECT_EQ(s.invalidCompletions, 2000);
    EXPECT_EQ(s.pending, 0);
}

TEST(TypedAudioIngressRealtimeTest, LastCompletionAfterCloseSignalsWithoutAllocating) {
    TypedAudioIngress ingress(8, platform::RealDispatcher::process());
    ASSERT_TRUE(ingress.activate(kTap));
    const auto first = ingress.admit(kTap);
    const auto second = ingress.admit(kTap);
    ASSERT_TRUE(first.isAccepted() && second.isAccepted());
    ingress.close();

    RealtimeCounts counts;
    std::thread callbackThread([&] {
        resetCurrentThreadCounts();
        ingress.admit(kTap);  // refused: closed
        ingress.complete(*first.permit());
        ingress.complete(*second.permit());  // drains the closed gate and signals the waiter
        counts = currentThreadCounts();
    });
    callbackThread.join();

    EXPECT_EQ(counts.allocations, 0);
    if (countsMutexLocks()) {
        EXPECT_EQ(counts.mutexLocks, 3);
    }
    EXPECT_TRUE(ingress.waitUntilDrained(platform::RealDispatcher::process().now()));
    EXPECT_EQ(ingress.snapshot().closed, 1);
}

}  // namespace
}  // namespace zelvar::audio
