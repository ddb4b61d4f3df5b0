/*
 * Runs dispatch queues on real threads: a pool that grows on demand, a timer thread, and whichever
 * thread calls runMain(). A post either goes to enqueue() at once or waits in the timer map until
 * timerLoop() passes it there. Pool queues then submit drains, while main queue work waits for
 * runMainLoop(). Queues share ownership of the Core, which holds the locks and threads, and
 * shutdown() closes posting before it stops the threads.
 */
#include "zelvar/platform/real_dispatcher.h"

#include <deque>
#include <map>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace zelvar::platform {

namespace {

std::chrono::steady_clock::time_point toSteady(AwakeTime t) {
    // Both are CLOCK_MONOTONIC on this platform (see clock.h).
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(t.time_since_epoch()));
}

class RealQueue;

}  // namespace

struct RealDispatcher::Core {
    explicit Core(RealDispatcher& owner) : owner(owner) {}

    // Hands a piece of internal work (a queue drain) to the pool, starting a worker when every
    // worker is busy.
    void submit(std::move_only_function<void()> job) {
        std::lock_guard lock(poolMutex);
        ready.push_back(std::move(job));
        // Compares jobs with idle workers, not just whether one is idle, because a notified worker
        // counts as idle until it wakes. With one idle worker and two quick submits, the second
        // sees 2 > 1 and starts a thread.
        if (static_cast<int>(ready.size()) > idle) {
            workers.emplace_back([this] { workerLoop(); });
        } else {
            poolCv.notify_one();
        }
    }

    void workerLoop() {
        std::unique_lock lock(poolMutex);
        for (;;) {
            ++idle;
            // Stopping does not discard jobs: a worker leaves only once ready is empty.
            poolCv.wait(lock, [this] { return !ready.empty() || poolStopping; });
            --idle;
            if (ready.empty()) {
                return;  // stopping, nothing left
            }
            auto job = std::move(ready.front());
            ready.pop_front();
            lock.unlock();
            job();
            // Destroys the job, and the queue reference it may hold, before poolMutex is taken
            // again.
            job = nullptr;
            lock.lock();
        }
    }

    bool addTimer(std::shared_ptr<RealQueue> queue, Task work, AwakeTime due);
    void timerLoop();
    void shutdown();

    RealDispatcher& owner;

    // Held shared while posting, exclusively while shutting down: after shutdown() takes it,
    // nothing new reaches a queue or the pool.
    std::shared_mutex postGate;
    // Written under the exclusive postGate and read under the shared one.
    bool shutDown = false;

    std::mutex poolMutex;
    std::condition_variable poolCv;
    std::deque<std::move_only_function<void()>> ready;
    std::vector<std::thread> workers;
    // Workers currently waiting in workerLoop(); guarded by poolMutex.
    int idle = 0;
    bool poolStopping = false;

    struct Delayed {
        std::shared_ptr<RealQueue> queue;
        Task work;
    };
    std::mutex timerMutex;
    std::condition_variable timerCv;
    // Ordered by due time, then by sequence number, so timers due at the same instant fire in the
    // order they were added.
    std::map<std::pair<AwakeTime, std::uint64_t>, Delayed> timers;
    std::uint64_t nextTimerSeq = 0;
    bool timersStopping = false;
    std::thread timerThread;

    std::shared_ptr<RealQueue> main;
    std::mutex mainMutex;
    std::condition_variable mainCv;
    bool mainStopRequested = false;
};

namespace {

class RealQueue final : public DispatchQueue {
public:
    RealQueue(RealDispatcher& dispatcher, std::shared_ptr<RealDispatcher::Core> core,
              std::string label, Kind kind, int width, std::thread::id mainThread = {})
        : DispatchQueue(dispatcher, std::move(label), kind, mainThread),
          core_(std::move(core)),
          width_(width < 1 ? 1 : width) {}

