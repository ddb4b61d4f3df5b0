// A microphone source candidate: a replacement microphone started beside the one recording now,
// and the bridge between its device callbacks and the recorder's state queue.
//
// Threads. The candidate's plain fields belong to the recorder's state queue. The configuration
// window (the fields under `callbackConfigurationLock`) is touched from the device's notification
// thread, its sample delivery thread and the state queue; every operation on it takes the lock,
// reads or writes a few integers and releases it: nothing allocates, logs or calls out under it.
//
// Lifetimes. The recorder holds its candidates; a candidate holds its resource and its bridge;
// the device callbacks hold the bridge weakly, and the bridge holds the recorder and the candidate
// weakly, so a callback still running never keeps any of them alive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "ZelvarAudio/CaptureDriver.h"
#include "ZelvarAudioSupport/SourceTransactionState.h"
#include "ZelvarAudioSupport/TypedAudioIngress.h"
#include "zelvar/platform/audio/av_audio.h"

namespace zelvar::audio {

class SystemAudioRecorder;
class MicSourceCandidateCallbackBridge;

class MicSourceCandidate {
public:
    // A consistent copy of the window's epoch and stable-after time.
    struct CallbackConfigurationSnapshot {
        std::int64_t epoch = 0;
        std::int64_t stableAfterMs = 0;
        bool operator==(const CallbackConfigurationSnapshot&) const = default;
    };
    // What an observed configuration change asks of its caller.
    struct CallbackConfigurationObservation {
        bool scheduleDrain = false;
    };
    // The answer to a restart claim: a restart of the snapshot, or one of two refusals.
    struct ConfigurationRestartDecision {
        enum class Kind { restart, notRequired, exhausted };
        Kind kind = Kind::notRequired;
        std::optional<CallbackConfigurationSnapshot> snapshot;
    };

    // A resource's configuration counts as settled this long after its latest change.
    static constexpr std::int64_t settleMs = 750;

    MicSourceCandidate(std::int64_t authorityGeneration,
                       SourceTransactionGeneration transactionGeneration,
                       AudioIngressGeneration ingressGeneration,
                       std::shared_ptr<CaptureMicCandidateResource> resource,
                       std::shared_ptr<MicSourceCandidateCallbackBridge> callbackBridge,
                       std::int64_t configurationGeneration);

    // Window operations; any thread.
    std::optional<CallbackConfigurationObservation> observeConfigurationChange(std::int64_t atMs);
    ConfigurationRestartDecision claimConfigurationRestart();
    bool completeConfigurationRestart(const CallbackConfigurationSnapshot& snapshot);
    CallbackConfigurationSnapshot configurationSnapshot();
    // True when `snapshot` is the window's current configuration and a restart covered it.
    bool isSettledSnapshot(const CallbackConfigurationSnapshot& snapshot);
    // True while the window is open, no further restart is required and `snapshot` is still the
    // window's configuration: a restart granted for it may go ahead.
    bool isRestartSnapshotCurrent(const CallbackConfigurationSnapshot& snapshot);
    // Closes the window for good; later observations are ignored.
    void closeConfigurationWindow();
    std::int64_t configurationEpoch();
    // The drain bookkeeping: whether the epoch moved past `epoch` (the scheduled flag stays set),
    // else the drain ends (the flag is cleared). A closed window ends the drain too.
    bool continueDrainAfter(std::int64_t epoch);

    // State-queue fields.
    const std::int64_t authorityGeneration;
    const SourceTransactionGeneration transactionGeneration;
    const AudioIngressGeneration ingressGeneration;
    const std::shared_ptr<CaptureMicCandidateResource> resource;
    const std::shared_ptr<MicSourceCandidateCallbackBridge> callbackBridge;
    bool identityVerified = false;
    bool firstCallbackObserved = false;
    bool stabilityDeferralObserved = false;
    std::int64_t configurationGeneration = 0;

private:
    std::mutex callbackConfigurationLock;
    std::int64_t callbackConfigurationEpoch = 0;
    std::int64_t callbackStableAfterMs = 0;
    bool callbackConfigurationDrainScheduled = false;
    bool callbackConfigurationOpen = true;
    bool callbackConfigurationRestartRequired = false;
    std::int64_t callbackConfigurationRestartCount = 0;
    std::int64_t callbackConfigurationRestartCompletedEpoch = 0;
};

class MicSourceCandidateCallbackBridge {
public:
    explicit MicSourceCandidateCallbackBridge(std::weak_ptr<SystemAudioRecorder> recorder)
        : recorder(std::move(recorder)) {}

    // The device's delivery thread, for every buffer: admits it on the microphone ingress under
    // the candidate's generation and hands it to the state queue with a configuration snapshot
    // and the time it was observed. Takes only the candidate's lock and the ingress's; a refused
    // buffer is dropped there.
    void samples(std::shared_ptr<platform::audio::PCMBuffer> buffer,
                 platform::audio::AudioTime time);
    // The device's notification thread: observes a configuration change and schedules a drain
    // when the window asks for one.
    void configurationChanged();
    // Submits the configuration drain of `candidate` to the recorder's state queue.
    static void scheduleConfigurationDrain(const std::shared_ptr<SystemAudioRecorder>& recorder,
                                           const std::shared_ptr<MicSourceCandidate>& candidate);

    // Set once on the microphone work queue, before the resource is started (so before it can
    // deliver): the start orders this write before every callback's read.
    void setCandidate(const std::shared_ptr<MicSourceCandidate>& value) { candidate = value; }

private:
    const std::weak_ptr<SystemAudioRecorder> recorder;
    std::weak_ptr<MicSourceCandidate> candidate;
};

}  // namespace zelvar::audio
