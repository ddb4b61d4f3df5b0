/*
 * Runs a delayed step through three queues by nesting closures: the timer closure queues the
 * check, and the check queues the work. Each hop is asynchronous, so `schedule` itself does not
 * wait for the step.
 */
#include "ZelvarAudioSupport/MicRecoveryQueuePolicy.h"

#include <chrono>
#include <cmath>
#include <memory>

namespace zelvar::audio {
namespace {

// Seconds as a dispatch delay: non-finite and negative values give no delay, very long ones are
// capped well inside the duration's range.
platform::Duration delayOf(double seconds) {
    constexpr double kLongestSeconds = 100.0 * 365 * 24 * 3600;
    // Positive infinity passes this test and ends up at the cap below, which keeps the cast within
    // range.
    if (std::isnan(seconds) || seconds <= 0) return platform::Duration::zero();
    if (seconds > kLongestSeconds) seconds = kLongestSeconds;
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

void MicRecoveryQueuePolicy::schedule(double afterSeconds, platform::DispatchQueue& stateQueue,
                                      platform::DispatchQueue& deadlineQueue,
                                      platform::DispatchQueue& workQueue,
                                      std::function<bool()> shouldRun, std::function<void()> work) {
    // The closures can run after this call has returned, so they hold shared ownership instead of
    // the reference parameters.
    auto state = stateQueue.shared_from_this();
    auto worker = workQueue.shared_from_this();
    deadlineQueue.asyncAfter(delayOf(afterSeconds), [state, worker,
                                                     shouldRun = std::move(shouldRun),
                                                     work = std::move(work)]() mutable {
        state->async([worker, shouldRun = std::move(shouldRun), work = std::move(work)]() mutable {
            if (!shouldRun()) return;
            worker->async([work = std::move(work)] { work(); });
        });
    });
}

}  // namespace zelvar::audio
