// A HAL call that hangs inside the serializer while more work waits behind it, the engine
// giving up on it (invalidate), and the serializer sealing or healing as the work leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "ZelvarAudioSupport/CoreAudioHALStartSerializer.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::audio {
namespace {

using namespace std::chrono_literals;

// Keeps a refusal by the serializer apart from any other exception, so that an unexpected error
// cannot pass for a refusal.
enum class Outcome { ran, refused, failed };

// Spins (with short sleeps) until `condition` holds; the tests only wait for other threads.
template <class Condition>
bool eventually(Condition condition) {
    // The limit turns a condition that never comes true into a false result instead of an endless
    // loop.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Turns the exceptions of perform into values that a future can hand back and a test can compare.
// The counter rises inside the work itself, so it shows whether the work ran, independently of the
// outcome returned.
Outcome performRecording(CoreAudioHALStartSerializer& serializer, std::atomic<int>& ranCount) {
    try {
        serializer.perform([&] { ranCount.fetch_add(1); });
        return Outcome::ran;
    } catch (const CoreAudioHALStartSerializerError&) {
        return Outcome::refused;
    } catch (...) {
        return Outcome::failed;
    }
}

// One item hangs inside the serializer and two wait behind it when it is invalidated. The hung
// item still finishes, the waiting two are refused without running, and the serializer heals once
// all three have left.
TEST(CoreAudioHALStartSerializerConcurrencyTest, StuckWorkInvalidatedThenHealsOnceAfterAllLeave) {
    auto& dispatcher = platform::RealDispatcher::process();
    std::atomic<int> admissions{0};
    std::atomic<int> returned{0};
    std::atomic<int> healCount{0};
    // Stays at -1 unless the healed handler runs, which separates "never ran" from "ran when no
    // caller had counted its return".
    std::atomic<int> returnedWhenHealed{-1};
    // The last argument is the admission hook. The healed handler is left empty here and installed
    // by setHealedHandler below.
    CoreAudioHALStartSerializer serializer(dispatcher, {}, [&] { admissions.fetch_add(1); });
    serializer.setHealedHandler([&] {
        // Stored before healCount is raised, so whoever sees the new count also sees this value.
        returnedWhenHealed.store(returned.load());
        healCount.fetch_add(1);
    });

    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> stuckRunning{false};
    auto stuck = std::async(std::launch::async, [&] {
        const int v = serializer.perform([&] {
            // Raised from inside the work, so the test goes on only when the item occupies the
            // serializer and is not merely queued.
            stuckRunning.store(true);
            releaseFuture.wait();
            return 5;
        });
        returned.fetch_add(1);
        return v;
    });
    ASSERT_TRUE(eventually([&] { return stuckRunning.load(); }));

    std::atomic<int> queuedRan{0};
    std::vector<std::future<Outcome>> queued;
    for (int i = 0; i < 2; ++i) {
        queued.push_back(std::async(std::launch::async, [&] {
            const auto outcome = performRecording(serializer, queuedRan);
            returned.fetch_add(1);
            return outcome;
        }));
    }
    // Both are admitted (in flight) once their admission hook ran.
    ASSERT_TRUE(eventually([&] { return admissions.load() == 3; }));

    serializer.invalidate();
    EXPECT_TRUE(serializer.isInvalidated());
    std::atomic<int> lateRan{0};
    // This call comes after the invalidation and is turned away before admission: the hook count
    // stays at 3, for the hung item and the two queued ones.
    EXPECT_EQ(performRecording(serializer, lateRan), Outcome::refused);
    EXPECT_EQ(admissions.load(), 3);
    // No healing yet, because the admitted work is still inside.
    EXPECT_EQ(healCount.load(), 0);

    release.set_value();
    // Invalidation does not cut off work that is already running; its result of 5 still reaches
    // the caller.
    EXPECT_EQ(stuck.get(), 5);
    for (auto& f : queued) EXPECT_EQ(f.get(), Outcome::refused);
    EXPECT_EQ(queuedRan.load(), 0);
    EXPECT_EQ(lateRan.load(), 0);
    // Can be read without waiting, because every admitted perform has returned by now and the
    // handler runs before the last of them does.
    EXPECT_EQ(healCount.load(), 1);
    // The handler ran on the last leaver, before its perform returned. (The other two have left
    // the serializer by then, but may not yet have counted their return.)
    EXPECT_GE(returnedWhenHealed.load(), 0);
    // A value of 3 would mean that the handler ran after the last leaver had returned from perform
    // and counted itself.
    EXPECT_LT(returnedWhenHealed.load(), 3);
    EXPECT_FALSE(serializer.isInvalidated());

    std::atomic<int> afterHeal{0};
    EXPECT_EQ(performRecording(serializer, afterHeal), Outcome::ran);
    EXPECT_EQ(afterHeal.load(), 1);
    EXPECT_EQ(healCount.load(), 1);
}

// Sealing and healing form a cycle that can repeat, with one call of the handler for each time the
// serializer heals.
TEST(CoreAudioHALStartSerializerConcurrencyTest, HealedSerializerCanBeInvalidatedAndHealAgain) {
    auto& dispatcher = platform::RealDispatcher::process();
    std::atomic<int> healCount{0};
    CoreAudioHALStartSerializer serializer(dispatcher, [&] { healCount.fetch_add(1); });

    std::promise<void> releaseFirst;
    auto firstGate = releaseFirst.get_future().share();
    std::atomic<bool> firstRunning{false};
    auto first = std::async(std::launch::async, [&] {
        serializer.perform([&] {
            firstRunning.store(true);
            firstGate.wait();
        });
    });
    ASSERT_TRUE(eventually([&] { return firstRunning.load(); }));
    serializer.invalidate();
    releaseFirst.set_value();
    first.get();
    ASSERT_TRUE(eventually([&] { return healCount.load() == 1; }));

    // Healed: a new stuck item, invalidated twice; heals once more when it leaves.
    std::promise<void> releaseSecond;
    auto secondGate = releaseSecond.get_future().share();
    std::atomic<bool> secondRunning{false};
    auto second = std::async(std::launch::async, [&] {
        serializer.perform([&] {
            secondRunning.store(true);
            secondGate.wait();
        });
    });
    ASSERT_TRUE(eventually([&] { return secondRunning.load(); }));
    serializer.invalidate();
    // A repeated invalidation of a sealed serializer must not earn a second healing: the final
    // count is 2, one per stuck item, not 3.
    serializer.invalidate();
    releaseSecond.set_value();
    second.get();
    EXPECT_EQ(healCount.load(), 2);
    EXPECT_FALSE(serializer.isInvalidated());
}

// Healing is triggered by admitted work leaving. With nobody inside at the invalidation there is
// no such leaver, and the 200 refused calls below must not count as one.
TEST(CoreAudioHALStartSerializerConcurrencyTest, InvalidatedWhileIdleStaysSealedUnderLoad) {
    auto& dispatcher = platform::RealDispatcher::process();
    std::atomic<int> healCount{0};
    CoreAudioHALStartSerializer serializer(dispatcher, [&] { healCount.fetch_add(1); });
    std::atomic<int> ran{0};
    EXPECT_EQ(performRecording(serializer, ran), Outcome::ran);
    serializer.invalidate();

    std::vector<std::future<Outcome>> callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(std::async(std::launch::async, [&] {
            Outcome last = Outcome::ran;
            // Only the last outcome of each caller is kept, but an earlier attempt that got
            // through would still raise ran above 1.
            for (int k = 0; k < 50; ++k) last = performRecording(serializer, ran);
            return last;
        }));
    }
    for (auto& f : callers) EXPECT_EQ(f.get(), Outcome::refused);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(healCount.load(), 0);
    EXPECT_TRUE(serializer.isInvalidated());
}

TEST(CoreAudioHALStartSerializerConcurrencyTest, WorkFromManyThreadsNeverOverlaps) {
    auto& dispatcher = platform::RealDispatcher::process();
    CoreAudioHALStartSerializer serializer(dispatcher);
    std::atomic<int> inside{0};
    std::atomic<int> maximumInside{0};
    std::atomic<int> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int k = 0; k < 100; ++k) {
                serializer.perform([&] {
                    const int now = inside.fetch_add(1) + 1;
                    int seen = maximumInside.load();
                    // Raises the maximum without a lock. A failed exchange reloads seen, and the
                    // loop ends once this value is stored or another thread has recorded one at
                    // least as high.
                    while (now > seen && !maximumInside.compare_exchange_weak(seen, now)) {
                    }
                    total.fetch_add(1);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 400);
    // Two overlapping items would make the second one see a count of 2 inside, and the maximum
    // would keep it.
    EXPECT_EQ(maximumInside.load(), 1);
}

}  // namespace
}  // namespace zelvar::audio
