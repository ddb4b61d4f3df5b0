/*
 * Drives one export from the calling thread by polling. Each round reads the status first, then
 * sleeps, then tests task cancellation, the total deadline and progress, in that order. The stop
 * callback shares the mutex and condition variable with the sleep, so a stop request cuts the wait
 * short. When the watchdog gives up it cancels the export and returns at once, without waiting for
 * the status to change.
 */
#include "ZelvarAudioSupport/AudioMixdownExport.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace zelvar::audio::AudioMixdown {

namespace {

std::string threeDecimals(double value) {
    if (!std::isfinite(value)) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

double uptimeSeconds(const platform::Dispatcher& dispatcher) {
    return std::chrono::duration<double>(dispatcher.now().time_since_epoch()).count();
}

bool isRunning(platform::media::ExportSessionStatus status) {
    using S = platform::media::ExportSessionStatus;
    return status == S::unknown || status == S::waiting || status == S::exporting;
}

}  // namespace

std::optional<AudioMixdownExportCancellationReason> exportWithBoundedProgress(
    platform::media::ExportSession& exporter, const std::function<void(const std::string&)>& logger,
    platform::Dispatcher& dispatcher, std::stop_token stop) {
    const AudioMixdownExporterCancellation cancellation{&exporter};
    std::mutex mutex;
    std::condition_variable wake;
    // Declared after the mutex and condition variable so that it is destroyed first; its
    // destructor waits for a callback running on another thread. The callback takes the lock
    // before notifying, otherwise a stop landing between the predicate check and the wait would go
    // unnoticed until the timeout.
    std::stop_callback onStop(stop, [&] {
        cancellation.cancel();
        std::lock_guard lock(mutex);
        wake.notify_all();
    });

    exporter.exportAsynchronously([] {});
    float lastProgress = exporter.progress();
    const double start = uptimeSeconds(dispatcher);
    double lastCountedAt = start;

    for (;;) {
        if (const auto status = exporter.status(); !isRunning(status)) {
            // A cancel made before the start ends the export as soon as it starts, which can be
            // before the first look at it: that export was stopped by the task, not failed.
            if (status == platform::media::ExportSessionStatus::cancelled &&
                stop.stop_requested()) {
                return AudioMixdownExportCancellationReason::taskCancelled;
            }
            // Completion and failure both end here, so the caller must read the exporter's status
            // to tell them apart.
            return std::nullopt;
        }
        {
            std::unique_lock lock(mutex);
            dispatcher.waitUntil(
                lock, wake, [&] { return stop.stop_requested(); },
                dispatcher.now() + exportPollInterval);
        }
        if (stop.stop_requested()) {
            // The stop flag is set before the callback runs, so the cancel is repeated here to
            // precede the return.
            cancellation.cancel();
            return AudioMixdownExportCancellationReason::taskCancelled;
        }
        const double now = uptimeSeconds(dispatcher);
        const float progress = exporter.progress();
        if (now - start >= exportTotalDeadlineSeconds) {
            logger("mixdown: export total deadline exceeded elapsed=" + threeDecimals(now - start) +
                   "s lastProgress=" + threeDecimals(lastProgress));
            cancellation.cancel();
            return AudioMixdownExportCancellationReason::totalDeadline;
        }
        // Progress is compared with the last counted value, not the last poll, so small steps add
        // up: three polls of 0.00004 each count as one step.
        if (std::isfinite(progress) && progress > lastProgress + exportMinimumProgressStep) {
            lastProgress = progress;
            lastCountedAt = now;
        } else if (now - lastCountedAt >= exportIdleLimitSeconds) {
            logger("mixdown: export stalled idle=" + threeDecimals(now - lastCountedAt) +
                   "s lastProgress=" + threeDecimals(lastProgress));
            cancellation.cancel();
            return AudioMixdownExportCancellationReason::stalled;
        }
    }
}

}  // namespace zelvar::audio::AudioMixdown
