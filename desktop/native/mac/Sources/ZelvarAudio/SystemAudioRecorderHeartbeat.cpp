// The 250 ms heartbeat on the state queue: recovery checks with the missed-sleep detection, the
// one-time output probe, the start-up liveness budget, and every 2000 ms the status write; slow
// retries of sources that recovery gave up on.
#include <string>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/ExhaustedSourceRetryPolicy.h"
#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

using platform::media::AssetWriterStatus;

// Must be called on the state queue. A second call does nothing while the timer exists.
void SystemAudioRecorder::startHeartbeat() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (heartbeatTimer) return;
    heartbeatTimer = std::make_unique<platform::TimerSource>(*queue);
    // The recorder owns the timer, so a strong reference in its handler would form a cycle and
    // keep both alive.
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    heartbeatTimer->setEventHandler([weak] {
        if (auto self = weak.lock()) self->heartbeatTick();
    });
    heartbeatTimer->schedule(std::chrono::milliseconds(250), std::chrono::milliseconds(250));
    // Dispatch timer sources start suspended, so no tick arrives before this call.
    heartbeatTimer->resume();
}

// One clock reading serves the tick's own checks. The recovery checks go first because a detected
// sleep updates lastWakeMonotonicAtMs, which the frame-gap watchdog reads further down.
void SystemAudioRecorder::heartbeatTick() {
    const std::int64_t now = captureDriver.monotonicNowMs();
    (void)runHeartbeatRecoveryChecks(now);

    // Due 60000 ms after encoderAcceptedAtMs. The flag is set before the call, so the probe is
    // spent even when it returns at once because callbacks have been seen.
    if (!systemOutputActivityStartupProbed && encoderAcceptedAtMs &&
        now - *encoderAcceptedAtMs >= 60000) {
        systemOutputActivityStartupProbed = true;
        probeSystemOutputActivityIfSilent("startup");
    }

    executeCoreAudioStartupCommands(coreAudioStartupCoordinator.livenessDeadlineFired(
        now, coreState.microphoneEvidence().acceptedSampleFrames > 0,
        coreState.systemEvidence().acceptedSampleFrames > 0));

    // The system frame-gap watchdog, once a started tap has delivered.
    if (!micPhysicalHALWorkInFlight && systemStartOperationInFlightGenerations.empty() &&
        coreState.systemEvidence().acceptedSampleFrames > 0 && systemStartReturnedAtMs) {
        if (auto lastFrame = systemLastAcceptedFrameEndMonotonicAtMs
                                 ? systemLastAcceptedFrameEndMonotonicAtMs
                                 : encoderAcceptedAtMs) {
            // Measuring from the later of the two times keeps a restarted tap from being blamed
            // for silence before its start. With a last frame at 10000, a start at 14000 and now
            // at 14500, the gap is 500 ms, not 4500.
            const std::int64_t lastAcceptedAtMs = std::max(*lastFrame, *systemStartReturnedAtMs);
            const bool suspended = suspendFence.isActive() || lidSleepHold.isActive();
            stepSystemRecovery([&](auto& policy) {
                return policy.frameGapWatchdogFired(lastAcceptedAtMs, now, suspended,
                                                    lastWakeMonotonicAtMs);
            });
        }
    }

    // Work needed on each tick has to stand above this line. With no earlier status the first tick
    // passes straight through; after that, exactly 2000 ms is enough.
    if (lastStatusHeartbeatMonotonicAtMs && now - *lastStatusHeartbeatMonotonicAtMs < 2000) return;
    applyWakeRequestJournalsFromHeartbeat();
    handleInputRouteChange(now, MicInputAuthorityObservationTrigger::heartbeat, false);
    handleOutputRouteChange(std::nullopt, false, false);
    // Written after the route checks so that the status can show their outcome.
    writeStatus();
    lastStatusHeartbeatMonotonicAtMs = now;
}

// The order matters: writer health is settled first, then a missed sleep, and retries are
// considered after any resume has changed the recovery state. The result is that of the microphone
// gap check.
bool SystemAudioRecorder::runHeartbeatRecoveryChecks(std::int64_t now) {
    failRecordingIfFencedSystemWriterIsNoLongerHealthy();
    const std::int64_t watchdogGapMs = coreState.systemRecovery().configuration().watchdogGapMs();
    // A gap longer than the watchdog's limit between two ticks counts as sleep. Requiring a stored
    // time of at least zero and no later than now also keeps the subtraction from overflowing.
    if (lastHeartbeatMonotonicAtMs && *lastHeartbeatMonotonicAtMs >= 0 &&
        now >= *lastHeartbeatMonotonicAtMs && watchdogGapMs > 0 &&
        now - *lastHeartbeatMonotonicAtMs > watchdogGapMs) {
        // The ticks were interrupted: the machine slept.
        lastWakeMonotonicAtMs = now;
        lastHeartbeatMonotonicAtMs = now;
        fenceSystemRecoveryForResume(now);
    }
    lastHeartbeatMonotonicAtMs = now;
    scheduleExhaustedSourceRetryIfNeeded(now);
    return admitMicFrameGapRecoveryIfNeeded(now);
}

// A fenced source makes appendSystemMuxSample return before it looks at the writer's status, so a
// broken writer would go unnoticed on that path. This check covers the fenced case.
void SystemAudioRecorder::failRecordingIfFencedSystemWriterIsNoLongerHealthy() {
    if (!systemSourceAppendFence.isFenced() || recordingFailure.value || !writer) return;
    if (writer->status() == AssetWriterStatus::writing && !writer->error()) return;
    markRecordingError(NativeRecordingFailure("system source fenced: writer-global-or-ambiguous",
                                              std::nullopt, std::nullopt));
    writeStatus();
}

