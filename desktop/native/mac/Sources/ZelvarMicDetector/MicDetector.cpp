/*
 * Turns audio hardware notifications and a poll timer into JSON event lines and a meeting state
 * that goes from idle to candidate to meeting and back. Each trigger ends up on the detector's
 * serial queue, where its handler reads the running flag of the current input device, reports
 * changes per application through emitAudioProcessChanges, and passes the scanner's verdict to
 * tick. The handlers change the state, the current device and the last known activity without a
 * lock, relying on that queue to run them one at a time.
 */
#include "ZelvarMicDetector/MicDetector.h"

#include <set>
#include <utility>

namespace zelvar::micdetector {
namespace {

using platform::audio::AudioObjectID;
using platform::audio::AudioObjectPropertyAddress;
using platform::audio::kAudioDevicePropertyDeviceIsRunningSomewhere;
using platform::audio::kAudioHardwareNoError;
using platform::audio::kAudioHardwarePropertyDefaultInputDevice;
using platform::audio::kAudioObjectPropertyElementMain;
using platform::audio::kAudioObjectPropertyScopeGlobal;
using platform::audio::kAudioObjectSystemObject;
using platform::audio::kAudioObjectUnknown;

// Serves both for listening and for reading the flag. Removing a listener takes the same address,
// queue and block it was added with, so these have to stay identical in each place.
constexpr AudioObjectPropertyAddress kListenerAddr{kAudioDevicePropertyDeviceIsRunningSomewhere,
                                                   kAudioObjectPropertyScopeGlobal,
                                                   kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDefaultInputAddr{kAudioHardwarePropertyDefaultInputDevice,
                                                       kAudioObjectPropertyScopeGlobal,
                                                       kAudioObjectPropertyElementMain};

json::Value event(const char* type) {
    json::Value e = json::Value::object();
    e["type"] = type;
    return e;
}

// An unknown pid leaves the field out instead of writing a null or a zero.
void putPid(json::Value& object, const std::optional<std::int32_t>& pid) {
    if (pid) object["pid"] = *pid;
}

}  // namespace

// An active application is listed twice: with Zoom capturing and Chrome idle, trackedApps holds
// both and activeApps only Zoom. The timestamp is missing here because emit adds it.
json::Value audioProcessSnapshot(const AudioMicScan& scan) {
    json::Value activeApps = json::Value::array();
    json::Value trackedApps = json::Value::array();
    // `states` is keyed by bundle identifier, so both lists come out sorted by it.
    for (const auto& [bundleId, state] : scan.states) {
        json::Value tracked = {
            {"bundleId", state.bundleId}, {"appName", state.appName}, {"active", state.active}};
        putPid(tracked, state.pid);
        trackedApps.push_back(std::move(tracked));
        if (state.active) {
            json::Value active = {{"bundleId", state.bundleId}, {"appName", state.appName}};
            putPid(active, state.pid);
            activeApps.push_back(std::move(active));
        }
    }
    json::Value untracked = json::Value::array();
    // The list is sorted by identifier, so the limit keeps the first ones in that order.
    // activeProcessCount is not cut and can show that there were more.
    for (std::size_t i = 0; i < scan.untrackedActiveApps.size() && i < kMaxUntrackedAppsInSnapshot;
         ++i) {
        const auto& app = scan.untrackedActiveApps[i];
        json::Value entry = {{"bundleId", app.bundleId}, {"appName", app.appName}};
        putPid(entry, app.pid);
        untracked.push_back(std::move(entry));
    }
    json::Value snapshot = event("audio_process_snapshot");
    snapshot["activeApps"] = std::move(activeApps);
    snapshot["trackedApps"] = std::move(trackedApps);
    snapshot["processCount"] = scan.processCount;
    snapshot["trackedProcessCount"] = scan.trackedProcessCount;
    snapshot["trackedActiveProcessCount"] = scan.trackedActiveProcessCount;
    snapshot["activeProcessCount"] = scan.activeProcessCount;
    snapshot["zelvarInputActive"] = scan.zelvarInputActive;
    snapshot["untrackedActiveApps"] = std::move(untracked);
    return snapshot;
}

MicDetector::MicDetector(Dependencies dependencies)
    : deps_(dependencies), scanner_(dependencies.hardware, dependencies.workspace) {}

// The object has to be owned by a shared_ptr: start takes weak references to it, and without an
// owner these would be empty and each handler would do nothing.
std::shared_ptr<MicDetector> MicDetector::make(Dependencies dependencies) {
    return std::shared_ptr<MicDetector>(new MicDetector(dependencies));
}

MicDetector::~MicDetector() {
    if (pollTimer_) pollTimer_->cancel();
    // Without a queue start has not run, so there are no listeners to remove. Work already queued
    // holds only a weak reference and finds the detector gone.
    if (queue_) {
        if (currentInputID_)
            deps_.hardware.removePropertyListenerBlock(*currentInputID_, kListenerAddr, queue_,
                                                       isRunningListenerBlock_);
        deps_.hardware.removePropertyListenerBlock(kAudioObjectSystemObject, kDefaultInputAddr,
                                                   queue_, defaultInputListenerBlock_);
    }
}

// Takes the event by value so that it can stamp it. Milliseconds become fractional seconds: 1500
// gives 1.5. An event that cannot be serialised is dropped.
void MicDetector::emit(json::Value e) {
    e["ts"] = static_cast<double>(deps_.dispatcher.clock().wallMs()) / 1000.0;
    auto line = json::dump(e);
    if (!line) return;
    deps_.standardOutput.writeLine(*line);
}

void MicDetector::start() {
    state_ = DetectorIdle{};
    lastAppMicActive_.clear();
    lastSnapshotAtMs_.reset();
    // Written before the queue, the listeners and the timer exist, so no event of theirs can come
    // ahead of it.
    emit(event("started"));

    queue_ = deps_.dispatcher.makeSerialQueue(kDetectorQueueLabel);
    // The detector keeps the blocks and the timer as members; a strong reference captured in them
    // would form a cycle and the destructor would never run.
    std::weak_ptr<MicDetector> weak = weak_from_this();
    // Each listener block only hands its work to the queue again.
    isRunningListenerBlock_ = platform::audio::makeListenerBlock(
        [weak, queue = std::weak_ptr(queue_)](std::uint32_t, const AudioObjectPropertyAddress*) {
            if (auto q = queue.lock()) {
                q->async([weak] {
                    if (auto self = weak.lock()) self->runningStateChanged();
                });
            }
        });
    defaultInputListenerBlock_ = platform::audio::makeListenerBlock(
        [weak, queue = std::weak_ptr(queue_)](std::uint32_t, const AudioObjectPropertyAddress*) {
            if (auto q = queue.lock()) {
                q->async([weak] {
                    if (auto self = weak.lock()) self->defaultInputChanged();
                });
            }
        });

    // Having no device is not fatal. The listener on the system object, added below, attaches to
    // one when it appears, and until then poll returns at once.
    currentInputID_ = readDefaultInputDevice();
    if (currentInputID_) {
        attachListener(*currentInputID_);
    } else {
        deps_.standardError.writeLine("no default input device at start");
    }

    deps_.hardware.addPropertyListenerBlock(kAudioObjectSystemObject, kDefaultInputAddr, queue_,
                                            defaultInputListenerBlock_);

    // Notifications alone are not enough. A second application that joins while the device is
    // already running need not change the device's flag, and a candidate needs a later tick to get
    // past its debounce time.
    pollTimer_ = std::make_unique<platform::TimerSource>(*queue_);
    pollTimer_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->poll();
    });
    pollTimer_->schedule(kPollInterval, kPollInterval, platform::Duration::zero());
    pollTimer_->resume();
}