    bool postDelayed(Task work, Duration delay) override {
        // A zero or negative delay skips the timer thread. True means the work was accepted; a
        // delayed task can still be dropped by shutdown().
        if (delay > Duration::zero()) {
            return core_->addTimer(std::static_pointer_cast<RealQueue>(shared_from_this()),
                                   std::move(work), RealClock::instance().awakeNow() + delay);
        }
        return enqueue(std::move(work));
    }

    // Makes `work` ready on this queue now.
    bool enqueue(Task work) {
        // Held until submit() returns, so shutdown() cannot close the gate between queueing the
        // work and starting its drain.
        std::shared_lock gate(core_->postGate);
        if (core_->shutDown) {
            return false;
        }
        if (kind() == Kind::main) {
            {
                std::lock_guard lock(core_->mainMutex);
                tasks_.push_back(std::move(work));
            }
            core_->mainCv.notify_all();
            return true;
        }
        bool startDrain = false;
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(work));
            // At most width_ drains exist at a time. With width 2, the first two posts start
            // drains and a third just waits in tasks_ for either. Width 1 gives serial, first-in
            // first-out execution.
            if (running_ < width_) {
                ++running_;
                startDrain = true;
            }
        }
        if (startDrain) {
            // The captured pointer keeps the queue alive until its drain ends, even if the caller
            // has let go of it.
            core_->submit([self = std::static_pointer_cast<RealQueue>(shared_from_this())] {
                self->drain();
            });
        }
        return true;
    }

    // One drain per admitted slot: it runs work until the queue is empty.
    void drain() {
        for (;;) {
            Task work;
            {
                std::lock_guard lock(mutex_);
                // The empty test and the decrement share one lock. Otherwise a post could land
                // between them, see a full running_ and start no drain, leaving its task stranded.
                if (tasks_.empty()) {
                    --running_;
                    return;
                }
                work = std::move(tasks_.front());
                tasks_.pop_front();
            }
            runWork(work);
        }
    }

    // Main queue: runs work until a stop is requested. Only one thread may run it.
    void runMainLoop() {
        std::unique_lock lock(core_->mainMutex);
        for (;;) {
            core_->mainCv.wait(lock,
                               [this] { return core_->mainStopRequested || !tasks_.empty(); });
            // Stop is checked before tasks, so queued work stays for a later run. Clearing the
            // flag makes that later run possible, and a stop requested beforehand ends the next
            // run at once.
            if (core_->mainStopRequested) {
                core_->mainStopRequested = false;
                return;
            }
            Task work = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            runWork(work);
            // Captured objects are destroyed while mainMutex is free, because a destructor that
            // posts to the main queue would need that lock.
            work = nullptr;
            lock.lock();
        }
    }

private:
    const std::shared_ptr<RealDispatcher::Core> core_;
    const int width_;
    std::mutex mutex_;  // guards tasks_ and running_ (the main queue uses core_->mainMutex)
    std::deque<Task> tasks_;
    int running_ = 0;
};

}  // namespace

bool RealDispatcher::Core::addTimer(std::shared_ptr<RealQueue> queue, Task work, AwakeTime due) {
    {
        std::shared_lock gate(postGate);
        if (shutDown) {
            return false;
        }
        std::lock_guard lock(timerMutex);
        // The timer thread sleeps until the earliest due time, so it needs waking only when this
        // entry becomes the new front.
        const bool earliest = timers.empty() || due < timers.begin()->first.first;
        timers.emplace(std::pair(due, nextTimerSeq++), Delayed{std::move(queue), std::move(work)});
        if (!earliest) {
            return true;
        }
    }
    timerCv.notify_all();
    return true;
}

void RealDispatcher::Core::timerLoop() {
    std::unique_lock lock(timerMutex);
    for (;;) {
        if (timersStopping) {
            return;
        }
        if (timers.empty()) {
            timerCv.wait(lock);
            continue;
        }
        const AwakeTime due = timers.begin()->first.first;
        if (due > RealClock::instance().awakeNow()) {
            // After any wake-up the loop looks at the front again, which covers early wake-ups,
            // newly added earlier timers and stopping.
            timerCv.wait_until(lock, toSteady(due));
            continue;
        }
        auto node = timers.extract(timers.begin());
        // enqueue() takes postGate, and addTimer() takes postGate before timerMutex. Releasing
        // timerMutex here avoids the opposite lock order.
        lock.unlock();
        node.mapped().queue->enqueue(std::move(node.mapped().work));
        node = {};
        lock.lock();
    }
}

