// Lifecycle deadlines, the start-up commands of the coordinator and their bounds, and the
// operations that start-up, recovery and stop share: recording failure, the microphone given up
// while system audio goes on, and the check whether any source is still alive.
#include <string>

#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

namespace {

// Once the writer is set up, the recorder turns on route handling and its heartbeat, then queues
// the source starts that the coordinator hands out. Keyed one-shot deadlines limit how long
// lifecycle steps may take. When a start runs out of time, its handler retires the tap or gives up
// the microphone, updates the continuity state and lets the aggregate liveness check decide
// whether the recording can go on. State in `coreState` is changed by copying a part, editing it
// and putting it back, so this code relies on running on the state queue.
std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// Holds at most one deadline per key: scheduling again cancels the earlier one. The callback keeps
// only a weak reference, so a pending deadline does not keep the recorder alive.
void SystemAudioRecorder::scheduleLifecycleDeadline(const LifecycleDeadlineKey& key,
                                                    std::int64_t atMs,
                                                    std::function<void()> action) {
    platform::dispatchPreconditionOnQueue(*queue);
    cancelLifecycleDeadline(key);
    // Shared with the callback to show whether it has already run by the time `scheduleOneShot`
    // returns, when the map has no entry for it yet.
    auto registration = std::make_shared<CaptureDeadlineRegistration>();
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    auto cancellation =
        captureDriver.scheduleOneShot(atMs, queue, [registration, weak, key, action] {
            registration->markFired();
            auto self = weak.lock();
            if (!self) return;
            platform::dispatchPreconditionOnQueue(*self->queue);
            // The entry is removed without cancelling it: it is this very deadline.
            self->lifecycleDeadlines.erase(key);
            // Runs after the entry is gone, so the action can schedule the same key again without
            // its new entry being erased.
            action();
        });
    // Storing a deadline that has already fired would leave a dead entry that nothing removes
    // until the key is cancelled or reused.
    if (registration->hasFired()) {
        if (cancellation) cancellation->cancel();
        return;
    }
    lifecycleDeadlines[key] = std::move(cancellation);
}

// The entry leaves the map before `cancel` is called, so the map is already consistent if
// cancelling leads back here. An unknown key is ignored.
void SystemAudioRecorder::cancelLifecycleDeadline(const LifecycleDeadlineKey& key) {
    auto found = lifecycleDeadlines.find(key);
    if (found == lifecycleDeadlines.end()) return;
    auto cancellation = std::move(found->second);
    lifecycleDeadlines.erase(found);
    if (cancellation) cancellation->cancel();
}

// The map is emptied before the first cancel, so a deadline scheduled while the old ones are being
// cancelled is not lost. The explicit clear is needed because a moved-from map has no guaranteed
// content.
void SystemAudioRecorder::cancelAllLifecycleDeadlines() {
    platform::dispatchPreconditionOnQueue(*queue);
    auto deadlines = std::move(lifecycleDeadlines);
    lifecycleDeadlines.clear();
    for (auto& [key, cancellation] : deadlines)
        if (cancellation) cancellation->cancel();
}

void SystemAudioRecorder::beginRecordingAfterWriterSetup() {
    platform::dispatchPreconditionOnQueue(*queue);
    // A stop that arrived while the writer was being set up owns the recording: its state
    // ("finalizing" or later) stays, and no heartbeat or source start follows it.
    if (coreState.isStopping()) return;
    if (captureDriver.routeMonitoringEnabled) {
        startInputRouteMonitoring();
        handleInputRouteChange(std::nullopt,
                               MicInputAuthorityObservationTrigger::defaultInputChanged, false);
        startOutputRouteMonitoring();
    } else {
        handleInputRouteChange(std::nullopt,
                               MicInputAuthorityObservationTrigger::defaultInputChanged, false);
    }
    handleOutputRouteChange(std::nullopt, false, true);
    auto continuity = coreState.continuity();
    continuity.startRecording();
    coreState.replaceContinuity(continuity);
    startHeartbeat();
    writeStatus();

    // `runStart` may already have marked the microphone unavailable because its selection or
    // format failed. The coordinator then gets no microphone requirement and no budget.
    const bool micRequired = includeMic && micInput && micSelection &&
                             coreState.continuity().mic != AudioTrackState::unavailable;
    // Counting from the encoder's acceptance, when known, charges the time spent since then to the
    // start-up budget.
    const std::int64_t acceptedAtMs = encoderAcceptedAtMs.value_or(captureDriver.monotonicNowMs());
    std::optional<std::int64_t> budget;
    if (micRequired)
        budget = CoreAudioStartupBudgetPolicy::livenessDeadlineMs(micSelection->transport);
    auto commands = coreAudioStartupCoordinator.writerAccepted(acceptedAtMs, micRequired, budget);
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    // Queued instead of run here, so the `sync` call in `runStart` returns before any source is
    // started. The second block is queued behind it and writes the status after the commands have
    // been executed.
    queue->async([weak, commands] {
        if (auto self = weak.lock()) self->executeCoreAudioStartupCommands(commands);
    });
    queue->async([weak] {
        if (auto self = weak.lock()) self->writeStatus();
    });
}

void SystemAudioRecorder::executeCoreAudioStartupCommands(
    const CoreAudioStartupCommands& commands) {
    platform::dispatchPreconditionOnQueue(*queue);
    CoreAudioStartupCommandExecutor::execute(
        commands, [this] { launchInitialMicHALStart(); },
        [this](bool revalidateRoute) { launchInitialSystemAudioTap(revalidateRoute); },
        [this] { terminalizeUnprovenStartupSources(); }, [this] { boundMicrophoneUnavailable(); });
}

void SystemAudioRecorder::boundMicrophoneUnavailable() {
    if (!isRecordingOpen() || !includeMic) return;
    // The writer's microphone input stays open and is rearmed: the stuck start may come back a
    // moment later, and the microphone is then recorded again instead of lost for the meeting.
    markMicUnavailable("startup-liveness-deadline-mic-call-in-flight", true, true);
    log("audio_input_bounded_awaiting_physical_return generation=" +
        std::to_string(micEngineGeneration.current()));
    writeStatus();
}

void SystemAudioRecorder::terminalizeUnprovenStartupSources() {
    if (!isRecordingOpen()) return;
    // One accepted frame from either source is enough to leave both alone.
    if (coreState.microphoneEvidence().acceptedSampleFrames != 0 ||
        coreState.systemEvidence().acceptedSampleFrames != 0)
        return;
    (void)micHALStartCoordinator.stop();
    micIngress->invalidate();
    micStartupHALTimeoutPending = false;
    micRecoveryDeferredForSystemHAL = false;
    systemDeferredRouteEventAtMs.reset();
    retireSystemTap(SystemAudioTapGeneration{1});
    const std::int64_t startEntered = systemPipelineCounters.startEntered;
    // With no system start entered, the failure is recorded before the microphone is given up. The
    // liveness check inside `markMicUnavailable` then finds a failure already set and adds no
    // other reason.
    if (startEntered <= 0) {
        systemStartupBoundedWithoutAttempt = true;
        systemLastErrorCode =
            std::string(CoreAudioStartupCoordinator::blockedBeforeSystemAttemptReason);
        markStartupBlockedBeforeSystemAttempt();
    }
    if (includeMic) {
        markMicUnavailable("startup-liveness-deadline", false, false);
        // A microphone already given up (its call was still in flight) stays as it is, but the
        // start-up ended here: its code says so.
        if (coreState.continuity().mic == AudioTrackState::unavailable)
            micLastErrorCode = "startup-liveness-deadline";
    }
    stepSystemRecovery([](auto& policy) { return policy.stop(); });
    // The check made while giving up the microphone ran before the system was marked unavailable,
    // or did not run at all if the microphone was already gone. It is therefore repeated once both
    // states are final.
    if (startEntered > 0) {
        auto continuity = coreState.continuity();
        continuity.markSystemUnavailable();
        coreState.replaceContinuity(continuity);
        systemLastErrorCode = "startup-liveness-deadline";
        evaluateAggregateSourceLiveness();
    }
    writeStatus();
}

void SystemAudioRecorder::markStartupBlockedBeforeSystemAttempt() {
    if (recordingFailure.value) return;
    markRecordingError(NativeRecordingFailure(
        "reason=startup-blocked-before-system-attempt",
        NativeRecorderTerminalReason::startupBlockedBeforeSystemAttempt, std::nullopt));
    log("recording_coreaudio_startup_blocked systemStartEntered=" +
        std::to_string(systemPipelineCounters.startEntered));
}

// Settles a system start that timed out before it was entered, once the microphone has delivered
// frames. With 0 microphone frames it returns false and leaves the system state open. After it has
// succeeded, a second call also returns false because the system is already unavailable.
bool SystemAudioRecorder::resolveBoundedInitialSystemPrepareIfMicProven() {
    if (!systemStartupBoundedWithoutAttempt || systemPipelineCounters.startEntered != 0)
        return false;
    if (coreState.microphoneEvidence().acceptedSampleFrames <= 0) return false;
    if (coreState.continuity().system == AudioTrackState::unavailable) return false;
    auto continuity = coreState.continuity();
    continuity.markSystemUnavailable();
    coreState.replaceContinuity(continuity);
    systemLastErrorCode = "initial-prepare-timeout";
    return true;
}

void SystemAudioRecorder::handleInitialSystemWorkDeadline(SystemAudioTapGeneration generation) {
    if (!isRecordingOpen() || !initialSystemHALWorkInFlight ||
        !coreAudioStartupCoordinator.acceptsSystemStartCommit())
        return;
    // A start that has entered its physical phase is left to
    // `handleInitialSystemPhysicalStartDeadline`.
    if (systemPhysicalStartInFlightGenerations.contains(generation)) return;
    // The erase count tells whether this generation had a start operation pending. Only then is
    // the serializer invalidated.
    const bool queuedAtGate = systemStartOperationInFlightGenerations.erase(generation) > 0;
    if (queuedAtGate) {
        coreAudioHALStartSerializer->invalidate();
        systemRecoveryRefusedByHALGate = true;
    }
    retireSystemTap(generation);
    // Must be set before `resolveBoundedInitialSystemPrepareIfMicProven` and the liveness check,
    // which both read it.
    systemStartupBoundedWithoutAttempt = true;
    systemLastErrorCode = "initial-prepare-timeout";
    (void)coreAudioStartupCoordinator.systemStartTimedOut();
    resolveDeferredMicRecoveryAfterSystemHALTimeout(std::nullopt);
    resolveBoundedInitialSystemPrepareIfMicProven();
    log("system_audio_initial_work_timeout startEntered=false gateInvalidated=" +
        boolText(queuedAtGate) + " generation=" + std::to_string(generation.rawValue));
    evaluateAggregateSourceLiveness();
    writeStatus();
}

void SystemAudioRecorder::handleInitialSystemPhysicalStartDeadline(
    SystemAudioTapGeneration generation) {
    const bool fenced = systemSourceAppendFence.isFenced();
    if (!isRecordingOpen() || !initialSystemHALWorkInFlight) return;
    // Erasing claims the timeout. If the generation is no longer in flight, the count is 0 and a
    // late deadline changes nothing.
    if (systemPhysicalStartInFlightGenerations.erase(generation) == 0) return;
    // A fenced source skips this check because fencing it has already stopped the coordinator, yet
    // its hanging start still has to be cleared.
    if (!fenced && !coreAudioStartupCoordinator.acceptsSystemStartCommit()) return;
    systemStartOperationInFlightGenerations.erase(generation);
    coreAudioHALStartSerializer->invalidate();
    ++systemPipelineCounters.startTimedOut;
    // Fencing has already marked the system unavailable, so what remains is to release a
    // microphone recovery that was waiting for this start.
    if (fenced) {
        resolveDeferredMicRecoveryAfterSystemHALTimeout(std::nullopt);
        log("system_audio_fenced_initial_start_timeout gateInvalidated=true generation=" +
            std::to_string(generation.rawValue));
        writeStatus();
        return;
    }
    systemLastErrorCode = "initial-start-timeout";
    (void)coreAudioStartupCoordinator.systemStartTimedOut();
    resolveDeferredMicRecoveryAfterSystemHALTimeout(std::nullopt);
    log("system_audio_initial_start_timeout startEntered=true gateInvalidated=true generation=" +
        std::to_string(generation.rawValue));
    // A generation already proven at the writer keeps its tap and its state, although its start
    // call ran out of time.
    if (!systemWriterProvenGenerations.contains(generation)) {
        retireSystemTap(generation);
        auto continuity = coreState.continuity();
        continuity.markSystemUnavailable();
        coreState.replaceContinuity(continuity);
        evaluateAggregateSourceLiveness();
        return;
    }
    writeStatus();
}

// The log line appears only when `record` accepts the failure, but the continuity state is marked
// on each call. The message is copied first because the failure is moved away.
void SystemAudioRecorder::markRecordingError(NativeRecordingFailure failure) {
    const std::string message = failure.message;
    if (recordingFailure.record(std::move(failure))) log("recording error: " + message);
    auto continuity = coreState.continuity();
    continuity.markRecordingError();
    coreState.replaceContinuity(continuity);
    micInputRetainedForPhysicalRouteRearm = false;
}

// Gives up the microphone while the system track goes on. With `preserveWriterForRouteRearm` the
// writer input stays open for a later return, otherwise it is finished here.
// `scheduleRecoveryRearm` has an effect only together with it.
void SystemAudioRecorder::markMicUnavailable(const std::string& code,
                                             bool preserveWriterForRouteRearm,
                                             bool scheduleRecoveryRearm) {
    if (!includeMic) return;
    auto failureLine = [&](bool armed) {
        log("audio_input_failed_continue_system reason=" + code +
            " retryCount=" + std::to_string(coreState.microphoneRecovery().attemptCount()) +
            " configurationChangeCount=" +
            std::to_string(coreState.microphoneRecovery().configurationChangeCount()) +
            " routeRearmArmed=" + boolText(armed));
    };
    if (coreState.continuity().mic == AudioTrackState::unavailable) {
        // A second call can only turn a retained input into a finished one. For example,
        // `boundMicrophoneUnavailable` keeps the input open, a later call without preservation
        // finishes it, and a third call returns here.
        if (preserveWriterForRouteRearm || !micInputRetainedForPhysicalRouteRearm) return;
        micInputRetainedForPhysicalRouteRearm = false;
        micLastErrorCode = code;
        if (micInput) micInput->markAsFinished();
        failureLine(false);
        writeStatus();
        return;
    }
    micStartupHALTimeoutPending = false;
    micRecoveryDeferredForSystemHAL = false;
    auto episode = coreState.microphoneRecovery();
    episode.markUnavailable();
    coreState.replaceMicrophoneRecovery(std::move(episode));
    micConfigurationProbeWindow.cancel();
    cancelLifecycleDeadline(LifecycleDeadlineKey::micConfigurationProbe());
    cancelMicRecoveryDeadlines();
    micRestartPending = false;
    micRecoveryWorkerEnqueued = false;
    micHALStartCoordinator.retireActive();

    auto continuity = coreState.continuity();
    continuity.markMicUnavailable();
    coreState.replaceContinuity(continuity);
    {
        MicRuntimeInputAuthorityState authority(coreState.microphoneAuthority());
        authority.markActiveUnavailable();
        coreState.replaceMicrophoneAuthority(authority);
    }
    if (!coreState.microphoneTransaction().isClosed()) {
        auto transaction = coreState.microphoneTransaction();
        (void)transaction.markActiveUnavailable();
        coreState.replaceMicrophoneTransaction(std::move(transaction));
    }
    micLastErrorCode = code;
    micInputRetainedForPhysicalRouteRearm = preserveWriterForRouteRearm;
    if (!preserveWriterForRouteRearm && micInput) micInput->markAsFinished();

    // Detach the microphone engine state (the canonical formats stay) and stop it off the
    // state queue.
    auto detached = detachMicEngineState(false);
    if (detached.engine || detached.halInput) {
        auto stopPinnedMic = captureDriver.stopPinnedMic;
        // The block holds its own copies of the driver function and the detached engine, so it
        // does not touch recorder state from the work queue.
        micWorkQueue->async([stopPinnedMic, detached] {
            stopPinnedMic([&detached] { stopDetachedMicEngine(detached); });
        });
    }

    failureLine(preserveWriterForRouteRearm);
    executeCoreAudioStartupCommands(coreAudioStartupCoordinator.microphoneRecoverySettled());
    // Comes before the liveness check, which takes a pending rearm into account. In the other
    // order the recording could be ended although the microphone may still return.
    if (preserveWriterForRouteRearm && scheduleRecoveryRearm) scheduleMicRecoveryRearm();
    evaluateAggregateSourceLiveness();
    writeStatus();
}

void SystemAudioRecorder::evaluateAggregateSourceLiveness() {
    const auto& continuity = coreState.continuity();
    const std::int64_t micFrames = coreState.microphoneEvidence().acceptedSampleFrames;
    const std::int64_t systemFrames = coreState.systemEvidence().acceptedSampleFrames;
    const auto decision = AudioSourceLivenessPolicy::decide(
        continuity.mic, micFrames, continuity.system, systemFrames,
        micRecoveryRearmPending() || lidSleepHold.isActive());
    if (decision.kind != AudioSourceLivenessDecision::Kind::terminalNoAudioSourceUnavailable ||
        recordingFailure.value)
        return;
    // Picks the more specific reason when the system start was never entered and neither source
    // delivered a frame.
    if (systemStartupBoundedWithoutAttempt && systemPipelineCounters.startEntered == 0 &&
        micFrames == 0 && systemFrames == 0) {
        markStartupBlockedBeforeSystemAttempt();
        return;
    }
    // The states are turned into text before `markRecordingError` replaces the continuity that
    // `continuity` refers to, so the log shows the values that led to the decision.
    const std::string micState(rawValue(continuity.mic));
    const std::string systemState(rawValue(continuity.system));
    markRecordingError(NativeRecordingFailure(
        "reason=no-audio-source-unavailable",
        NativeRecorderTerminalReason::noAudioSourceUnavailable, std::nullopt));
    log("recording_no_audio_source_unavailable micState=" + micState +
        " systemState=" + systemState);
}

}  // namespace zelvar::audio