// The recovery state is copied, resumed and stored back before its commands run, so code they
// reach sees the new state. With no commands, only the deferred route event is cleared.
void SystemAudioRecorder::fenceSystemRecoveryForResume(std::int64_t atMs) {
    systemDeferredRouteEventAtMs.reset();
    auto recovery = coreState.systemRecovery();
    auto commands = recovery.resume(atMs);
    coreState.replaceSystemRecovery(std::move(recovery));
    if (commands.empty()) return;
    executeSystemRecoveryCommands(commands);
    systemRouteIdentity.restoreActiveBaselineAfterResume();
    // An active generation after the resume means the system track counts as healthy again, so the
    // old error code goes too.
    if (coreState.systemRecovery().generationFence().active()) {
        auto continuity = coreState.continuity();
        continuity.markSystemHealthy();
        coreState.replaceContinuity(continuity);
        systemLastErrorCode.reset();
    }
    systemRecoveryStartedAtMs.reset();
    systemRecoveryTrigger.reset();
    systemRecoveryLastAttempt = 0;
}

// A fenced source cannot append and an invalidated serializer rules out a retry, so neither state
// qualifies even when recovery is exhausted.
bool SystemAudioRecorder::systemRecoveryExhaustedForRetry() {
    return coreState.continuity().system == AudioTrackState::unavailable &&
           coreState.systemRecovery().phase().kind() ==
               SystemAudioRouteRecoveryPhase::Kind::exhausted &&
           !systemSourceAppendFence.isFenced() && !coreAudioHALStartSerializer->isInvalidated();
}

// Eleven rearms in an outage are still ordinary recovery; the twelfth makes this true. A pending
// rearm or settle deadline means ordinary recovery has an attempt waiting, so the slow retry stays
// out of its way.
bool SystemAudioRecorder::micRecoveryExhaustedForRetry() const {
    return includeMic && micRecoveryRearmEnabled &&
           coreState.continuity().mic == AudioTrackState::unavailable &&
           micInputRetainedForPhysicalRouteRearm && micRecoveryRearm.rearmsInOutage() > 11 &&
           !hasLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearm()) &&
           !hasLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearmSettle());
}

// Called from each heartbeat, so the check for an existing deadline is what keeps a single retry
// pending instead of a new one every 250 ms.
void SystemAudioRecorder::scheduleExhaustedSourceRetryIfNeeded(std::int64_t atMs) {
    if (!isRecordingOpen() || !sessionStarted || recordingFailure.value ||
        suspendFence.isActive() || lidSleepHold.isActive() ||
        hasLifecycleDeadline(LifecycleDeadlineKey::exhaustedSourceRetry()))
        return;
    if (!systemRecoveryExhaustedForRetry() && !micRecoveryExhaustedForRetry()) return;
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    scheduleLifecycleDeadline(
        LifecycleDeadlineKey::exhaustedSourceRetry(),
        detail::saturatingAdd(atMs, ExhaustedSourceRetryPolicy::delayMs(exhaustedSourceRetries)),
        [weak] {
            if (auto self = weak.lock()) self->fireExhaustedSourceRetry();
        });
}

void SystemAudioRecorder::fireExhaustedSourceRetry() {
    platform::dispatchPreconditionOnQueue(*queue);
    // Tested again because the recording may have closed, failed or been suspended while the
    // deadline was waiting.
    if (!isRecordingOpen() || !sessionStarted || recordingFailure.value ||
        suspendFence.isActive() || lidSleepHold.isActive())
        return;
    // The counter grows at the end, so the first retry is logged as 1.
    const std::string retry = std::to_string(exhaustedSourceRetries + 1);
    bool retried = false;
    if (systemRecoveryExhaustedForRetry()) {
        const std::int64_t now = captureDriver.monotonicNowMs();
        auto recovery = coreState.systemRecovery();
        const auto commands = recovery.rearmAfterWake(now);
        coreState.replaceSystemRecovery(std::move(recovery));
        if (!commands.empty()) {
            log("system_audio_recovery_slow_retry retry=" + retry);
            executeSystemRecoveryCommands(commands);
            retried = true;
        }
    }
    // An open candidate means a microphone change is already under way, so no second request is
    // made.
    if (micRecoveryExhaustedForRetry() && !coreState.microphoneTransaction().candidate()) {
        log("audio_input_recovery_slow_retry retry=" + retry);
        requestMicInputAuthorityRefresh(MicInputAuthorityObservationTrigger::recoveryRearm);
        retried = true;
    }
    // The count advances only if something was attempted, and by one even when both sources were
    // retried, so an idle firing does not alter the next delay.
    if (!retried) return;
    ++exhaustedSourceRetries;
    writeStatus();
}

// Here a waiting deadline is required, whereas micRecoveryExhaustedForRetry demands that there is
// none, so the two are never true together.
bool SystemAudioRecorder::micRecoveryRearmPending() const {
    return includeMic && micInputRetainedForPhysicalRouteRearm &&
           (hasLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearm()) ||
            hasLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearmSettle()));
}

void SystemAudioRecorder::probeSystemOutputActivityIfSilent(const std::string& phase) {
    if (systemPipelineCounters.callbacksSeen > 0) return;
    // The function and the log writer are copied for the job, which therefore reads no recorder
    // state from the utility queue. A missing function or an empty answer is logged as unknown.
    auto count = captureDriver.otherProcessesRunningOutput;
    auto writer = logWriter;
    utilityQueue->async([count, writer, phase] {
        auto outputting = count ? count() : std::nullopt;
        writeDiagnosticLine(
            writer, "system_output_activity phase=" + phase + " otherProcessesOutputting=" +
                        (outputting ? std::to_string(*outputting) : std::string("unknown")));
    });
}

}  // namespace zelvar::audio
