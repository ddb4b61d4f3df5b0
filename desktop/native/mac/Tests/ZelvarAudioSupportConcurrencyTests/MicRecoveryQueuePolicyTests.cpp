// Delayed microphone checks scheduled from several threads at once: every `shouldRun` runs on
// the state queue and every `work` on the work queue, and only wanted work runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "ZelvarAudioSupport/MicRecoveryQueuePolicy.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::audio {
namespace {

TEST(MicRecoveryQueuePolicyConcurrencyTest, StepsRunOnTheirQueuesFromAnyCaller) {
    auto& dispatcher = platform::RealDispatcher::process();
    auto state = dispatcher.makeSerialQueue("state");
    auto deadline = dispatcher.makeSerialQueue("deadline");
    auto work = dispatcher.makeSerialQueue("mic-work");
    constexpr int kCallers = 4;
    constexpr int kPerCaller = 25;
    std::atomic<int> asked{0};
    std::atomic<int> ran{0};
    std::atomic<int> wrongQueue{0};
    int wantedOnStateQueue = 0;  // only touched on the state queue
    std::promise<void> allDone;
    auto allDoneFuture = allDone.get_future();
    std::atomic<int> finished{0};
    constexpr int kTotal = kCallers * kPerCaller;

    // Each scheduled check ends here once: unwanted ones from shouldRun, wanted ones from work.
    // The atomic count lets exactly one call see the total of 100 and fulfil the promise.
    auto finishOne = [&] {
        if (finished.fetch_add(1) + 1 == kTotal) allDone.set_value();
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            for (int k = 0; k < kPerCaller; ++k) {
                // Callers 0 and 2 want 13 of their 25 checks, callers 1 and 3 want 12, which makes
                // 50 of 100.
                const bool wanted = (t + k) % 2 == 0;
                // Delays of 0, 0.001 and 0.002 mix immediate and delayed checks from all callers.
                MicRecoveryQueuePolicy::schedule(
                    0.001 * (k % 3), *state, *deadline, *work,
                    [&, wanted] {
                        if (!state->isCurrent()) wrongQueue.fetch_add(1);
                        asked.fetch_add(1);
                        if (wanted) {
                            // A plain int is enough because the state queue is serial.
                            ++wantedOnStateQueue;
                        } else {
                            finishOne();
                        }
                        return wanted;
                    },
                    [&] {
                        if (!work->isCurrent()) wrongQueue.fetch_add(1);
                        ran.fetch_add(1);
                        finishOne();
                    });
            }
        });
    }
    // The joins only show that everything has been scheduled; checks may still be pending, so the
    // promise is awaited as well.
    for (auto& c : callers) c.join();
    ASSERT_EQ(allDoneFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(asked.load(), kTotal);
    EXPECT_EQ(wrongQueue.load(), 0);
    // Read on the state queue, like every write to it.
    const int wanted = state->sync([&] { return wantedOnStateQueue; });
    // Each work step raises ran before it reports its end, so the count is complete by now.
    EXPECT_EQ(ran.load(), wanted);
    EXPECT_EQ(wanted, kTotal / 2);
}

}  // namespace
}  // namespace zelvar::audio
