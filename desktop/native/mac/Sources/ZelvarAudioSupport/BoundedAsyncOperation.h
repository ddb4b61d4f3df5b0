// BoundedAsyncOperation: waits for an already running task, but for no longer than a time-out,
// and settles exactly once with the task's value or a time-out marker.
//
// The time-out is negotiated: before it takes effect `claimTimeoutOwnership` is asked whether it
// may (so a critical section such as the atomic swap of the mixed recording is never cut off);
// while the answer is no, the time-out is retried every 25 ms. When the time-out wins, the task
// is cancelled and `onTimeout` runs before the result is delivered.
//
// Races, all settled under one lock that is never held while a caller function or continuation
// runs:
// - completion before the claim: `completed(value)`; later firings find nothing to do;
//   `onTimeout` never runs and the task is not cancelled;
// - claim before completion: `timedOut` after the task was cancelled and `onTimeout` returned;
//   a value that arrives afterwards is dropped;
// - `claimTimeoutOwnership` may return true (with its side effect) and the completion still win
//   the race; the result is then `completed`;
// - while `claimTimeoutOwnership` keeps refusing, the operation outlasts its time-out.
//
// Threads: the completion is delivered on the task's completing thread; the deadline,
// `claimTimeoutOwnership` and `onTimeout` run on `deadlineQueue` (the engine passes a concurrent
// utility queue), so both functions must be callable from any thread and must not block for
// long. The deadline is never cancelled: after an early completion it still fires once and finds
// nothing to do.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ZelvarAudioSupport/AsyncTask.h"
#include "ZelvarAudioSupport/ProgrammingError.h"
#include "zelvar/platform/dispatch.h"

namespace zelvar::audio {

template <class T>
class BoundedAsyncOperationResult {
public:
    enum class Kind { completed, timedOut };

    static BoundedAsyncOperationResult completed(T value) {
        return BoundedAsyncOperationResult(Kind::completed, std::move(value));
    }
    static BoundedAsyncOperationResult timedOut() {
        return BoundedAsyncOperationResult(Kind::timedOut, std::nullopt);
    }

    Kind kind() const { return kind_; }
    bool isTimedOut() const { return kind_ == Kind::timedOut; }
    // The task's value of a `completed` result.
    const std::optional<T>& value() const { return value_; }

    bool operator==(const BoundedAsyncOperationResult&) const = default;

private:
    BoundedAsyncOperationResult(Kind kind, std::optional<T> value)
        : kind_(kind), value_(std::move(value)) {}
    Kind kind_;
    std::optional<T> value_;
};

namespace detail {

// How often a refused time-out asks again.
inline constexpr std::int64_t kBoundedOperationOwnershipRetryMs = 25;

template <class T>
class BoundedAsyncOperationSettlement {
public:
    using Result = BoundedAsyncOperationResult<T>;
    using Continuation = typename AsyncTask<Result>::Completer;

    explicit BoundedAsyncOperationSettlement(Continuation continuation)
        : continuation_(std::move(continuation)) {}

    void complete(const T& value) {
        std::optional<Continuation> taken;
        {
            std::lock_guard guard(lock_);
            if (!timeoutClaimed_) taken.swap(continuation_);
        }
        if (taken) taken->complete(Result::completed(value));
    }

    bool isPending() {
        std::lock_guard guard(lock_);
        return continuation_.has_value() && !timeoutClaimed_;
    }

    bool claimTimeout() {
        std::lock_guard guard(lock_);
        if (!continuation_ || timeoutClaimed_) return false;
        timeoutClaimed_ = true;
        return true;
    }

    void finishTimeout() {
        std::optional<Continuation> taken;
        {
            std::lock_guard guard(lock_);
            if (timeoutClaimed_) taken.swap(continuation_);
        }
        if (taken) taken->complete(Result::timedOut());
    }

private:
    std::mutex lock_;
    std::optional<Continuation> continuation_;
    bool timeoutClaimed_ = false;
};

template <class T>
class BoundedAsyncOperationDeadline
    : public std::enable_shared_from_this<BoundedAsyncOperationDeadline<T>> {
public:
    BoundedAsyncOperationDeadline(AsyncTask<T> task,
                                  std::shared_ptr<BoundedAsyncOperationSettlement<T>> settlement,
                                  std::function<bool()> claimTimeoutOwnership,
                                  std::function<void()> onTimeout,
                                  std::shared_ptr<platform::DispatchQueue> queue)
        : task_(std::move(task)),
          settlement_(std::move(settlement)),
          claimTimeoutOwnership_(std::move(claimTimeoutOwnership)),
          onTimeout_(std::move(onTimeout)),
          queue_(std::move(queue)) {}

    // The scheduled work keeps the deadline alive until it has fired.
    void schedule(std::int64_t afterMilliseconds) {
        const auto delay = std::chrono::milliseconds(std::max<std::int64_t>(afterMilliseconds, 1));
        queue_->asyncAfter(delay, [self = this->shared_from_this()] { self->fire(); });
    }

    void fire() {
        if (!settlement_->isPending()) return;
        if (!claimTimeoutOwnership_()) {
            schedule(kBoundedOperationOwnershipRetryMs);
            return;
        }
        if (!settlement_->claimTimeout()) return;  // the completion won meanwhile
        task_.cancel();
        onTimeout_();
        settlement_->finishTimeout();
    }

private:
    const AsyncTask<T> task_;
    const std::shared_ptr<BoundedAsyncOperationSettlement<T>> settlement_;
    const std::function<bool()> claimTimeoutOwnership_;
    const std::function<void()> onTimeout_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace detail

struct BoundedAsyncOperation {
    static constexpr std::int64_t ownershipRetryMilliseconds =
        detail::kBoundedOperationOwnershipRetryMs;

    // Waits for `task` for at most `timeoutMilliseconds` (which must be greater than 0). The
    // returned task completes exactly once.
    template <class T>
    static AsyncTask<BoundedAsyncOperationResult<T>> run(
        AsyncTask<T> task, std::int64_t timeoutMilliseconds,
        std::function<bool()> claimTimeoutOwnership, std::function<void()> onTimeout,
        platform::DispatchQueue& deadlineQueue) {
        requireThat(timeoutMilliseconds > 0, "bounded operation time-out must be positive");
        auto [result, continuation] = AsyncTask<BoundedAsyncOperationResult<T>>::make();
        auto settlement =
            std::make_shared<detail::BoundedAsyncOperationSettlement<T>>(std::move(continuation));
        task.whenCompleted([settlement](const T& value) { settlement->complete(value); });
        auto deadline = std::make_shared<detail::BoundedAsyncOperationDeadline<T>>(
            task, settlement, std::move(claimTimeoutOwnership), std::move(onTimeout),
            deadlineQueue.shared_from_this());
        deadline->schedule(timeoutMilliseconds);
        return result;
    }
};

}  // namespace zelvar::audio
