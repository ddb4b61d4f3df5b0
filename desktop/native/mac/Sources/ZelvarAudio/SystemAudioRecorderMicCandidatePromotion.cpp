// The end of a microphone source transaction. Promotion makes a proven candidate the recording
// source in one step on the state queue (transaction, authority, ingress and the recorder's
// microphone fields) and only then stops the incumbent, off the state queue. Before the retry of a
// transaction whose incumbent stopped delivering, that incumbent is suspended and released so the
// second attempt does not compete with a dead source.
#include <limits>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

// Called from the buffer path once the writer has accepted the candidate's proof. Transaction and
// authority are changed as copies, and all three parties (transaction, authority, ingress) must
// agree before anything is stored; an earlier return leaves coreState untouched.
void SystemAudioRecorder::promoteMicSourceCandidate(
    const std::shared_ptr<MicSourceCandidate>& candidate) {
    platform::dispatchPreconditionOnQueue(*queue);
    const SourceTransactionGeneration generation = candidate->transactionGeneration;
    const std::int64_t authorityGeneration = candidate->authorityGeneration;
    const MicInputSelection selection = candidate->resource->selection();

    auto transaction = coreState.microphoneTransaction();
    const auto decision = transaction.candidateWriterAcceptedRealFrame(
        generation, authorityGeneration, selection.deviceUID);
    if (decision.kind() != SourceTransactionDecision::Kind::promote) return;
    auto authority = coreState.microphoneAuthority();
    if (!authority.acceptsCandidate(authorityGeneration, selection.deviceUID)) return;
    // The ingress switches first: when it refuses (its candidate slot no longer holds this
    // generation), the candidate is not captured, so the authority must not record its device
    // as the active one.
    if (!micIngress->promoteCandidate(candidate->ingressGeneration)) return;
    (void)authority.promote(authorityGeneration, selection.deviceUID);
    // Stored back to back within one state queue turn, so no other block on that queue sees one
    // without the other.
    coreState.replaceMicrophoneAuthority(std::move(authority));
    coreState.replaceMicrophoneTransaction(std::move(transaction));

    // The new source needs a route number of its own. At the largest value an increment would
    // overflow, so the evidence is stopped rather than restarted.
    if (pairedSourceSyncRouteGeneration == std::numeric_limits<std::int64_t>::max()) {
        pairedSourceSyncEvidence->stop();
    } else {
        ++pairedSourceSyncRouteGeneration;
        pairedSourceSyncEvidence->reset(pairedSourceSyncRouteGeneration);
    }
    // A proof window still armed would otherwise fire later and report the promoted candidate as
    // failed.
    cancelLifecycleDeadline(LifecycleDeadlineKey::micAuthorityCandidateAttempt(generation));
    cancelLifecycleDeadline(LifecycleDeadlineKey::micAuthorityCandidateEpisode(generation));
    if (micCandidateStabilityWakeGeneration == generation)
        micCandidateStabilityWakeGeneration.reset();
    emitMicCandidateStabilitySummary(generation, "writer-proof", captureDriver.monotonicNowMs());
    // Dropped without restoring: the suspended incumbent is the source being replaced.
    suspendedMicIngressForTransaction.reset();

    // Take the microphone over; the old engine's work is stale from here on.
    micEngineGeneration.invalidate();
    // Moves the old engine into a bundle the work queue can stop later, which frees the recorder's
    // fields for the new source right away.
    DetachedMicEngine detached{std::move(micEngine), std::move(micHALInput), micObserver,
                               micTapInstalled};
    // Saved before the field is overwritten below, since this is the last chance to reach the
    // earlier promoted device and stop it.
    std::shared_ptr<MicSourceCandidate> previous = activePromotedMicCandidate;
    micHALStartCoordinator.retireActive();
    micSelection = selection;
    followMicVoiceProcessingMode("route");
    micDesiredSelection = selection;
    micEngine.reset();
    micHALInput.reset();
    // Uses the converter stored in the candidate's resource, the one its accepted proof went
    // through.
    micConverter = candidate->resource->converter();
    micObserver.reset();
    micTapInstalled = false;
    // From here the candidate's buffers take the direct append path in
    // handleMicSourceCandidateCallback. Clearing the candidate slot next makes room for a later
    // transaction.
    activePromotedMicCandidate = candidate;
    micAuthorityCandidate.reset();

    micPhysicalRouteRecovery.noteEpisodeRecovered();
    endMicRecoveryEpisodeForSourceTransaction();
    cancelMicRecoveryDeadlines();
    auto continuity = coreState.continuity();
    // An unavailable track is left only through the rearm's move to recovering.
    continuity.rearmMicRecovery();
    continuity.markMicHealthy();
    coreState.replaceContinuity(continuity);
    micLastErrorCode.reset();
    exhaustedSourceRetries = 0;
    log("audio_input_candidate_promoted authorityGeneration=" +
        std::to_string(authorityGeneration) +
        " sourceGeneration=" + std::to_string(generation.rawValue()) + " configurationGeneration=" +
        std::to_string(candidate->configurationGeneration) + " proof=writer-accepted-real-frame");
    executeCoreAudioStartupCommands(coreAudioStartupCoordinator.microphoneRecoverySettled());

    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    // Without this the device just promoted would be stopped if it was already the active one.
    if (previous == candidate) previous.reset();
    // Stopping a device can take time, so both stops run off the state queue, after the new source
    // is fully in place.
    micWorkQueue->async([weak, detached = std::move(detached), previous] {
        auto self = weak.lock();
        if (!self) return;
        self->stopDetachedMicEngineThroughDriver(detached);
        if (previous) self->stopMicSourceCandidate(previous);
    });
    writeStatus();
}