// Does not go through emit, because the line must be the one that closes the output; the timestamp
// is therefore set here. endProcess runs while the output is still locked, so no other event can
// follow "stopped". If serialising fails, an empty line goes out and endProcess still runs.
void MicDetector::shutdown(const std::function<void()>& endProcess) {
    json::Value stopped = event("stopped");
    stopped["ts"] = static_cast<double>(deps_.dispatcher.clock().wallMs()) / 1000.0;
    auto line = json::dump(stopped);
    deps_.standardOutput.writeLastLine(line ? *line : std::string(), endProcess);
}

void MicDetector::attachListener(AudioObjectID device) {
    const auto status = deps_.hardware.addPropertyListenerBlock(device, kListenerAddr, queue_,
                                                                isRunningListenerBlock_);
    // A failure is only logged: poll reads the same flag on its own, so detection goes on at the
    // pace of the timer.
    if (status != kAudioHardwareNoError) {
        deps_.standardError.writeLine("failed to add IsRunning listener: " +
                                      std::to_string(status));
    }
}

// A successful read can still yield the unknown object, which counts as no device.
std::optional<AudioObjectID> MicDetector::readDefaultInputDevice() const {
    AudioObjectID device = kAudioObjectUnknown;
    std::uint32_t size = sizeof(device);
    if (deps_.hardware.getPropertyData(kAudioObjectSystemObject, kDefaultInputAddr, &size,
                                       &device) != kAudioHardwareNoError ||
        size != sizeof(device) || device == kAudioObjectUnknown)
        return std::nullopt;
    return device;
}

