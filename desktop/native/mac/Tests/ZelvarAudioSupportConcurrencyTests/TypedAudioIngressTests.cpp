// Admission on callback threads racing the state queue's completions, a hand-over, close and
// the stop's drain wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ZelvarAudioSupport/TypedAudioIngress.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::audio {
namespace {

using Kind = AudioIngressDecision::Kind;
using namespace std::chrono_literals;

// Stands in for the engine's serial state queue: permits are completed one at a time, in order.
class PermitConsumer {
public:
    explicit PermitConsumer(TypedAudioIngress& ingress)
        : ingress_(ingress), thread_([this] { run(); }) {}
    ~PermitConsumer() { finish(); }

    void post(const AudioIngressPermit& permit) {
        {
            std::lock_guard guard(mutex_);
            queue_.push_back(permit);
        }
        wake_.notify_one();
    }

    // Lets the thread work off the queue, then joins it. A second call finds the thread no longer
    // joinable and does nothing more, so a test may call it to get a final completed() count and
    // the destructor may call it again.
    void finish() {
        {
            std::lock_guard guard(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    std::int64_t completed() const { return completed_.load(); }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
            // An empty queue here means done_ is set, since the wait ends on one or the other.
            // With permits still queued, done_ does not end the loop: with 3 left at finish(), 3
            // more are completed before the return.
            if (queue_.empty()) return;
            const auto permit = queue_.front();
            queue_.pop_front();
            // complete() runs without the lock, so that producers can post meanwhile and no
            // ingress call is made under this mutex. The next wait needs the lock again.
            lock.unlock();
            ingress_.complete(permit);
            completed_.fetch_add(1);
            lock.lock();
        }
    }

    TypedAudioIngress& ingress_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<AudioIngressPermit> queue_;
    bool done_ = false;
    std::atomic<std::int64_t> completed_{0};
    // Declared last on purpose: members are initialised in declaration order, so the mutex, the
    // queue, the flag and the counter exist before run() starts on the new thread.
    std::thread thread_;
};

TEST(TypedAudioIngressConcurrencyTest, AdmissionRacingCloseDrainsEveryAcceptedBuffer) {
    constexpr int kProducers = 3;
    const AudioIngressGeneration generation{AudioIngressDomain::systemTap, 1, 1};
    TypedAudioIngress ingress(8, platform::RealDispatcher::process());
    ASSERT_TRUE(ingress.activate(generation));
    PermitConsumer consumer(ingress);

    std::atomic<bool> closeReturned{false};
    std::atomic<std::int64_t> acceptedAfterClose{0};
    std::atomic<std::int64_t> decisions{0};
    // Admissions accepted so far: close() waits until the producers are well under way.
    std::atomic<std::int64_t> admitted{0};
    constexpr std::int64_t kAdmittedBeforeClose = 100;
    std::mutex sequencesMutex;
    std::vector<std::uint64_t> sequences;

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            std::vector<std::uint64_t> mine;
            for (;;) {
                // Read before admit(), not after: an accepted permit counts against close() only
                // if close() had returned before the admission began. Reading it afterwards would
                // also blame an admission that was accepted first and then overtaken by close().
                const bool closedBefore = closeReturned.load();
                const auto decision = ingress.admit(generation);
                decisions.fetch_add(1);
                if (decision.isAccepted()) {
                    if (closedBefore) acceptedAfterClose.fetch_add(1);
                    mine.push_back(decision.permit()->sequence);
                    EXPECT_GE(decision.permit()->slot, 0);
                    EXPECT_LT(decision.permit()->slot, 8);
                    consumer.post(*decision.permit());
                    admitted.fetch_add(1);
                    admitted.notify_all();
                } else if (decision.kind() == Kind::closed) {
                    break;
                }
            }
            std::lock_guard guard(sequencesMutex);
            sequences.insert(sequences.end(), mine.begin(), mine.end());
        });
    }

    for (auto seen = admitted.load(); seen < kAdmittedBeforeClose; seen = admitted.load()) {
        admitted.wait(seen);
    }
    ingress.close();
    closeReturned.store(true);
    // The consumer and the producers are still running here: a permit accepted just before close()
    // may not even be posted yet, and the wait has to cover it. The producers are joined before
    // finish(), since a permit posted after the consumer's thread has ended would stay in the
    // queue.
    const bool drained = ingress.waitUntilDrained(platform::RealDispatcher::process().now() + 10s);
    for (auto& t : producers) t.join();
    consumer.finish();

    EXPECT_TRUE(drained);
    EXPECT_EQ(acceptedAfterClose.load(), 0);
    const auto s = ingress.snapshot();
    EXPECT_EQ(s.pending, 0);
    EXPECT_TRUE(s.isClosed);
    EXPECT_LE(s.maximumObservedPending, 8);
    EXPECT_EQ(s.accepted, static_cast<std::int64_t>(sequences.size()));
    EXPECT_EQ(s.accepted, consumer.completed());
    EXPECT_EQ(s.invalidCompletions, 0);
    EXPECT_EQ(s.callbacksSeen, decisions.load());
    EXPECT_EQ(s.callbacksSeen, s.accepted + s.staleGeneration + s.backpressured + s.closed);
    EXPECT_EQ(s.staleGeneration, 0);
    EXPECT_GE(s.closed, kProducers);
    // Every permit carried its own sequence, from 1 upwards without gaps.
    std::sort(sequences.begin(), sequences.end());
    ASSERT_FALSE(sequences.empty());
    // The three checks work together after the sort: {1, 2, 4} fails on the last value (4 for 3
    // permits), while {1, 1, 3} passes front and back and is caught by the search for equal
    // neighbours.
    EXPECT_EQ(sequences.front(), 1u);
    EXPECT_EQ(sequences.back(), sequences.size());
    EXPECT_EQ(std::adjacent_find(sequences.begin(), sequences.end()), sequences.end());
}

