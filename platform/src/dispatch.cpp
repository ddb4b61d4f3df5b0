/*
 * Provides work items, groups, semaphores and timers on top of two primitives: a queue's
 * postDelayed and the dispatcher's waitUntil. Work reaches a queue through postDelayed, and
 * runWork marks that queue as current on the thread, which is what sync and the precondition
 * checks test. Groups, semaphores and timers keep their data in a shared State behind a mutex, so
 * work that is still pending can outlive the handle that posted it. Blocking calls go through the
 * dispatcher, which also supplies the clock for deadlines.
 */
#include "zelvar/platform/dispatch.h"

#include <string>

#include "zelvar/base/precondition.h"

namespace zelvar::platform {

namespace {

// Queue whose work this thread is running, or null outside such work. Set and restored by runWork.
thread_local const DispatchQueue* tCurrentQueue = nullptr;

[[noreturn]] void fatal(const std::string& message) {
    base::abort_with_message("dispatch: " + message);
}

}  // namespace

std::shared_ptr<DispatchWorkItem> DispatchWorkItem::make(std::function<void()> body) {
    return std::make_shared<DispatchWorkItem>(std::move(body));
}

DispatchWorkItem::DispatchWorkItem(std::function<void()> body) : body_(std::move(body)) {}

// Cancellation is tested once, before the body starts, so cancelling a body that is already
// running does not interrupt it.
void DispatchWorkItem::perform() {
    if (!cancelled_.load() && body_) {
        body_();
    }
}

void DispatchWorkItem::cancel() { cancelled_.store(true); }

bool DispatchWorkItem::isCancelled() const { return cancelled_.load(); }

bool DispatchQueue::asyncAt(AwakeTime deadline, Task work) {
    Duration delay = deadline - dispatcher_.now();
    // A deadline already past gives a negative delay, which is posted as zero: 5 ms late becomes
    // "run now".
    return postDelayed(std::move(work), delay < Duration::zero() ? Duration::zero() : delay);
}

bool DispatchQueue::async(std::shared_ptr<DispatchWorkItem> item) {
    return asyncAfter(Duration::zero(), std::move(item));
}

bool DispatchQueue::asyncAfter(Duration delay, std::shared_ptr<DispatchWorkItem> item) {
    // The posted closure shares ownership of the item, so the caller may drop its reference and
    // still cancel through another one until the work starts.
    return postDelayed([item = std::move(item)] { item->perform(); }, delay);
}

bool DispatchQueue::asyncAfter(Duration delay, const DispatchGroup& group, Task work) {
    // Enter before posting: the work may finish before postDelayed returns, and its leave would
    // then find a count of zero and abort.
    group.enter();
    const bool posted = postDelayed(
        [group, work = std::move(work)]() mutable {
            work();
            group.leave();
        },
        delay);
    // Work that was refused will not run its own leave, so the enter is undone here; otherwise
    // waiters would wait for it for ever.
    if (!posted) {
        group.leave();
    }
    return posted;
}

const DispatchQueue* DispatchQueue::current() { return tCurrentQueue; }

bool DispatchQueue::isCurrent() const {
    if (const DispatchQueue* running = tCurrentQueue) {
        return running == this;
    }
    // Outside any queue's work, the main thread counts as being on the main queue. While it runs
    // another queue's work, the test above decides instead, and main is not current.
    return kind_ == Kind::main && mainThread_ == std::this_thread::get_id();
}

void DispatchQueue::runWork(Task& work) {
    // The previous queue is put back afterwards so that work run from inside other work leaves the
    // outer queue current again.
    const DispatchQueue* previous = tCurrentQueue;
    tCurrentQueue = this;
    work();
    tCurrentQueue = previous;
}

void DispatchQueue::syncTask(Task work) {
    // Waiting here for work that can't start until the current work ends would deadlock. A
    // concurrent queue is exempt, as it may run the new work beside the waiting one.
    if (kind_ != Kind::concurrent && isCurrent()) {
        fatal("sync called on queue \"" + label_ + "\" from its own work would never return");
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the closure because the waiter may see done and return while the worker has yet
    // to call notify_all; a Done on this stack would be gone by then.
    auto done = std::make_shared<Done>();
    const bool posted = postDelayed(
        [done, work = std::move(work)]() mutable {
            work();
            {
                std::lock_guard lock(done->mutex);
                done->done = true;
            }
            done->cv.notify_all();
        },
        Duration::zero());
    if (!posted) {
        fatal("sync on queue \"" + label_ + "\" after its dispatcher shut down");
    }
    std::unique_lock lock(done->mutex);
    dispatcher_.waitUntil(
        lock, done->cv, [&done] { return done->done; }, std::nullopt);
}

void dispatchPreconditionOnQueue(const DispatchQueue& queue) {
    if (!queue.isCurrent()) {
        const DispatchQueue* current = DispatchQueue::current();
        fatal(
            "precondition failed: expected to run on queue \"" + queue.label() + "\", running " +
            (current ? "on queue \"" + current->label() + "\"" : std::string("outside any queue")));
    }
}

void dispatchPreconditionNotOnQueue(const DispatchQueue& queue) {
    if (queue.isCurrent()) {
        fatal("precondition failed: expected not to run on queue \"" + queue.label() + "\"");
    }
}

// State common to the closures and callers using a group. Notifications are held only while count
// is above zero; the leave that brings it to zero takes them all.
struct DispatchGroup::State {
    struct Pending {
        std::shared_ptr<DispatchQueue> queue;
        Task work;
    };

    explicit State(Dispatcher& d) : dispatcher(d) {}

    Dispatcher& dispatcher;
    std::mutex mutex;
    std::condition_variable cv;
    std::int64_t count = 0;
    std::vector<Pending> notifications;
};

DispatchGroup::DispatchGroup(Dispatcher& dispatcher)
    : state_(std::make_shared<State>(dispatcher)) {}

void DispatchGroup::enter() const {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave() const {
    std::vector<State::Pending> ready;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count == 0) {
            fatal("DispatchGroup::leave called more often than enter");
        }
        if (--state_->count == 0) {
            // Swapping the list out under the lock posts each notification once, and the posting
            // itself happens after unlocking so that queue code does not run with the group's
            // mutex held.
            ready.swap(state_->notifications);
            state_->cv.notify_all();
        }
    }
    for (auto& pending : ready) {
        pending.queue->async(std::move(pending.work));
    }
}

bool DispatchGroup::wait(std::optional<AwakeTime> deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->dispatcher.waitUntil(
        lock, state_->cv, [state = state_.get()] { return state->count == 0; }, deadline);
}

bool DispatchGroup::waitFor(Duration timeout) const {
    // The timeout becomes a deadline on the dispatcher's own clock, the one waitUntil works with.
    return wait(state_->dispatcher.now() + timeout);
}

void DispatchGroup::notify(DispatchQueue& queue, Task work) const {
    {
        std::lock_guard lock(state_->mutex);
        // Testing the count and storing the work under one lock keeps a concurrent leave from
        // reaching zero in between, which would strand the notification. The stored shared pointer
        // keeps the queue alive until then.
        if (state_->count != 0) {
            state_->notifications.push_back(
                State::Pending{queue.shared_from_this(), std::move(work)});
            return;
        }
    }
    queue.async(std::move(work));
}

struct DispatchSemaphore::State {
    State(Dispatcher& d, std::int64_t v) : dispatcher(d), value(v) {}

