// Work queues, groups, semaphores and timer sources: the layer the recorder schedules all of its
// work through.
//
// Shape
//   A `Dispatcher` makes queues and owns the awake clock they measure delays on. There are two:
//   `RealDispatcher` (real_dispatcher.h: worker threads, real time) and `VirtualDispatcher`
//   (virtual_dispatcher.h: everything runs on the test thread, time moves only when the test
//   moves it). Code takes a `Dispatcher&` or a `DispatchQueue&` and is written once for both.
//
// Queues
//   - A serial queue runs one piece of work at a time, in the order it became ready (FIFO).
//   - A concurrent queue runs up to `width` pieces of work at once, starting them in FIFO order.
//     In the real dispatcher a piece of work that blocks keeps its thread; another thread is
//     started for the next admitted piece, so blocked work never starves the rest of the queue.
//   - The main queue is a serial queue drained by the thread that runs `Dispatcher::runMain()`.
//
// Contract of `DispatchQueue::postDelayed`, the one entry point every other way of submitting
// work goes through:
//   - It never runs the work synchronously, even with a zero delay.
//   - Work never runs before its delay has passed on the dispatcher's awake clock. On one queue,
//     of two pieces posted with delays d1 < d2 at the same moment, the first runs first; equal
//     ready times run in posting order.
//   - It returns false, and drops the work, only when the dispatcher has shut down.
//   - It may be called from any thread, including from work running on the same queue.
//   Not guaranteed: how late delayed work runs; which thread runs it; any order across queues.
//
// Blocking calls (`sync`, `DispatchGroup::wait`, `DispatchSemaphore::wait`) go through
// `Dispatcher::waitUntil`. With the real dispatcher they block the thread. With the virtual one,
// when called from the test thread, they run queued work and move virtual time forward until the
// condition holds or the deadline is reached, so code that waits is testable without real time.
//
// Lifetime: queues are shared objects and queued work keeps its queue alive. A queue may
// outlive its dispatcher only to be released: posting to it then returns false.
//
// Thread safety: every member of every class here may be called from any thread unless its
// comment says otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelvar/platform/clock.h"

namespace zelvar::platform {

class DispatchGroup;
class DispatchQueue;

// A unit of work. Move-only callables are accepted.
using Task = std::move_only_function<void()>;

// Maximum number of pieces of work a concurrent queue runs at once unless told otherwise.
inline constexpr int kDefaultConcurrentWidth = 64;

// A piece of work that can be cancelled before it starts. Cancelling does not interrupt a run
// that has started; a cancelled item submitted to a queue is skipped when its turn comes.
class DispatchWorkItem {
public:
    static std::shared_ptr<DispatchWorkItem> make(std::function<void()> body);

    // Runs the body on the calling thread unless the item is cancelled.
    void perform();
    void cancel();
    bool isCancelled() const;

    explicit DispatchWorkItem(std::function<void()> body);

private:
    const std::function<void()> body_;
    std::atomic<bool> cancelled_{false};
};

class Dispatcher {
public:
    virtual ~Dispatcher() = default;