// Returns true when it has arranged the next retry itself, and false when the caller should begin
// the candidate now. It can run in two passes: the first suspends the incumbent's ingress and
// waits for buffers in flight, the second, reached through retryMicSourceCandidate, either
// restores the incumbent or releases it.
bool SystemAudioRecorder::releaseStaleMicIncumbentBeforeCandidateRetryIfNeeded(
    const CandidateSourceTransaction& transaction) {
    platform::dispatchPreconditionOnQueue(*queue);
    const SourceTransactionGeneration generation = transaction.generation;
    const std::int64_t now = captureDriver.monotonicNowMs();
    // Strictly more frames than at the start count as progress. A missing incumbent is treated as
    // having 0 frames, so it counts as advanced just when the starting value was negative.
    auto incumbentAdvanced = [&] {
        const auto& active = coreState.microphoneTransaction().active();
        return active ? active->writerAcceptedRealFrames >
                            transaction.activeWriterAcceptedRealFramesAtStart
                      : transaction.activeWriterAcceptedRealFramesAtStart < 0;
    };

    if (suspendedMicIngressForTransaction &&
        suspendedMicIngressForTransaction->transaction == generation) {
        // The drain wait is over.
        if (incumbentAdvanced() ||
            micIngress->pendingCount(suspendedMicIngressForTransaction->ingress) > 0 ||
            micIncumbentStateName(now) != "stale-retained") {
            // The incumbent delivered after all, still has buffers queued or is no longer stale,
            // so it is put back and the candidate starts beside it.
            restoreSuspendedMicIncumbent();
            return false;
        }
        // Forgets the suspension without undoing it, then goes on to the release below.
        suspendedMicIngressForTransaction.reset();
    } else {
        // The release happens at most once per transaction and just after the first attempt. This
        // also ends the cycle: the retry queued after a release returns here with false and begins
        // the candidate.
        if (releasedStaleMicIncumbentForTransaction == generation || transaction.attemptCount != 1)
            return false;
        if (!coreState.microphoneTransaction().active() || incumbentAdvanced() ||
            micIncumbentStateName(now) != "stale-retained")
            return false;
        // The incumbent is either a candidate promoted earlier or the microphone started outside
        // this path, and each keeps its ingress generation in a different place.
        const std::optional<AudioIngressGeneration> incumbent =
            activePromotedMicCandidate
                ? std::optional(activePromotedMicCandidate->ingressGeneration)
                : legacyMicIngressGeneration;
        // No value means nothing was suspended, and zero means nothing is in flight. Both go
        // straight to the release.
        const std::optional<std::int64_t> inFlight =
            incumbent ? micIngress->suspendActive(*incumbent) : std::nullopt;
        if (inFlight) {
            suspendedMicIngressForTransaction = SuspendedMicIngress{generation, *incumbent};
            if (*inFlight > 0) {
                // Waits at most 50 ms and ends at least 1 ms before the transaction's deadline.
                // From now 10000 the cap is 10050 with a deadline of 20000, but 10029 with a
                // deadline of 10030.
                const std::int64_t cap =
                    std::min(detail::saturatingAdd(now, 50), transaction.deadlineMs - 1);
                if (now < cap) {
                    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
                    scheduleLifecycleDeadline(
                        LifecycleDeadlineKey::micAuthorityCandidateAttempt(generation), cap,
                        [weak, generation] {
                            if (auto self = weak.lock()) self->retryMicSourceCandidate(generation);
                        });
                    return true;
                }
                // No time is left to drain, so the incumbent is made active again and the
                // candidate begins at once.
                restoreSuspendedMicIncumbent();
                return false;
            }
            suspendedMicIngressForTransaction.reset();
        }
    }

    // Release the stale incumbent and retry once it is stopped.
    releasedStaleMicIncumbentForTransaction = generation;
    DetachedMicEngine detached = detachMicEngineState(false);
    std::shared_ptr<MicSourceCandidate> promoted =
        std::exchange(activePromotedMicCandidate, nullptr);
    // Refuses buffers the promoted device may still deliver before the work queue has stopped it.
    if (promoted) micIngress->invalidate(promoted->ingressGeneration);
    log("audio_input_candidate_incumbent_released authorityGeneration=" +
        std::to_string(transaction.authorityGeneration) +
        " sourceGeneration=" + std::to_string(generation.rawValue()) +
        " configurationGeneration=" + std::to_string(micTargetConfigurationStability.generation()) +
        " reason=stale-before-bounded-retry");
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    micLifecycleGroup.enter();
    auto group = micLifecycleGroup;
    micWorkQueue->async([weak, detached = std::move(detached), promoted, generation, group] {
        if (auto self = weak.lock()) {
            self->stopDetachedMicEngineThroughDriver(detached);
            if (promoted) self->stopMicSourceCandidate(promoted);
            // Queued after both stops, so the second attempt starts once the old devices are down.
            // The group is left after the retry has run, which keeps a waiter from slipping in
            // between.
            self->queue->async([weak, generation, group] {
                if (auto recorder = weak.lock()) recorder->retryMicSourceCandidate(generation);
                group.leave();
            });
            return;
        }
        group.leave();
    });
    return true;
}

}  // namespace zelvar::audio