    Dispatcher& dispatcher;
    std::mutex mutex;
    std::condition_variable cv;
    std::int64_t value;
};

DispatchSemaphore::DispatchSemaphore(Dispatcher& dispatcher, std::int64_t value)
    : state_(std::make_shared<State>(dispatcher, value)) {}

void DispatchSemaphore::signal() const {
    std::lock_guard lock(state_->mutex);
    ++state_->value;
    // Wakes all waiters, but each retests value under the lock: with value going from 0 to 1 and
    // two waiters, one takes it back to 0 and the other goes on waiting.
    state_->cv.notify_all();
}

bool DispatchSemaphore::wait(AwakeTime deadline) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->dispatcher.waitUntil(
            lock, state_->cv, [state = state_.get()] { return state->value > 0; }, deadline)) {
        // Timed out: value is left untouched, since nothing was acquired.
        return false;
    }
    --state_->value;
    return true;
}

void DispatchSemaphore::wait() const {
    std::unique_lock lock(state_->mutex);
    state_->dispatcher.waitUntil(
        lock, state_->cv, [state = state_.get()] { return state->value > 0; }, std::nullopt);
    --state_->value;
}

bool DispatchSemaphore::waitFor(Duration timeout) const {
    return wait(state_->dispatcher.now() + timeout);
}