TEST(TypedAudioIngressConcurrencyTest, DrainWaitWakesOnTheLastCompletion) {
    const AudioIngressGeneration generation{AudioIngressDomain::legacyMicrophone, 1, 0};
    // Repeated with a new ingress, so that the last of the five completions may fall before,
    // during or after the start of the wait in different rounds. A missed wake-up would show as a
    // drain that runs into its 10 s deadline.
    for (int round = 0; round < 50; ++round) {
        TypedAudioIngress ingress(8, platform::RealDispatcher::process());
        ingress.activate(generation);
        std::vector<AudioIngressPermit> permits;
        for (int i = 0; i < 5; ++i) permits.push_back(*ingress.admit(generation).permit());
        ingress.close();

        std::thread stateQueue([&] {
            for (const auto& permit : permits) ingress.complete(permit);
        });
        EXPECT_TRUE(ingress.waitUntilDrained(platform::RealDispatcher::process().now() + 10s));
        stateQueue.join();
        EXPECT_EQ(ingress.snapshot().pending, 0);
    }
}

TEST(TypedAudioIngressConcurrencyTest, HandOverNeverAdmitsARetiredGeneration) {
    const AudioIngressGeneration incumbent{AudioIngressDomain::legacyMicrophone, 1, 1};
    const AudioIngressGeneration candidate{AudioIngressDomain::sourceTransaction, 2, 1};
    TypedAudioIngress ingress(8, platform::RealDispatcher::process());
    ingress.activate(incumbent);
    PermitConsumer consumer(ingress);

    std::atomic<bool> retired{false};
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> incumbentAfterRetire{0};
    std::atomic<std::int64_t> candidateAccepted{0};
    auto producer = [&](const AudioIngressGeneration& g, bool isIncumbent) {
        while (!stop.load()) {
            // Sampled before admit() for the same reason as the closed flag above: only an
            // admission begun after the hand-over was finished counts as wrong.
            const bool retiredBefore = retired.load();
            const auto d = ingress.admit(g);
            if (!d.isAccepted()) continue;
            if (isIncumbent && retiredBefore) incumbentAfterRetire.fetch_add(1);
            if (!isIncumbent) candidateAccepted.fetch_add(1);
            consumer.post(*d.permit());
        }
    };
    std::thread a(producer, incumbent, true);
    std::thread b(producer, candidate, false);

    std::this_thread::sleep_for(5ms);
    // The hand-over runs while both producers keep calling admit(): the candidate is activated
    // beside the incumbent, the incumbent is suspended and invalidated, then the candidate is
    // promoted. The pauses before and after the activation let calls fall into both phases.
    ASSERT_TRUE(ingress.activateCandidate(candidate));
    std::this_thread::sleep_for(5ms);
    const auto stillPending = ingress.suspendActive(incumbent);
    ASSERT_TRUE(stillPending.has_value());
    EXPECT_LE(*stillPending, 8);
    ingress.invalidate(incumbent);
    ASSERT_TRUE(ingress.promoteCandidate(candidate));
    retired.store(true);
    // Let both producers keep going until the new generation has been admitted a while.
    const auto acceptedAtRetire = candidateAccepted.load();
    const auto limit = std::chrono::steady_clock::now() + 20s;
    // Counts from the value at retirement, so the wait is for 200 more candidate admissions; the
    // 20 s limit ends it if nothing is admitted any more.
    while (candidateAccepted.load() < acceptedAtRetire + 200 &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    stop.store(true);
    a.join();
    b.join();
    ingress.close();
    EXPECT_TRUE(ingress.waitUntilDrained(platform::RealDispatcher::process().now() + 10s));
    consumer.finish();

    EXPECT_EQ(incumbentAfterRetire.load(), 0);
    EXPECT_GT(candidateAccepted.load(), 0);
    EXPECT_EQ(ingress.pendingCount(incumbent), 0);
    EXPECT_EQ(ingress.snapshot().invalidCompletions, 0);
}

}  // namespace
}  // namespace zelvar::audio
