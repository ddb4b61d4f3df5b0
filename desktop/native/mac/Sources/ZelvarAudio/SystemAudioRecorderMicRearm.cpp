// The microphone's rearm: once a recovery gave the microphone up with its writer input kept
// open, the recording asks again at growing intervals (2 s, 4 s, 8 s, 15 s, then every 30 s, at
// most 12 times per outage) whether a usable microphone is back. An outage ends when the writer
// accepts microphone frames again. Both operations run on the recorder queue.
#include <limits>

#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

namespace {

constexpr std::int64_t kRearmSettleMs = 10000;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

}  // namespace

void SystemAudioRecorder::scheduleMicRecoveryRearm() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!includeMic || !micRecoveryRearmEnabled || coreState.isStopping() ||
        recordingFailure.value || !micInputRetainedForPhysicalRouteRearm)
        return;
    const std::int64_t frames = coreState.microphoneEvidence().acceptedSampleFrames;
    if (hasLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearm())) {
        // Nothing new happened since it was armed: it stays.
        if (micRecoveryRearmScheduledAtFrames >= frames) return;
        cancelLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearm());
    }
    const auto delay = micRecoveryRearm.nextDelayMs(frames);
    if (!delay) {
        log("audio_input_recovery_rearm_exhausted rearms=" +
            std::to_string(micRecoveryRearm.rearmsInOutage()));
        return;
    }
    cancelLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearmSettle());
    micRecoveryRearmScheduledAtFrames = frames;
    log("audio_input_recovery_rearm_scheduled rearm=" +
        std::to_string(micRecoveryRearm.rearmsInOutage()) + " delayMs=" + std::to_string(*delay));
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    scheduleLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearm(),
                              saturatingAdd(captureDriver.monotonicNowMs(), *delay), [weak] {
                                  if (auto self = weak.lock()) self->fireMicRecoveryRearm();
                              });
}

void SystemAudioRecorder::fireMicRecoveryRearm() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!includeMic || coreState.isStopping() || recordingFailure.value ||
        !micInputRetainedForPhysicalRouteRearm ||
        coreState.continuity().mic != AudioTrackState::unavailable)
        return;
    if (micRecoveryRearmScheduledAtFrames < coreState.microphoneEvidence().acceptedSampleFrames) {
        scheduleMicRecoveryRearm();
        return;
    }
    if (lidSleepHold.isActive()) {
        log("audio_input_recovery_rearm_deferred reason=lid-closed");
        return;
    }
    if (suspendFence.isActive() || coreAudioHALStartSerializer->isInvalidated()) {
        log(std::string("audio_input_recovery_rearm_deferred reason=") +
            (suspendFence.isActive() ? "suspend-fence" : "physical-start-gate-invalidated"));
    } else if (!coreState.microphoneTransaction().candidate()) {
        log("audio_input_recovery_rearm rearm=" +
            std::to_string(micRecoveryRearm.rearmsInOutage()));
        // The authority read looks for a usable microphone; a found one comes back through a
        // source-candidate transaction.
        requestMicInputAuthorityRefresh(MicInputAuthorityObservationTrigger::recoveryRearm);
    }
    scheduleMicRecoveryRearm();
    if (hasLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearm())) return;
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    scheduleLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearmSettle(),
                              saturatingAdd(captureDriver.monotonicNowMs(), kRearmSettleMs),
                              [weak] {
                                  auto self = weak.lock();
                                  if (!self) return;
                                  self->evaluateAggregateSourceLiveness();
                                  self->writeStatus();
                              });
}

}  // namespace zelvar::audio