    virtual std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) = 0;
    virtual std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label, int width) = 0;
    std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label) {
        return makeConcurrentQueue(std::move(label), kDefaultConcurrentWidth);
    }
    // The main queue; only `runMain()` drains it.
    virtual DispatchQueue& mainQueue() = 0;

    // The clock delays, timers and deadlines are measured on (its awake timeline).
    virtual const Clock& clock() const = 0;
    AwakeTime now() const { return clock().awakeNow(); }

    // Runs the main queue on the calling thread until `stopMain()` is called. The real
    // dispatcher blocks the thread in between; the virtual one runs all queued work, moving
    // virtual time to each next timer, and also returns once no work is left at all.
    virtual void runMain() = 0;
    // Makes `runMain()` return after the work it is running; callable from any thread and
    // from work on any queue. A stop requested before `runMain()` starts makes it return at once.
    virtual void stopMain() = 0;

    // Blocks until `ready()` is true or the awake clock reaches `deadline` (never, when empty);
    // returns `ready()`. `lock` holds `mutex` of the state `ready` reads and is held when `ready`
    // is called and on return; `cv` is notified by whoever changes that state. Used by `sync`,
    // groups and semaphores; rarely needed directly.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           const std::function<bool()>& ready,
                           std::optional<AwakeTime> deadline) = 0;
};

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    enum class Kind { serial, concurrent, main };

    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }
    Kind kind() const { return kind_; }
    Dispatcher& dispatcher() const { return dispatcher_; }

    // The one entry point; see the contract at the top of this file.
    virtual bool postDelayed(Task work, Duration delay) = 0;

    bool async(Task work) { return postDelayed(std::move(work), Duration::zero()); }
    bool asyncAfter(Duration delay, Task work) { return postDelayed(std::move(work), delay); }
    // Runs `work` once the awake clock reaches `deadline`.
    bool asyncAt(AwakeTime deadline, Task work);
    // Runs the item unless it was cancelled by the time its turn comes.
    bool async(std::shared_ptr<DispatchWorkItem> item);
    bool asyncAfter(Duration delay, std::shared_ptr<DispatchWorkItem> item);
    // Hold `group` entered until `work` has run.
    bool async(const DispatchGroup& group, Task work) {
        return asyncAfter(Duration::zero(), group, std::move(work));
    }
    bool asyncAfter(Duration delay, const DispatchGroup& group, Task work);

    // Runs `work` on this queue and waits for it; returns its result. Calling it from work
    // running on this same serial (or main) queue would wait forever, so it aborts instead.
    template <class F>
    std::invoke_result_t<F&> sync(F&& work) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            syncTask(Task(std::forward<F>(work)));
        } else {
            std::optional<R> result;
            syncTask([&result, &work] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // True while the calling thread runs work of this queue (the innermost one, when a virtual
    // dispatcher runs work of another queue inside a wait). The main queue is also current on
    // the dispatcher's main thread whenever that thread is not running work of another queue:
    // the thread that created the dispatcher (for RealDispatcher::process(), its first caller,
    // which should be main()).
    bool isCurrent() const;
    // The queue whose work the calling thread is running, if any.
    static const DispatchQueue* current();

protected:
    DispatchQueue(Dispatcher& dispatcher, std::string label, Kind kind,
                  std::thread::id mainThread = {})
        : dispatcher_(dispatcher), label_(std::move(label)), kind_(kind), mainThread_(mainThread) {}

    // Runs one piece of work as this queue's work: `current()` is this queue meanwhile.
    void runWork(Task& work);

private:
    void syncTask(Task work);

    Dispatcher& dispatcher_;
    const std::string label_;
    const Kind kind_;
    const std::thread::id mainThread_;
};

// Aborts the process with a message on stderr when the calling thread is not running work of
// `queue` (resp. is). Use it to state which queue an object lives on.
void dispatchPreconditionOnQueue(const DispatchQueue& queue);
void dispatchPreconditionNotOnQueue(const DispatchQueue& queue);

// Counts outstanding work; waiting for it to reach zero, or being told when it does.
// A group is a handle: copies share one count, and work submitted with `async(group, ...)`
// keeps the count alive, so the group may go out of scope while that work is pending.
class DispatchGroup {
public:
    explicit DispatchGroup(Dispatcher& dispatcher);

    void enter() const;
    // Aborts when called more often than enter().
    void leave() const;
    // True once the count is zero; false when `deadline` passed first.
    bool wait(std::optional<AwakeTime> deadline = std::nullopt) const;
    bool waitFor(Duration timeout) const;
    // Submits `work` to `queue` the next time the count is zero (at once, if it is now).
    void notify(DispatchQueue& queue, Task work) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A counting semaphore whose waits take an absolute deadline on the awake clock. A handle:
// copies share one count.
class DispatchSemaphore {
public:
    DispatchSemaphore(Dispatcher& dispatcher, std::int64_t value);

    void signal() const;
    // Takes one unit; false when `deadline` passed first (the unit is then not taken).
    bool wait(AwakeTime deadline) const;
    void wait() const;
    bool waitFor(Duration timeout) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A timer that runs its handler on a queue: once after a delay, or repeatedly. Ticks never
// overlap: the next one is scheduled after the handler returns, at the next multiple of the
// interval from the first deadline; ticks missed while the handler was late are dropped, not
// repeated. Leeway is accepted and ignored. The handler never runs after cancel() returns,
// except for a run that had already started. Destroying the source cancels it.
class TimerSource {
public:
    explicit TimerSource(DispatchQueue& queue);
    ~TimerSource();
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    void setEventHandler(std::function<void()> handler);
    // First tick `delay` from now, then every `interval` when given. Calling it again replaces
    // the schedule (a started timer restarts from now).
    void schedule(Duration delay, std::optional<Duration> interval = std::nullopt,
                  Duration leeway = Duration::zero());
    // Starts the timer (a timer is created stopped). Idempotent.
    void resume();
    void cancel();
    bool isCancelled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelvar::platform