void RealDispatcher::Core::shutdown() {
    {
        // Taking the gate exclusively waits for posts in progress. It is released before the
        // joins, since the timer thread may be inside enqueue() and need it.
        std::unique_lock gate(postGate);
        shutDown = true;
    }
    decltype(timers) dropped;
    {
        std::lock_guard lock(timerMutex);
        timersStopping = true;
        // Swapped out so that the pending tasks are destroyed after timerMutex is released. They
        // are never run.
        dropped.swap(timers);
    }
    timerCv.notify_all();
    if (timerThread.joinable()) {
        timerThread.join();
    }
    dropped.clear();
    {
        std::lock_guard lock(poolMutex);
        poolStopping = true;
    }
    poolCv.notify_all();
    // No new worker can start now: only posts start drains, and posting is closed.
    for (auto& worker : workers) {
        // Waits for pool work already queued, as the workers empty ready before they exit.
        worker.join();
    }
}

RealDispatcher::RealDispatcher() : core_(std::make_shared<Core>(*this)) {
    // The constructing thread is recorded as the main thread.
    core_->main = std::make_shared<RealQueue>(*this, core_, "main", DispatchQueue::Kind::main, 1,
                                              std::this_thread::get_id());
    // A raw pointer suffices because shutdown() joins this thread before the destructor releases
    // the core.
    core_->timerThread = std::thread([core = core_.get()] { core->timerLoop(); });
}

RealDispatcher::~RealDispatcher() {
    core_->shutdown();
    // The main queue refers back to the core; let both go.
    core_->main.reset();
}

RealDispatcher& RealDispatcher::process() {
    // Never deleted, so the destructor does not run at process exit and references stay usable
    // during static destruction.
    static RealDispatcher* dispatcher = new RealDispatcher();
    return *dispatcher;
}

std::shared_ptr<DispatchQueue> RealDispatcher::makeSerialQueue(std::string label) {
    return std::make_shared<RealQueue>(*this, core_, std::move(label), DispatchQueue::Kind::serial,
                                       1);
}

std::shared_ptr<DispatchQueue> RealDispatcher::makeConcurrentQueue(std::string label, int width) {
    // A width below 1 is raised to 1 by the RealQueue constructor.
    return std::make_shared<RealQueue>(*this, core_, std::move(label),
                                       DispatchQueue::Kind::concurrent, width);
}

DispatchQueue& RealDispatcher::mainQueue() { return *core_->main; }

const Clock& RealDispatcher::clock() const { return RealClock::instance(); }

void RealDispatcher::runMain() { core_->main->runMainLoop(); }

void RealDispatcher::stopMain() {
    {
        // The flag is set under mainMutex so that the loop cannot miss the notification between
        // testing its condition and going to sleep.
        std::lock_guard lock(core_->mainMutex);
        core_->mainStopRequested = true;
    }
    core_->mainCv.notify_all();
}

bool RealDispatcher::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                               const std::function<bool()>& ready,
                               std::optional<AwakeTime> deadline) {
    if (!deadline) {
        cv.wait(lock, ready);
        return true;
    }
    // The caller holds lock on entry. At the deadline the result is whatever ready() returns then,
    // so a condition met late still counts as success.
    return cv.wait_until(lock, toSteady(*deadline), ready);
}

int RealDispatcher::workerThreadCountForTesting() const {
    std::lock_guard lock(core_->poolMutex);
    // Finished workers are not removed from the vector, so this counts the threads started so far,
    // busy or idle.
    return static_cast<int>(core_->workers.size());
}

}  // namespace zelvar::platform
