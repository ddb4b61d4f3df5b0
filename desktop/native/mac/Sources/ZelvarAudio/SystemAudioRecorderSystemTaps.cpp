// Retirement and stop of system-tap instances, and the microphone recovery that waited for
// system hardware work which then timed out.
#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

// Drops the records kept under this generation and passes its tap on to be stopped. Lookups that
// find nothing are skipped, so a second call for the same generation does no harm.
void SystemAudioRecorder::retireSystemTap(SystemAudioTapGeneration generation) {
    // The ledger's pending work may belong to a newer generation, which must keep it, so the
    // cancel needs a match.
    if (const auto& pending = systemHALWorkLedger.pending();
        pending && pending->generation == generation)
        systemHALWorkLedger.cancel(generation);
    if (auto found = systemIngressGenerations.find(generation);
        found != systemIngressGenerations.end()) {
        // The ingress token is stored in the map entry, so it has to be invalidated before the
        // entry is erased.
        systemIngress->invalidate(found->second);
        systemIngressGenerations.erase(found);
    }
    systemCallbackBufferPools.erase(generation);
    systemWriterProvenGenerations.erase(generation);
    systemCadenceProofRequiredGenerations.erase(generation);
    if (auto found = systemTaps.find(generation); found != systemTaps.end()) {
        // Moving the pointer out first keeps the tap alive past the erase, until the queued stop
        // has run.
        auto tap = std::move(found->second);
        systemTaps.erase(found);
        scheduleSystemTapStop(std::move(tap), generation);
    }
}

void SystemAudioRecorder::scheduleSystemTapStop(std::shared_ptr<CaptureSystemTap> tap,
                                                SystemAudioTapGeneration generation) {
    // The insert doubles as the duplicate check. A null tap returns before it, so it does not mark
    // the generation as scheduled.
    if (!tap || !systemStopScheduledGenerations.insert(generation).second) return;
    systemLifecycleGroup.enter();
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    // Driver call, queue and group are copied into locals so the stop can run, and the group can
    // be left, even if the recorder is gone by then.
    auto stopSystemTap = captureDriver.stopSystemTap;
    auto stateQueue = queue;
    auto group = systemLifecycleGroup;
    systemWorkQueue->async([weak, tap, generation, stopSystemTap, stateQueue, group] {
        stopSystemTap(*tap);
        stateQueue->async([weak, generation, group] {
            if (auto self = weak.lock()) {
                self->systemCancellationTombstones.erase(generation);
                // Once a stop of the recording is claimed a generation is never stopped twice.
                if (self->isRecordingOpen()) self->systemStopScheduledGenerations.erase(generation);
            }
            // Stands outside the weak check because the enter above must be balanced whether or
            // not the recorder still exists.
            group.leave();
        });
    });
}

void SystemAudioRecorder::cancelMicRecoveryDeadlines() {
    platform::dispatchPreconditionOnQueue(*queue);
    cancelLifecycleDeadline(LifecycleDeadlineKey::micRecoveryAttempt());
    cancelLifecycleDeadline(LifecycleDeadlineKey::micRecoveryEpisode());
}

void SystemAudioRecorder::resolveDeferredMicRecoveryAfterSystemHALTimeout(
    std::optional<bool> isDeferred) {
    // A value from the caller wins over the member, for a caller that holds its own answer to
    // whether a recovery was deferred.
    const bool deferred = isDeferred.value_or(micRecoveryDeferredForSystemHAL);
    const auto decision = DeferredMicRecoveryTimeoutPolicy::decide(
        deferred, coreState.continuity().mic, coreState.microphoneEvidence().acceptedSampleFrames);
    if (decision == DeferredMicRecoveryTimeoutDecision::noDeferredRecovery) return;
    micRecoveryDeferredForSystemHAL = false;
    micRestartPending = false;
    if (decision == DeferredMicRecoveryTimeoutDecision::markUnavailable) {
        markMicUnavailable("deferred-behind-system-hal-timeout", false, false);
        return;
    }
    // Works on a copy, which takes effect when it is put back into the core state. The deadlines
    // go afterwards, since this episode no longer waits for a replacement input.
    auto episode = coreState.microphoneRecovery();
    (void)episode.resolveDeferredWithoutReplacement();
    coreState.replaceMicrophoneRecovery(std::move(episode));
    cancelMicRecoveryDeadlines();
    log("audio_input_restart_superseded reason=healthy-before-system-hal-timeout");
}

}  // namespace zelvar::audio
