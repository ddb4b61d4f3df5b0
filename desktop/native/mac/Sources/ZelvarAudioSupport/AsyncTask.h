// AsyncTask<T>: a handle to an asynchronous task that is already running and cannot fail. It
// produces one value, can be asked to cancel (cooperatively: the work checks the flag), and lets
// any number of awaiters receive the value.
//
// Awaiting is continuation style: `whenCompleted(then)` calls `then` with the value, at once on
// the caller's thread when the value is already there, else on the thread that completes the
// task. A continuation must not block for long; hop to a queue when more work follows.
//
//   auto task = AsyncTask<int>::start(*workQueue, [](const AsyncCancellation& c) {
//       return c.isCancelled() ? 0 : expensive();
//   });
//   task.whenCompleted([](const int& value) { ... });
//
// Every member may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ZelvarAudioSupport/ProgrammingError.h"
#include "zelvar/platform/dispatch.h"

namespace zelvar::audio {

// The work's view of its task's cancellation.
class AsyncCancellation {
public:
    explicit AsyncCancellation(std::shared_ptr<const std::atomic<bool>> flag)
        : flag_(std::move(flag)) {}
    bool isCancelled() const { return flag_->load(); }

private:
    std::shared_ptr<const std::atomic<bool>> flag_;
};

template <class T>
class AsyncTask {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        std::vector<std::function<void(const T&)>> awaiters;
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    };

public:
    // The producing side of a task: completes it exactly once (a second completion is a
    // programming error and stops the process).
    class Completer {
    public:
        void complete(T value) const {
            std::vector<std::function<void(const T&)>> awaiters;
            {
                std::lock_guard guard(state_->mutex);
                requireThat(!state_->value.has_value(), "asynchronous task completed twice");
                state_->value.emplace(std::move(value));
                awaiters.swap(state_->awaiters);
            }
            for (auto& awaiter : awaiters) awaiter(*state_->value);
        }
        bool isCancelled() const { return state_->cancelled->load(); }
        AsyncCancellation cancellation() const { return AsyncCancellation(state_->cancelled); }

    private:
        friend class AsyncTask;
        explicit Completer(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // A task completed by whoever holds the completer.
    static std::pair<AsyncTask, Completer> make() {
        auto state = std::make_shared<State>();
        return {AsyncTask(state), Completer(state)};
    }

    // Starts `work` on `queue` and returns its task.
    static AsyncTask start(platform::DispatchQueue& queue,
                           std::function<T(const AsyncCancellation&)> work) {
        auto [task, completer] = make();
        queue.async([completer, work = std::move(work)] {
            completer.complete(work(completer.cancellation()));
        });
        return task;
    }

    void cancel() const { state_->cancelled->store(true); }
    bool isCancelled() const { return state_->cancelled->load(); }
    bool isCompleted() const {
        std::lock_guard guard(state_->mutex);
        return state_->value.has_value();
    }
    // The value, when the task has completed.
    std::optional<T> valueIfCompleted() const {
        std::lock_guard guard(state_->mutex);
        return state_->value;
    }

    void whenCompleted(std::function<void(const T&)> then) const {
        {
            std::lock_guard guard(state_->mutex);
            if (!state_->value) {
                state_->awaiters.push_back(std::move(then));
                return;
            }
        }
        // Completed values never change again, so reading outside the lock is safe.
        then(*state_->value);
    }

private:
    explicit AsyncTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace zelvar::audio