bool MicDetector::readRunningSomewhere(AudioObjectID device) const {
    std::uint32_t value = 0;
    std::uint32_t size = sizeof(value);
    if (deps_.hardware.getPropertyData(device, kListenerAddr, &size, &value) !=
            kAudioHardwareNoError ||
        size != sizeof(value))
        return false;
    return value != 0;
}

// Debounce and snapshot intervals use this clock and not the wall clock of the timestamps, which
// jumps when the system time is set.
std::int64_t MicDetector::monotonicNowMs() const { return deps_.dispatcher.clock().continuousMs(); }

void MicDetector::runningStateChanged() {
    platform::dispatchPreconditionOnQueue(*queue_);
    if (!currentInputID_) return;
    const bool running = readRunningSomewhere(*currentInputID_);
    // Reports the raw flag of the device, while tick receives the filtered verdict. During
    // dictation alone this can say active although no candidate starts.
    json::Value micState = event("mic_state");
    micState["active"] = running;
    emit(std::move(micState));
    // Comes before tick, so the lines about single applications precede the meeting line that the
    // same change causes.
    emitAudioProcessChanges();
    tick(scanner_.effectiveMicActive(running));
}

// Compares the new default with the current device. A change from 41 to 57 removes the listener
// from 41, adds one to 57 and emits the event with deviceId 57; a repeated 41 does nothing.
void MicDetector::defaultInputChanged() {
    platform::dispatchPreconditionOnQueue(*queue_);
    const auto device = readDefaultInputDevice();
    if (device && !currentInputID_) {
        currentInputID_ = device;
    } else if (device && *device == *currentInputID_) {
        return;
    } else if (!device && !currentInputID_) {
        return;
    } else {
        // Both earlier tests have ruled out an empty current device, so it can be dereferenced.
        // The removal has to come before the assignment, which overwrites the old identifier.
        deps_.hardware.removePropertyListenerBlock(*currentInputID_, kListenerAddr, queue_,
                                                   isRunningListenerBlock_);
        currentInputID_ = device;
        if (!device) return;
    }
    attachListener(*device);
    json::Value changed = event("default_input_changed");
    changed["deviceId"] = *device;
    emit(std::move(changed));
    const bool running = readRunningSomewhere(*device);
    emitAudioProcessChanges();
    tick(scanner_.effectiveMicActive(running));
}

void MicDetector::poll() {
    platform::dispatchPreconditionOnQueue(*queue_);
    if (!currentInputID_) return;
    const bool running = readRunningSomewhere(*currentInputID_);
    emitAudioProcessChanges();
    tick(scanner_.effectiveMicActive(running));
}

