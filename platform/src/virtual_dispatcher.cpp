/*
 * Runs dispatch queues on virtual time: work waits in one map ordered by due time, and the clock
 * jumps to that time instead of sleeping. Queues post into a shared Core, and the run methods and
 * waitUntil() on the owner thread take work out through runOne(), differing mainly in the time
 * limit they pass. Work runs on the calling thread with the Core mutex released, so it can post
 * more work or wait in turn.
 */
#include "zelvar/platform/virtual_dispatcher.h"

#include <limits>
#include <map>

namespace zelvar::platform {

namespace {

class VirtualQueue;

constexpr AwakeTime kForever = AwakeTime::max();

// How long a wait that cannot make progress on virtual time sleeps in real time before it looks
// again for work posted by other threads.
constexpr auto kRealTimePoll = std::chrono::milliseconds(1);

}  // namespace

struct VirtualDispatcher::Core {
    explicit Core(ManualClock::Start start) : clock(start), owner(std::this_thread::get_id()) {}

    bool post(std::shared_ptr<VirtualQueue> queue, Task work, Duration delay);
    // Runs the first runnable piece of work due at or before `limit`, moving the clock to its
    // due time. False when there is none.
    bool runOne(AwakeTime limit);
    bool onOwnerThread() const { return std::this_thread::get_id() == owner; }

    ManualClock clock;
    const std::thread::id owner;

    struct Entry {
        std::shared_ptr<VirtualQueue> queue;
        Task work;
    };
    // Guards the pending map, the sequence number and the two flags below. It must not be held
    // while work runs, because posting locks it.
    mutable std::mutex mutex;
    // Keyed by due time and then sequence number, so work due at the same instant runs in the
    // order it was posted.
    std::map<std::pair<AwakeTime, std::uint64_t>, Entry> pending;
    std::uint64_t nextSeq = 0;
    bool shutDown = false;
    bool mainStopRequested = false;

    std::shared_ptr<VirtualQueue> main;
};

namespace {

class VirtualQueue final : public DispatchQueue {
public:
    VirtualQueue(VirtualDispatcher& dispatcher, std::shared_ptr<VirtualDispatcher::Core> core,
                 std::string label, Kind kind)
        : DispatchQueue(dispatcher, std::move(label), kind, core->owner), core_(std::move(core)) {}

    bool postDelayed(Task work, Duration delay) override {
        return core_->post(std::static_pointer_cast<VirtualQueue>(shared_from_this()),
                           std::move(work), delay);
    }

    // A serial queue cannot start work while it is running some (a wait inside that work runs
    // other queues only). Touched on the owner thread only.
    bool blocked() const { return kind() != Kind::concurrent && running_ > 0; }

