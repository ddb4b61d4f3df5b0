// The call detector: watches whether the default input device is in use, which processes capture
// input and which call application that use belongs to, and reports it as JSON lines.
//
// Triggers
//   - the running-somewhere listener of the current input device ("mic_state", then the
//     per-application changes, then the meeting state machine);
//   - the default-input-device listener of the system object (switches the watched device,
//     "default_input_changed");
//   - a poll every second (per-application changes and the state machine).
//   After the microphone has been in effective use for 2 s (the dictation program's own use does
//   not count) a meeting starts: "meeting_started" with the attributed application, or
//   "mic_active_unattributed"; one inactive trigger ends it ("meeting_ended") or drops a
//   candidate silently. Per-application capture edges are reported as they are seen, and a
//   snapshot of all capturing processes at most every 5 s.
//
// Time
//   "ts" in every event is wall-clock seconds since 1970. The debounce and the snapshot interval
//   are measured on the continuous monotonic clock, so a wall-clock adjustment neither starts a
//   meeting early nor holds one back.
//
// Threads
//   All state lives on the serial queue "zelvarapp.mic-detector": listener blocks are delivered
//   there and schedule their work there again, and the poll timer fires there. `start()` runs on
//   the caller's thread before any of that work exists. `emit()` and `shutdown()` may be called
//   from any thread; every event line reaches the output whole. Destroy the detector only while
//   its queue is idle (tests); the program never destroys it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ZelvarMicDetector/AudioProcessScan.h"
#include "ZelvarMicDetector/LineOutput.h"
#include "zelvar/platform/audio/core_audio.h"
#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/workspace/workspace.h"

namespace zelvar::micdetector {

namespace json = platform::json;

inline constexpr const char* kDetectorQueueLabel = "zelvarapp.mic-detector";
// The debounce before a candidate becomes a meeting.
inline constexpr std::int64_t kCandidateDebounceMs = 2000;
inline constexpr std::int64_t kSnapshotIntervalMs = 5000;
inline constexpr platform::Duration kPollInterval = std::chrono::seconds(1);
inline constexpr std::size_t kMaxUntrackedAppsInSnapshot = 10;
// The bundle identifier of a meeting attributed to no application.
inline constexpr const char* kUnattributedBundleId = "__none__";

// The meeting state machine's state.
struct DetectorIdle {
    bool operator==(const DetectorIdle&) const = default;
};
struct DetectorCandidate {
    std::int64_t startMs = 0;  // continuous monotonic clock
    bool operator==(const DetectorCandidate&) const = default;
};
struct DetectorMeeting {
    std::string bundleId;
    bool operator==(const DetectorMeeting&) const = default;
};
using DetectorState = std::variant<DetectorIdle, DetectorCandidate, DetectorMeeting>;

class MicDetector : public std::enable_shared_from_this<MicDetector> {
public:
    struct Dependencies {
        platform::audio::AudioHardware& hardware;
        const platform::workspace::Workspace& workspace;
        platform::Dispatcher& dispatcher;
        LineOutput& standardOutput;
        LineOutput& standardError;
    };

    static std::shared_ptr<MicDetector> make(Dependencies dependencies);
    ~MicDetector();
    MicDetector(const MicDetector&) = delete;
    MicDetector& operator=(const MicDetector&) = delete;

    // Emits "started", creates the queue, watches the default input device and starts the poll.
    void start();
    // The stop: emits "stopped" as the last line, then runs `endProcess` before any other line
    // can be written. Listeners stay, and a meeting in progress gets no "meeting_ended".
    void shutdown(const std::function<void()>& endProcess);

    // Adds "ts" (replacing any) and writes the event as one line; an event that cannot be
    // serialised is dropped silently.
    void emit(json::Value event);

    // --- On the detector queue ---
    // Reports per-application capture edges and, at most every 5 s, a snapshot.
    void emitAudioProcessChanges();
    // Advances the meeting state machine.
    void tick(bool micActive);
    // Adds the running-somewhere listener to `device`; a failure is reported on standard error.
    void attachListener(platform::audio::AudioObjectID device);
    const DetectorState& state() const;
    std::optional<platform::audio::AudioObjectID> currentInputID() const;

    // Null before start().
    std::shared_ptr<platform::DispatchQueue> queue() const { return queue_; }

private:
    explicit MicDetector(Dependencies dependencies);

    void runningStateChanged();
    void defaultInputChanged();
    void poll();
    // The default input device, or nothing when the read fails or names no device.
    std::optional<platform::audio::AudioObjectID> readDefaultInputDevice() const;
    // The running-somewhere value of `device`; a failed read counts as not running.
    bool readRunningSomewhere(platform::audio::AudioObjectID device) const;
    std::int64_t monotonicNowMs() const;

    Dependencies deps_;
    AudioProcessScanner scanner_;
    std::shared_ptr<platform::DispatchQueue> queue_;

    DetectorState state_ = DetectorIdle{};
    std::map<std::string, bool> lastAppMicActive_;
    std::optional<std::int64_t> lastSnapshotAtMs_;  // nothing: the distant past
    std::optional<platform::audio::AudioObjectID> currentInputID_;

    platform::audio::AudioObjectPropertyListenerBlock isRunningListenerBlock_;
    platform::audio::AudioObjectPropertyListenerBlock defaultInputListenerBlock_;
    std::unique_ptr<platform::TimerSource> pollTimer_;
};

// The event objects of a scan's snapshot ("audio_process_snapshot" without "ts").
json::Value audioProcessSnapshot(const AudioMicScan& scan);

}  // namespace zelvar::micdetector
