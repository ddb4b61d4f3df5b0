// The mixdown's export watchdog: starts an export and polls it every 100 ms until it leaves its
// running states, cancelling it when no progress step of more than 0.0001 has counted for 60 s
// (stalled), when 420 s have passed since it started (total deadline, checked before progress),
// or when the calling task is cancelled.
//
// Time is the dispatcher's awake clock, and the 100 ms sleeps are waits of that dispatcher, so a
// VirtualDispatcher drives the watchdog on virtual time from its test thread. Runs on the calling
// thread; the stop callback (any thread) only cancels the export and wakes the sleep.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "ZelvarAudioSupport/AudioMixdownStageTypes.h"
#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/media/export_session.h"

namespace zelvar::audio {

// Holds the running exporter for the task-cancellation handler, the only other party that
// touches it.
struct AudioMixdownExporterCancellation {
    platform::media::ExportSession* exporter = nullptr;
    void cancel() const {
        if (exporter) exporter->cancelExport();
    }
};

namespace AudioMixdown {

inline constexpr std::chrono::milliseconds exportPollInterval{100};
inline constexpr float exportMinimumProgressStep = 0.0001f;
inline constexpr double exportIdleLimitSeconds = 60.0;
inline constexpr double exportTotalDeadlineSeconds = 420.0;

// Starts `exporter` and waits for it as described above. Returns why the watchdog cancelled the
// export, or nothing when the export ended by itself. Logs at most one line.
std::optional<AudioMixdownExportCancellationReason> exportWithBoundedProgress(
    platform::media::ExportSession& exporter, const std::function<void(const std::string&)>& logger,
    platform::Dispatcher& dispatcher, std::stop_token stop);

}  // namespace AudioMixdown

}  // namespace zelvar::audio
