// A dispatcher on virtual time, for deterministic tests.
//
// The test thread is the thread that created the dispatcher; only it drives the dispatcher
// (runUntilIdle(), fastForwardBy(), runUntilEmpty(), runMain()), and all queued work runs on
// it, one piece at a time, ordered by ready time and then by posting order. Serial queues keep
// FIFO; concurrent queues run their work in FIFO too, one at a time (the width is not used: a
// wait inside concurrent-queue work may run more work of that queue, as a real thread pool
// would). The main queue is current on the test thread outside other queues' work. Time is a
// ManualClock that only moves when the test moves it; delayed work and timers run when virtual
// time reaches them, with the clock set to their exact due time.
//
// Waits (`sync`, DispatchGroup::wait, DispatchSemaphore::wait) called on the test thread do not
// block: they run queued work and move virtual time forward to the next due work, up to their
// deadline. A wait whose deadline passes returns at exactly the deadline.
//
// What still runs in real time, even here:
//  - std::this_thread::sleep_for and any other direct sleep or blocking call;
//  - waits called from threads other than the test thread (they block, polling the state);
//  - a wait on the test thread with no deadline when no work is left to run: it blocks until
//    another thread satisfies it or posts work;
//  - signal sources (signals are read by a real thread, then their handler is queued here);
//  - file operations and any thread the code under test starts itself.
// Work may be posted from any thread; it only runs on the test thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

#include "zelvar/platform/dispatch.h"

namespace zelvar::platform {

class VirtualDispatcher final : public Dispatcher {
public:
    VirtualDispatcher() : VirtualDispatcher(ManualClock::Start{}) {}
    explicit VirtualDispatcher(ManualClock::Start start);
    ~VirtualDispatcher() override;
    VirtualDispatcher(const VirtualDispatcher&) = delete;
    VirtualDispatcher& operator=(const VirtualDispatcher&) = delete;

    std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) override;
    std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label, int width) override;
    using Dispatcher::makeConcurrentQueue;
    DispatchQueue& mainQueue() override;
    const Clock& clock() const override;
    void runMain() override;
    void stopMain() override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const std::function<bool()>& ready, std::optional<AwakeTime> deadline) override;

    // The virtual clock (continuous, awake and wall time move together).
    ManualClock& manualClock();

    // Runs every piece of work that is ready at the current virtual time, including work it
    // posts without delay, until none is left. Time does not move.
    void runUntilIdle();
    // Moves virtual time forward by `d`, running work as it falls due with the clock set to its
    // due time; ends with the clock at exactly now + d and everything ready run.
    void fastForwardBy(Duration d);
    // Runs work until nothing at all is queued, moving time to each next due piece.
    void runUntilEmpty();
    // Moves the clock without running anything.
    void advanceClock(Duration d);

    std::size_t pendingTaskCount() const;
    // Delay until the next queued work is due (zero when some is ready); empty when none.
    std::optional<Duration> nextPendingDelay() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace zelvar::platform
