// The default input as the microphone sees it: its listener, and the handler that the listener,
// the start and the heartbeat's route poll call. Every look at the input asks for a fresh
// microphone authority read (a listener's report also unsettles the target configuration); a
// changed physical input is numbered by the physical route policy; an active microphone recovery
// episode is pushed to try at once, an exhausted one is left to the source-candidate machinery.
// Also the heal of the HAL start gate: what its invalidation held back (a system recovery refused
// by the gate, a microphone kept for a rearm) is started again. All of it runs on the recorder
// queue.
#include <algorithm>
#include <string>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/MicInputPolicy.h"

namespace zelvar::audio {

namespace {

using Trigger = MicInputAuthorityObservationTrigger;

}  // namespace

void SystemAudioRecorder::startInputRouteMonitoring() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!includeMic || defaultInputListener) return;
    const platform::audio::OSStatus status = addSystemObjectListener(
        defaultInputAddress,
        [](SystemAudioRecorder& self) {
            (void)self.handleInputRouteChange(std::nullopt, Trigger::defaultInputChanged, true);
        },
        defaultInputListener);
    if (status == 0) return;
    // The heartbeat's route poll still finds input changes.
    log("audio_input_route_monitoring available=false osStatus=" + std::to_string(status));
}

void SystemAudioRecorder::stopInputRouteMonitoring() {
    removeSystemObjectListener(defaultInputAddress, defaultInputListener);
}

bool SystemAudioRecorder::handleInputRouteChange(std::optional<std::int64_t> observedAtMs,
                                                 Trigger authorityTrigger,
                                                 bool isPhysicalCallback) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!includeMic || coreState.isStopping() || suspendFence.isActive() || lidSleepHold.isActive())
        return false;
    const std::int64_t now = observedAtMs.value_or(captureDriver.monotonicNowMs());
    if (isPhysicalCallback) noteMicTargetConfigurationChange(nullptr);
    requestMicInputAuthorityRefresh(authorityTrigger);

    std::optional<std::string> identity;
    try {
        if (captureDriver.inputIdentity) identity = captureDriver.inputIdentity();
    } catch (...) {
        identity.reset();
    }
    const auto observation = micPhysicalRouteRecovery.observe(identity, now);
    switch (observation.kind()) {
        case MicPhysicalRouteObservation::Kind::unchanged:
            return true;
        case MicPhysicalRouteObservation::Kind::unavailable:
            log("audio_input_route_observation available=false");
            return false;
        case MicPhysicalRouteObservation::Kind::changed:
            break;
    }
    const std::string generation = std::to_string(observation.generation().value_or(0));
    log("audio_input_physical_route_changed generation=" + generation + " stableAfterMs=" +
        std::to_string(std::max<std::int64_t>(0, observation.stableAtMs().value_or(now) - now)) +
        " rearm=" + (observation.shouldRearm() ? "true" : "false"));
    const auto& episode = coreState.microphoneRecovery();
    if (episode.isActive()) {
        if (!episode.isAwaitingFrames() && !micPhysicalHALWorkInFlight &&
            !micRecoveryWorkerEnqueued)
            scheduleMicRecoveryAttempt(0);
        else
            log("audio_input_route_edge_deferred reason=recovery-owner-active generation=" +
                generation);
    } else if (observation.shouldRearm()) {
        log("audio_input_route_rearm_delegated generation=" + generation +
            " owner=source-transaction");
    }
    return true;
}

void SystemAudioRecorder::handleHALStartGateHealed() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (coreState.isStopping() || !sessionStarted || recordingFailure.value) return;
    const auto continuity = coreState.continuity();
    log("core_audio_hal_start_gate_healed systemState=" + std::string(rawValue(continuity.system)) +
        " micState=" + std::string(rawValue(continuity.mic)) +
        " systemRefusedByGate=" + (systemRecoveryRefusedByHALGate ? "true" : "false"));

    if (systemRecoveryRefusedByHALGate && continuity.system == AudioTrackState::unavailable &&
        !systemSourceAppendFence.isFenced() && !suspendFence.isActive() &&
        !lidSleepHold.isActive()) {
        systemRecoveryRefusedByHALGate = false;
        const std::int64_t now = captureDriver.monotonicNowMs();
        stepSystemRecovery([now](auto& policy) {
            auto commands = policy.initialStartFailed(now);
            if (commands.empty())
                commands =
                    policy.routeChanged(SystemAudioRouteEventKind::defaultOutputChanged, now);
            return commands;
        });
    }

    if (includeMic && coreState.continuity().mic == AudioTrackState::unavailable &&
        micInputRetainedForPhysicalRouteRearm) {
        cancelLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearm());
        fireMicRecoveryRearm();
    }
    writeStatus();
}

}  // namespace zelvar::audio
