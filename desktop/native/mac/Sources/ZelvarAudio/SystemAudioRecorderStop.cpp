// The stop of a recording: exactly one caller owns it; it tears capture down in a fixed order,
// gives the tap stops, the system ingress and the microphone work 750 ms each to settle, freezes
// the stop boundary with the system track filled to it, releases the microphone and hands the
// file to its finalization. Every other caller waits for the owner's completion.
#include <algorithm>
#include <string>
#include <utility>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudio/SystemAudioRecorderMicCandidates.h"
#include "ZelvarAudioSupport/ProgrammingError.h"
#include "ZelvarAudioSupport/RecorderStopBoundary.h"

namespace zelvar::audio {

using platform::media::MediaTime;

// The caller gets a task at once while the stop runs on taskQueue. State changes happen in
// synchronous blocks on `queue`, and the waits run on systemWorkQueue, which leaves `queue` free
// for the appends being waited for. The instant taken at the start of teardown is used again when
// the boundary is frozen, so time spent waiting does not lengthen the recording. The order
// matters: the ingresses close before the drain, the drain comes before the freeze, and tap state
// is cleared only after the silence fill. A missed deadline is logged and the stop carries on.
AsyncTask<std::monostate> SystemAudioRecorder::stop() {
    auto [task, completer] = AsyncTask<std::monostate>::make();
    auto self = shared_from_this();
    taskQueue->async([self, completer] { self->runStop(completer); });
    return task;
}

void SystemAudioRecorder::runStop(AsyncTask<std::monostate>::Completer done) {
    // Claiming on the state queue puts simultaneous callers in order, so the later ones receive
    // the token of a stop they can wait for.
    const RecorderStopClaim claim =
        queue->sync([this] { return coreState.claimStop(captureDriver.monotonicNowMs()); });
    if (!claim.isOwner()) {
        waitForStopCompletion(claim.token(), std::move(done));
        return;
    }
    const RecorderStopToken token = claim.token();
    // The microphone's last cycles, short of a whole chunk, are handed over while its ingress is
    // still open, whether the microphone is the recorder's own input or a promoted candidate;
    // their append is queued ahead of the teardown.
    const auto [input, promoted] = queue->sync([this] {
        // The shared pointers are copied on the queue so that both objects stay alive while this
        // thread flushes them, even if the members are reset meanwhile.
        return std::pair{micHALInput ? micHALInput->current() : std::shared_ptr<MicHALInput>{},
                         activePromotedMicCandidate
                             ? activePromotedMicCandidate->resource
                             : std::shared_ptr<CaptureMicCandidateResource>{}};
    });
    if (input) input->flushPartialChunk();
    if (promoted) promoted->flushPartial();
    // The result carries what later steps need: the stop instant for the freeze, and the detached
    // engine and candidates, which are released only after the microphone wait.
    TeardownResult teardown = queue->sync([this, &token] { return tearDownCapture(token); });

    // The three bounded waits run one after the other on the system work queue; each deadline
    // is taken when its block starts.
    const bool tapsStopped = systemWorkQueue->sync([this] {
        return systemLifecycleGroup.wait(dispatcher.now() +
                                         std::chrono::milliseconds(stopCleanupWaitMs));
    });
    if (!tapsStopped) log("system_audio_stop_cleanup_deferred");
    // A system permit completes in a block on `queue`, after its buffer was processed and its slot
    // given back. Waiting on that queue would hold up the very blocks that drain the ingress.
    const bool drained = systemWorkQueue->sync([this] {
        return systemIngress->waitUntilDrained(dispatcher.now() +
                                               std::chrono::milliseconds(stopCleanupWaitMs));
    });
    if (!drained) log("system_audio_stop_ingress_drain_timeout");

    // The freeze goes ahead even when the drain timed out. Once captureStoppedAtMs is set,
    // appendSystemTapBuffer drops whatever still arrives.
    queue->sync([this, &teardown] { freezeStopBoundary(teardown.instant); });

    // This wait follows the freeze, so slow microphone work does not delay the status document
    // that carries the stop stamps.
    const bool micSettled = systemWorkQueue->sync([this] {
        return micLifecycleGroup.wait(dispatcher.now() +
                                      std::chrono::milliseconds(stopCleanupWaitMs));
    });
    if (!micSettled) log("audio_input_stop_cleanup_deferred");
    releaseDetachedMicEngine(std::move(teardown.micEngine));
    releaseMicSourceCandidatesAfterStop(std::move(teardown.micCandidates));

    // The owner's task completes only after this call has returned; callers that joined are held
    // in stopJoinWaiters instead.
    finalizeStop(token);
    done.complete(std::monostate{});
}

void SystemAudioRecorder::waitForStopCompletion(const RecorderStopToken& token,
                                                AsyncTask<std::monostate>::Completer continuation) {
    auto self = shared_from_this();
    // The phase check and the joining of the list share one queue block. Were they split, the stop
    // could end between them and leave this caller waiting in a list already served. Comparing
    // tokens keeps the end of a different stop from completing this one.
    queue->async([self, token, continuation] {
        const auto& phase = self->coreState.stopPhase();
        if (phase.kind() == RecorderStopPhase::Kind::terminal && phase.token() == token) {
            continuation.complete(std::monostate{});
            return;
        }
        self->stopJoinWaiters.push_back(StopJoinWaiter{token, continuation});
    });
}

SystemAudioRecorder::TeardownResult SystemAudioRecorder::tearDownCapture(
    const RecorderStopToken& token) {
    platform::dispatchPreconditionOnQueue(*queue);
    micInputRetainedForPhysicalRouteRearm = false;
    TeardownResult result;
    // Both clocks are read before any teardown work, so the time the steps below take falls after
    // the recording's end.
    result.instant = StopInstant{captureDriver.wallNowMs(), captureDriver.monotonicNowMs()};
    requireThat(coreState.beginFinalizing(token), "the stop owner could not begin finalizing");
    probeSystemOutputActivityIfSilent("stop");
    if (heartbeatTimer) {
        heartbeatTimer->cancel();
        heartbeatTimer.reset();
    }
    // Deadlines, route monitors and start coordinators end before the ingresses close, so they do
    // not begin new capture work halfway through the teardown.
    cancelAllLifecycleDeadlines();
    stopInputRouteMonitoring();
    stopMicVoiceProcessingModeMonitoring();
    stopOutputRouteMonitoring();
    (void)micHALStartCoordinator.stop();
    coreAudioStartupCoordinator.stop();
    micStartupHALTimeoutPending = false;
    micRecoveryDeferredForSystemHAL = false;
    systemDeferredRouteEventAtMs.reset();

    {
        // State is changed on a copy and then stored back; without the replace call the
        // invalidation would be lost. The transaction below and the recovery objects in this file
        // follow the same pattern.
        MicRuntimeInputAuthorityState authority(coreState.microphoneAuthority());
        authority.invalidate();
        coreState.replaceMicrophoneAuthority(std::move(authority));
        auto transaction = coreState.microphoneTransaction();
        (void)transaction.close();
        coreState.replaceMicrophoneTransaction(std::move(transaction));
    }
    micAuthorityReadDirty = false;
    micAuthorityPendingTrigger.reset();
    result.micCandidates = takeMicSourceCandidatesForStop();

    // The ingresses close before the accepted count is read below, so no buffer admitted
    // afterwards can exceed the cutoff.
    micIngress->close();
    systemIngress->close();
    pairedSourceSyncEvidence->stop();

    // Frames up to the later of the two counts may still be appended; later ones are not.
    const std::int64_t ingressAccepted =
        std::max<std::int64_t>(systemIngress->snapshot().accepted, 0);
    // With 118 as the highest sequence processed on the queue and 120 buffers admitted, the cutoff
    // is 120, which leaves room for the two still queued. The count was clamped to zero above
    // because a negative one would wrap to a huge unsigned value.
    const std::uint64_t cutoff =
        std::max<std::uint64_t>(systemFrameSequence, static_cast<std::uint64_t>(ingressAccepted));
    {
        auto recovery = coreState.systemRecovery();
        auto commands = recovery.beginStopping(cutoff);
        coreState.replaceSystemRecovery(std::move(recovery));
        // The commands run once the new state is stored, so the work they cause sees the stopping
        // phase.
        executeSystemRecoveryCommands(commands);
    }
    // The loop walks a copy, so scheduling a stop may change systemTaps without invalidating the
    // iteration, and each tap stays alive until the loop is done.
    std::vector<std::pair<SystemAudioTapGeneration, std::shared_ptr<CaptureSystemTap>>> taps(
        systemTaps.begin(), systemTaps.end());
    for (auto& [generation, tap] : taps) scheduleSystemTapStop(tap, generation);

    // An earlier stamp is kept, and its presence is what makes writeStatus include the
    // finalization timing.
    if (!finalizationSourcesFencedAtMs)
        finalizationSourcesFencedAtMs = captureDriver.monotonicNowMs();
    result.micEngine = detachMicEngineState(true);
    return result;
}

void SystemAudioRecorder::freezeStopBoundary(const StopInstant& instant) {
    platform::dispatchPreconditionOnQueue(*queue);
    // Filling comes first because it needs the system format, which clearSystemAudioTapState
    // resets at the end of this method.
    fillSystemSilenceToStopBoundary("stop", instant.monotonicAtMs);
    advanceSystemMuxForMicOnlyArtifactIfNeeded(nextExpectedMicPTS, "stop");

    if (!systemStartupBoundedWithoutAttempt) {
        const auto& evidence = coreState.systemEvidence();
        auto continuity = coreState.continuity();
        // The verdict weighs the accepted frames and the time of the last one against the watchdog
        // gap. Each outcome that changes the track also sets or clears its error code, so the two
        // stay in step.
        switch (SystemAudioRecoveryStopPolicy::decide(
            continuity.system, evidence.acceptedSampleFrames, systemLastAcceptedFrameMonotonicAtMs,
            instant.monotonicAtMs,
            RecorderCoreState::recorderSystemRecoveryConfiguration().watchdogGapMs())) {
            case SystemAudioRecoveryStopDecision::preserveHealthy:
                continuity.markSystemHealthy();
                systemLastErrorCode.reset();
                break;
            case SystemAudioRecoveryStopDecision::markUnavailable:
                continuity.markSystemUnavailable();
                systemLastErrorCode = "stop-before-recovery-proof";
                break;
            case SystemAudioRecoveryStopDecision::unchanged:
                break;
        }
        // This second check sees the outcome of the first in the local copy. It can still mark a
        // track unavailable that the first one left unchanged, and its error code then replaces
        // the earlier one. Both results are stored together below.
        if (AudioSourceStopProofPolicy::shouldMarkUnavailable(continuity.system,
                                                              evidence.acceptedSampleFrames)) {
            continuity.markSystemUnavailable();
            systemLastErrorCode = "stop-before-source-proof";
        }
        coreState.replaceContinuity(continuity);
    }

    if (includeMic &&
        AudioSourceStopProofPolicy::shouldMarkUnavailable(
            coreState.continuity().mic, coreState.microphoneEvidence().acceptedSampleFrames)) {
        auto episode = coreState.microphoneRecovery();
        episode.markUnavailable();
        coreState.replaceMicrophoneRecovery(std::move(episode));
        // The probe, the pending restart and the active start are withdrawn together with the
        // episode, so no recovery stays pending for a track declared unavailable.
        micConfigurationProbeWindow.cancel();
        micRestartPending = false;
        micRecoveryWorkerEnqueued = false;
        micHALStartCoordinator.retireActive();
        auto continuity = coreState.continuity();
        continuity.markMicUnavailable();  // a disabled track stays disabled
        coreState.replaceContinuity(continuity);
        micLastErrorCode = "stop-before-source-proof";
        if (micInput) micInput->markAsFinished();
    }

    evaluateAggregateSourceLiveness();

    // The wall-clock boundary takes the last frame time of both tracks into account, whereas the
    // monotonic one is the stop instant unchanged. The two stamps therefore need not differ by a
    // fixed offset.
    captureStoppedAtMs = RecorderStopBoundary::freeze(
        instant.wallAtMs, coreState.microphoneEvidence().lastFrameAtMs(),
        coreState.systemEvidence().lastFrameAtMs());
    captureStoppedMonotonicAtMs = instant.monotonicAtMs;

    {
        auto recovery = coreState.systemRecovery();
        auto commands = recovery.finishStopping();
        coreState.replaceSystemRecovery(std::move(recovery));
        executeSystemRecoveryCommands(commands);
    }
    clearSystemAudioTapState();
    // Written last, the document carries the stop stamps and the final verdict on each source.
    writeStatus();
}

void SystemAudioRecorder::releaseDetachedMicEngine(DetachedMicEngine detached) {
    if (!detached.engine && !detached.halInput) return;
    auto self = shared_from_this();
    // The block owns the detached engine and a reference to the recorder, so both outlive the
    // driver's stop, which the stop sequence does not wait for.
    micWorkQueue->async([self, detached = std::move(detached)] {
        self->stopDetachedMicEngineThroughDriver(detached);
    });
}

void SystemAudioRecorder::fillSystemSilenceToStopBoundary(const std::string& reason,
                                                          std::int64_t targetMonotonicAtMs) {
    platform::dispatchPreconditionOnQueue(*queue);
    // Without a writer, input or format there is nothing to append to, and a fenced source accepts
    // no more; these cases return without a log entry.
    if (systemSourceAppendFence.isFenced() || !writer || !systemInput || !systemAudioFormat) return;
    const auto decision =
        SystemStopFillPolicy::decide(coreState.systemEvidence().acceptedSampleFrames,
                                     systemLastAcceptedFrameEndMonotonicAtMs, targetMonotonicAtMs);
    if (decision.kind == SystemStopFillDecision::Kind::fill) {
        const std::int64_t durationMs = decision.durationMs.value_or(0);
        // A duration alone does not say where the silence belongs. Without an expected position
        // the fill is logged as skipped and not placed at a guessed time.
        if (!nextExpectedSystemPTS) {
            logSystemStopFillSkippedIfNeeded(SystemStopFillSkipReason::missingMonotonicAnchor,
                                             durationMs, reason);
            return;
        }
        // A copy: the append moves `nextExpectedSystemPTS` chunk by chunk.
        const MediaTime from = *nextExpectedSystemPTS;
        // The duration is expressed in thousandths, so 250 ms becomes 250/1000 of a second. If no
        // cursor comes back, the position stays wherever the append left it.
        if (auto cursor = appendSystemSilence(MediaTime::make(durationMs, 1000), from, reason,
                                              SystemSampleAppendOwner::stopFill))
            nextExpectedSystemPTS = *cursor;
        return;
    }
    std::optional<std::int64_t> delta;
    if (systemLastAcceptedFrameEndMonotonicAtMs) {
        std::int64_t difference = 0;
        // A difference that overflows leaves the delta empty instead of logging a wrapped number.
        // It may be negative: a last frame ending at 10050 with the stop at 10000 gives -50.
        if (!__builtin_sub_overflow(targetMonotonicAtMs, *systemLastAcceptedFrameEndMonotonicAtMs,
                                    &difference))
            delta = difference;
    }
    logSystemStopFillSkippedIfNeeded(
        decision.skipReason.value_or(SystemStopFillSkipReason::noAcceptedFrames), delta, reason);
}

void SystemAudioRecorder::clearSystemAudioTapState() {
    platform::dispatchPreconditionOnQueue(*queue);
    // The containers kept per tap generation are emptied in one go on the state queue, so no entry
    // is left describing a tap that is no longer tracked.
    systemTaps.clear();
    systemIngressGenerations.clear();
    systemTapFrameAdapters.clear();
    systemCallbackBufferPools.clear();
    systemCadencePipelines.clear();
    systemCancellationTombstones.clear();
    systemStopScheduledGenerations.clear();
    systemStartOperationInFlightGenerations.clear();
    systemPhysicalStartInFlightGenerations.clear();
    systemWriterProvenGenerations.clear();
    systemCadenceProofRequiredGenerations.clear();
    systemWriterSlotArbiter.reset();
    systemDeferredRouteEventAtMs.reset();
    systemFormatDescription.reset();
    systemStreamDescription.reset();
    systemAudioFormat.reset();
    systemCadenceRejectedGeneration.reset();
}

}  // namespace zelvar::audio