// Makes at most one transition per call, so even a microphone in steady use needs one tick to
// become a candidate and a later one to become a meeting.
void MicDetector::tick(bool micActive) {
    const std::int64_t now = monotonicNowMs();
    if (std::holds_alternative<DetectorIdle>(state_)) {
        if (micActive) state_ = DetectorCandidate{now};
        return;
    }
    if (const auto* candidate = std::get_if<DetectorCandidate>(&state_)) {
        if (!micActive) {
            // Forgets the start time, so short bursts of use do not add up to a meeting.
            state_ = DetectorIdle{};
            return;
        }
        // A candidate from 10000 is still held back one millisecond before 10000 +
        // kCandidateDebounceMs and passes at exactly that time.
        if (now - candidate->startMs < kCandidateDebounceMs) return;
        // The application is looked up once, at this transition, and not again while the meeting
        // lasts.
        if (const auto app = scanner_.runningVCApp()) {
            json::Value started = event("meeting_started");
            started["appName"] = app->appName;
            started["bundleId"] = app->bundleId;
            started["evidenceType"] = std::string(audio::rawValue(app->evidence));
            emit(std::move(started));
            state_ = DetectorMeeting{app->bundleId};
        } else {
            emit(event("mic_active_unattributed"));
            // Without an application it still becomes a meeting. Staying a candidate would repeat
            // the event above on each tick.
            state_ = DetectorMeeting{kUnattributedBundleId};
        }
        return;
    }
    // Only the meeting state gets here. Its end has no debounce: the first inactive tick closes
    // it, whether or not it was attributed.
    if (!micActive) {
        emit(event("meeting_ended"));
        state_ = DetectorIdle{};
    }
}

// Compares the new scan with the last known activity and emits only differences, then adds a full
// snapshot if one is due.
void MicDetector::emitAudioProcessChanges() {
    const AudioMicScan scan = scanner_.audioMicScan();
    std::set<std::string> keys;
    for (const auto& [bundleId, state] : scan.states) keys.insert(bundleId);
    // Adds applications that have left the scan. If Zoom was active and its process is gone,
    // `before` is true and `now` false, so its end is still reported, without a pid.
    for (const auto& [bundleId, active] : lastAppMicActive_) keys.insert(bundleId);

    for (const auto& key : keys) {
        const auto entry = scan.states.find(key);
        const bool inScan = entry != scan.states.end();
        const bool now = inScan && entry->second.active;
        const auto last = lastAppMicActive_.find(key);
        const bool before = last != lastAppMicActive_.end() && last->second;
        // An application first seen idle has false on both sides and causes no event.
        if (now != before) {
            std::string appName = key;
            if (inScan) {
                appName = entry->second.appName;
            } else if (auto name = CallAppTables::shared().appNameByBundle.find(key);
                       name != CallAppTables::shared().appNameByBundle.end()) {
                appName = name->second;
            }
            json::Value state = event("call_app_mic_state");
            state["bundleId"] = key;
            state["appName"] = appName;
            state["active"] = now;
            if (inScan) putPid(state, entry->second.pid);
            emit(std::move(state));
            if (!now) {
                json::Value ended = event("call_app_mic_ended");
                ended["bundleId"] = key;
                ended["appName"] = appName;
                emit(std::move(ended));
            }
        }
        // Stored for keys missing from the scan too; otherwise a vanished application would be
        // reported as ended on each call.
        lastAppMicActive_[key] = now;
    }

    const std::int64_t nowMs = monotonicNowMs();
    // Limits only the snapshot; the changes above have already gone out. The first call after
    // start has no earlier time and emits one at once.
    if (lastSnapshotAtMs_ && nowMs - *lastSnapshotAtMs_ < kSnapshotIntervalMs) return;
    emit(audioProcessSnapshot(scan));
    lastSnapshotAtMs_ = nowMs;
}

const DetectorState& MicDetector::state() const { return state_; }

std::optional<AudioObjectID> MicDetector::currentInputID() const { return currentInputID_; }

}  // namespace zelvar::micdetector