// Timer sources.

namespace {
// Shorter intervals are raised to this. A zero interval would divide by zero in tick's catch-up
// and re-arm without pause.
constexpr Duration kMinimumInterval = std::chrono::milliseconds(1);
}

// Timer state, kept alive by posted ticks as well as by the TimerSource. A posted tick can't be
// withdrawn; it is made stale by raising generation.
struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
    explicit State(std::shared_ptr<DispatchQueue> q) : queue(std::move(q)) {}

    // Posts the tick for the current schedule. Called with `mutex` held.
    void arm() {
        // The tick carries the generation it was armed for: if schedule moves it from 1 to 2, the
        // tick holding 1 returns without running the handler.
        const std::uint64_t armed = generation;
        Duration delay = nextDeadline - queue->dispatcher().now();
        if (delay < Duration::zero()) {
            delay = Duration::zero();
        }
        queue->postDelayed([self = shared_from_this(), armed] { self->tick(armed); }, delay);
    }

    void tick(std::uint64_t armed) {
        std::shared_ptr<std::function<void()>> run;
        {
            std::lock_guard lock(mutex);
            if (cancelled || armed != generation) {
                return;
            }
            // Holding a reference lets the handler run unlocked, so it may call schedule or cancel
            // on its own timer, and stays alive if it is replaced meanwhile.
            run = handler;
        }
        if (run && *run) {
            (*run)();
        }
        std::lock_guard lock(mutex);
        // Checked again because the handler may have cancelled or rescheduled. A reschedule has
        // already armed its own tick, and arming here too would start a second chain. A one-shot
        // timer also ends here.
        if (cancelled || armed != generation || !interval) {
            return;
        }
        // Advances from the previous deadline, not from now, so handler time does not add up as
        // drift.
        nextDeadline += *interval;
        const AwakeTime now = queue->dispatcher().now();
        if (nextDeadline < now) {
            // Late: drop the ticks that were missed, keeping the phase.
            const auto periods = (now - nextDeadline + *interval - Duration(1)) / *interval;
            nextDeadline += *interval * periods;
        }
        arm();
    }

    const std::shared_ptr<DispatchQueue> queue;
    std::mutex mutex;
    std::shared_ptr<std::function<void()>> handler;
    std::optional<Duration> interval;
    AwakeTime nextDeadline{};
    std::uint64_t generation = 0;
    bool scheduled = false;
    bool resumed = false;
    bool cancelled = false;
};

TimerSource::TimerSource(DispatchQueue& queue)
    : state_(std::make_shared<State>(queue.shared_from_this())) {}

// Needed because pending ticks hold the state: without it a repeating timer would go on re-arming
// after its owner is gone.
TimerSource::~TimerSource() { cancel(); }

void TimerSource::setEventHandler(std::function<void()> handler) {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
        state_->handler = std::move(shared);
    }
}

void TimerSource::schedule(Duration delay, std::optional<Duration> interval, Duration) {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
        return;
    }
    if (delay < Duration::zero()) {
        delay = Duration::zero();
    }
    if (interval && *interval < kMinimumInterval) {
        interval = kMinimumInterval;
    }
    ++state_->generation;
    state_->interval = interval;
    // The delay counts from this call even if resume comes later; a resume after the deadline arms
    // with zero delay.
    state_->nextDeadline = state_->queue->dispatcher().now() + delay;
    state_->scheduled = true;
    if (state_->resumed) {
        state_->arm();
    }
}

void TimerSource::resume() {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled || state_->resumed) {
        return;
    }
    // Schedule and resume may come in either order; whichever is second arms the first tick.
    state_->resumed = true;
    if (state_->scheduled) {
        state_->arm();
    }
}

void TimerSource::cancel() {
    // The handler's captures may have destructors that call back into this timer, which would
    // deadlock on the mutex if they ran under it.
    std::shared_ptr<std::function<void()>> released;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        ++state_->generation;
        released = std::move(state_->handler);
    }
    // `released` (and what the handler captured) is destroyed here, outside the lock.
}

bool TimerSource::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace zelvar::platform