    void run(Task& work) {
        // A count and not a flag, because a wait inside a concurrent queue's work can start more
        // work from the same queue.
        ++running_;
        runWork(work);
        --running_;
    }

private:
    const std::shared_ptr<VirtualDispatcher::Core> core_;
    int running_ = 0;
};

}  // namespace

bool VirtualDispatcher::Core::post(std::shared_ptr<VirtualQueue> queue, Task work, Duration delay) {
    std::lock_guard lock(mutex);
    if (shutDown) {
        return false;
    }
    // A negative delay counts as zero, so work is not queued for a time before the present.
    const AwakeTime due = clock.awakeNow() + (delay > Duration::zero() ? delay : Duration::zero());
    pending.emplace(std::pair(due, nextSeq++), Entry{std::move(queue), std::move(work)});
    return true;
}

bool VirtualDispatcher::Core::runOne(AwakeTime limit) {
    std::unique_lock lock(mutex);
    auto it = pending.begin();
    // Skips work whose serial or main queue is busy further up the stack. If such a queue has work
    // due at 1 s and a free queue at 2 s, the free one runs and the clock moves to 2 s.
    while (it != pending.end() && it->first.first <= limit && it->second.queue->blocked()) {
        ++it;
    }
    if (it == pending.end() || it->first.first > limit) {
        return false;
    }
    auto node = pending.extract(it);
    lock.unlock();
    // Work that was passed over while its queue was blocked can be overdue by now. It then runs at
    // the current time and the clock stays put.
    if (node.key().first > clock.awakeNow()) {
        clock.advanceTo(node.key().first);
    }
    node.mapped().queue->run(node.mapped().work);
    return true;
}

VirtualDispatcher::VirtualDispatcher(ManualClock::Start start)
    : core_(std::make_shared<Core>(start)) {
    core_->main = std::make_shared<VirtualQueue>(*this, core_, "main", DispatchQueue::Kind::main);
}

VirtualDispatcher::~VirtualDispatcher() {
    decltype(core_->pending) dropped;
    {
        std::lock_guard lock(core_->mutex);
        core_->shutDown = true;
        // The tasks are moved out and destroyed after the lock is released. A destructor that
        // posts work then gets false instead of deadlocking on the mutex.
        dropped.swap(core_->pending);
    }
    dropped.clear();
    // The main queue holds the Core and the Core holds the main queue; without this reset neither
    // would be freed.
    core_->main.reset();
}

std::shared_ptr<DispatchQueue> VirtualDispatcher::makeSerialQueue(std::string label) {
    return std::make_shared<VirtualQueue>(*this, core_, std::move(label),
                                          DispatchQueue::Kind::serial);
}

// The width is ignored, since work runs on the thread driving the dispatcher and overlaps only
// through nested waits.
std::shared_ptr<DispatchQueue> VirtualDispatcher::makeConcurrentQueue(std::string label, int) {
    return std::make_shared<VirtualQueue>(*this, core_, std::move(label),
                                          DispatchQueue::Kind::concurrent);
}

DispatchQueue& VirtualDispatcher::mainQueue() { return *core_->main; }

const Clock& VirtualDispatcher::clock() const { return core_->clock; }

ManualClock& VirtualDispatcher::manualClock() { return core_->clock; }

void VirtualDispatcher::runMain() {
    for (;;) {
        {
            std::lock_guard lock(core_->mutex);
            // Tested before each piece of work. A stop requested while no loop is running is kept,
            // and makes the next runMain() return at once.
            if (core_->mainStopRequested) {
                core_->mainStopRequested = false;
                return;
            }
        }
        if (!core_->runOne(kForever)) {
            return;
        }
    }
}

void VirtualDispatcher::stopMain() {
    std::lock_guard lock(core_->mutex);
    core_->mainStopRequested = true;
}

void VirtualDispatcher::runUntilIdle() {
    // The limit is read again for each piece, so work posted without delay by earlier work runs
    // too, as does work that became due because a task advanced the clock.
    while (core_->runOne(core_->clock.awakeNow())) {
    }
}

void VirtualDispatcher::fastForwardBy(Duration d) {
    // The end is fixed up front. From 10 s with d = 5 s, work due at 12 s that posts more with a 2
    // s delay sees it run at 14 s, while a 4 s delay leaves it pending at 16 s.
    const AwakeTime end = core_->clock.awakeNow() + (d > Duration::zero() ? d : Duration::zero());
    while (core_->runOne(end)) {
    }
    core_->clock.advanceTo(end);
}

void VirtualDispatcher::runUntilEmpty() {
    while (core_->runOne(kForever)) {
    }
}

// Runs nothing: work that becomes due waits for the next run call.
void VirtualDispatcher::advanceClock(Duration d) { core_->clock.advance(d); }

std::size_t VirtualDispatcher::pendingTaskCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->pending.size();
}

std::optional<Duration> VirtualDispatcher::nextPendingDelay() const {
    std::lock_guard lock(core_->mutex);
    if (core_->pending.empty()) {
        return std::nullopt;
    }
    const Duration d = core_->pending.begin()->first.first - core_->clock.awakeNow();
    return d > Duration::zero() ? d : Duration::zero();
}

bool VirtualDispatcher::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  const std::function<bool()>& ready,
                                  std::optional<AwakeTime> deadline) {
    if (!core_->onOwnerThread()) {
        // Another thread: block in real time until the state changes or virtual time passes
        // the deadline.
        while (!ready()) {
            if (deadline && core_->clock.awakeNow() >= *deadline) {
                return false;
            }
            cv.wait_for(lock, kRealTimePoll);
        }
        return true;
    }
    while (!ready()) {
        const AwakeTime now = core_->clock.awakeNow();
        // A deadline already passed still lets due work run: with deadline 8 s and now 10 s, the
        // limit is 10 s.
        const AwakeTime limit = deadline ? std::max(*deadline, now) : kForever;
        // Released so that the work, or another thread, can take the caller's mutex and change the
        // state being waited for.
        lock.unlock();
        const bool ran = core_->runOne(limit);
        lock.lock();
        if (ran) {
            continue;
        }
        if (deadline) {
            // Another thread may have changed the state while the lock was free, so it is checked
            // once more before reporting a timeout.
            if (ready()) {
                return true;
            }
            core_->clock.advanceTo(*deadline);
            return false;
        }
        // Nothing left to run on virtual time: only another thread can help now.
        cv.wait_for(lock, kRealTimePoll);
    }
    return true;
}

}  // namespace zelvar::platform
