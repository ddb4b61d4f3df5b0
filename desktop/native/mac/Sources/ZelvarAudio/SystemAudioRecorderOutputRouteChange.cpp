// A change of the default system output, from the output listener, the heartbeat's route poll,
// the start of the initial tap or the replay of an edge held back during microphone HAL work:
// a different output is handed to the system-audio route recovery once per output identity.
#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

bool SystemAudioRecorder::handleOutputRouteChange(std::optional<std::int64_t> observedAtMs,
                                                  bool replayingDeferredEdge,
                                                  bool refreshMicAuthority) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!isRecordingOpen() || systemSourceAppendFence.isFenced() || suspendFence.isActive() ||
        lidSleepHold.isActive())
        return false;
    // Which input the microphone should record may follow the output (a headset carries both).
    if (refreshMicAuthority && includeMic)
        requestMicInputAuthorityRefresh(MicInputAuthorityObservationTrigger::outputChanged);
    const std::int64_t now = observedAtMs.value_or(captureDriver.monotonicNowMs());
    noteResumeIfHeartbeatStalled(now);
    const std::optional<std::int64_t> deferredAtStart = systemDeferredRouteEventAtMs;
    const bool micHALWorkInFlight = micPhysicalHALWorkInFlight;
    const std::int64_t eventAtMs =
        micHALWorkInFlight ? now : systemDeferredRouteEventAtMs.value_or(now);

    std::optional<std::string> identity;
    try {
        identity = captureDriver.outputIdentity(std::nullopt);
    } catch (const std::exception&) {
        identity.reset();
    }
    if (!identity) {
        followOutputRouteForEchoCancellation();
        return false;
    }

    if (identity != systemRouteIdentity.activeBoundUID()) {
        auto noteEdge = [&] {
            if (!systemRouteEventMonotonicMs) systemRouteEventMonotonicMs = eventAtMs;
            systemLastRouteEventMonotonicMs = now;
            ++systemRouteSequence;
        };
        switch (coreAudioStartupCoordinator.outputRouteChanged()) {
            case CoreAudioStartupRouteDisposition::coalescedUntilSystemStart:
                // The tap's start revalidates the route.
                noteEdge();
                break;
            case CoreAudioStartupRouteDisposition::ignored:
                break;
            case CoreAudioStartupRouteDisposition::forwardToActiveRecovery:
                if (micHALWorkInFlight && !replayingDeferredEdge) {
                    noteEdge();
                    if (!systemDeferredRouteEventAtMs) systemDeferredRouteEventAtMs = now;
                    break;
                }
                if (identity == systemRouteIdentity.lastObservedUID()) break;
                (void)systemRouteIdentity.observe(*identity);
                advancePairedSourceSyncRouteGeneration();
                if (coreState.systemRecovery().phase().kind() !=
                    SystemAudioRouteRecoveryPhase::Kind::settling)
                    systemRouteEventMonotonicMs = eventAtMs;
                systemLastRouteEventMonotonicMs =
                    std::max(systemLastRouteEventMonotonicMs.value_or(now), now);
                if (!replayingDeferredEdge) ++systemRouteSequence;
                if (coreAudioHALStartSerializer->isInvalidated()) {
                    log("system_audio_route_recovery_skipped "
                        "reason=physical-start-gate-invalidated");
                    systemRecoveryRefusedByHALGate = true;
                    stepSystemRecovery(
                        [](auto& policy) { return policy.physicalStartGateInvalidated(); });
                } else {
                    stepSystemRecovery([eventAtMs](auto& policy) {
                        return policy.routeChanged(SystemAudioRouteEventKind::defaultOutputChanged,
                                                   eventAtMs);
                    });
                }
                break;
        }
    }
    followOutputRouteForEchoCancellation();
    // The edge read at the start was consumed unless a newer one was recorded meanwhile.
    if (!micHALWorkInFlight && systemDeferredRouteEventAtMs == deferredAtStart)
        systemDeferredRouteEventAtMs.reset();
    return true;
}

void SystemAudioRecorder::resumeDeferredSystemRecoveryAfterMicHAL() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (micPhysicalHALWorkInFlight || !systemDeferredRouteEventAtMs) return;
    std::int64_t atMs = *systemDeferredRouteEventAtMs;
    const std::int64_t now = captureDriver.monotonicNowMs();
    if (noteResumeIfHeartbeatStalled(now)) atMs = now;
    handleOutputRouteChange(atMs, true, true);
}

}  // namespace zelvar::audio
