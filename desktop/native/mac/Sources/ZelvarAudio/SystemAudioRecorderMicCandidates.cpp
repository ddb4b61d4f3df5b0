// Microphone source candidates. When the microphone that should be recorded changes, the new one
// is opened beside the incumbent as a candidate of a source transaction: the incumbent keeps
// writing while the candidate proves itself (expected device identity, settled configuration,
// one real frame accepted by the writer), and only then takes over.
//
// This file holds the candidate's configuration window and callback bridge, the target
// configuration bookkeeping, the execution of an authority read's transaction decision, the
// beginning of an attempt and the preparation and start of the candidate's device on the
// microphone work queue. Proof is in ...MicCandidateProof.cpp, promotion in
// ...MicCandidatePromotion.cpp, failure and retry in ...MicCandidateFailure.cpp.
#include <algorithm>
#include <cmath>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/Milliseconds.h"
#include "ZelvarAudioSupport/NormalizedOSStatusEvidence.h"

namespace zelvar::audio {

using platform::PlatformError;

namespace {

// Rounds to the nearest whole hertz for log lines, so 44099.6 becomes 44100. NaN and infinity
// become 0 because llround has no defined result for them.
std::int64_t roundedRate(double rate) {
    return std::isfinite(rate) ? static_cast<std::int64_t>(std::llround(rate)) : 0;
}

}  // namespace

// --- The candidate's configuration window ---------------------------------------------------

MicSourceCandidate::MicSourceCandidate(
    std::int64_t authorityGeneration, SourceTransactionGeneration transactionGeneration,
    AudioIngressGeneration ingressGeneration, std::shared_ptr<CaptureMicCandidateResource> resource,
    std::shared_ptr<MicSourceCandidateCallbackBridge> callbackBridge,
    std::int64_t configurationGeneration)
    : authorityGeneration(authorityGeneration),
      transactionGeneration(transactionGeneration),
      ingressGeneration(ingressGeneration),
      resource(std::move(resource)),
      callbackBridge(std::move(callbackBridge)),
      configurationGeneration(configurationGeneration) {}

// Records one configuration change and tells the caller whether it must queue a drain. The stable
// time only moves forward: with a settleMs of 500, changes at 1000 and 1200 give 1500 and then
// 1700, and a late report stamped 900 leaves it at 1700. Once the window is closed, nothing is
// recorded and nullopt is returned.
std::optional<MicSourceCandidate::CallbackConfigurationObservation>
MicSourceCandidate::observeConfigurationChange(std::int64_t atMs) {
    std::lock_guard guard(callbackConfigurationLock);
    if (!callbackConfigurationOpen) return std::nullopt;
    // Each change gets a new epoch, which is what makes snapshots taken earlier compare as out of
    // date.
    callbackConfigurationEpoch = detail::saturatingAdd(callbackConfigurationEpoch, 1);
    callbackStableAfterMs = std::max(
        callbackStableAfterMs, detail::saturatingAdd(std::max<std::int64_t>(atMs, 0), settleMs));
    callbackConfigurationRestartRequired = true;
    // Only the first change after the flag was cleared asks for a drain. Further changes in a
    // burst find the flag set and rely on the drain already queued.
    const bool scheduleDrain = !callbackConfigurationDrainScheduled;
    callbackConfigurationDrainScheduled = true;
    return CallbackConfigurationObservation{scheduleDrain};
}

// Grants at most one restart while the count stands. A first change yields restart with the
// snapshot to prove against; a second change sets the required flag again, and the next claim
// finds the count at 1 and answers exhausted.
MicSourceCandidate::ConfigurationRestartDecision MicSourceCandidate::claimConfigurationRestart() {
    std::lock_guard guard(callbackConfigurationLock);
    using Kind = ConfigurationRestartDecision::Kind;
    if (!callbackConfigurationOpen || !callbackConfigurationRestartRequired)
        return {Kind::notRequired, std::nullopt};
    // The required flag stays set on this path, so completeConfigurationRestart and
    // isRestartSnapshotCurrent keep refusing the candidate as well.
    if (callbackConfigurationRestartCount > 0) return {Kind::exhausted, std::nullopt};
    callbackConfigurationRestartCount = 1;
    // Cleared under the same lock that copies the snapshot, so any change after the claim sets it
    // again and shows up as a newer epoch.
    callbackConfigurationRestartRequired = false;
    return {Kind::restart,
            CallbackConfigurationSnapshot{callbackConfigurationEpoch, callbackStableAfterMs}};
}

// Accepts the restart only if nothing changed since it was claimed. If the claim returned epoch 1
// and a change during the restart made it 2, the call returns false and the completed epoch stays
// as it was.
bool MicSourceCandidate::completeConfigurationRestart(
    const CallbackConfigurationSnapshot& snapshot) {
    std::lock_guard guard(callbackConfigurationLock);
    if (!callbackConfigurationOpen || callbackConfigurationRestartRequired ||
        snapshot.epoch != callbackConfigurationEpoch ||
        snapshot.stableAfterMs != callbackStableAfterMs)
        return false;
    callbackConfigurationRestartCompletedEpoch = snapshot.epoch;
    return true;
}

MicSourceCandidate::CallbackConfigurationSnapshot MicSourceCandidate::configurationSnapshot() {
    std::lock_guard guard(callbackConfigurationLock);
    return {callbackConfigurationEpoch, callbackStableAfterMs};
}

// Settled means that the snapshot is still current and that a restart was completed for that very
// epoch. Whether the window is open is not asked, so the answer does not alter merely because the
// window closes.
bool MicSourceCandidate::isSettledSnapshot(const CallbackConfigurationSnapshot& snapshot) {
    std::lock_guard guard(callbackConfigurationLock);
    return snapshot.epoch == callbackConfigurationEpoch &&
           snapshot.stableAfterMs == callbackStableAfterMs &&
           snapshot.epoch == callbackConfigurationRestartCompletedEpoch;
}

// The weaker test for the time between claiming a restart and completing it: the snapshot must
// still be current, but the completed epoch is not consulted.
bool MicSourceCandidate::isRestartSnapshotCurrent(const CallbackConfigurationSnapshot& snapshot) {
    std::lock_guard guard(callbackConfigurationLock);
    return callbackConfigurationOpen && !callbackConfigurationRestartRequired &&
           snapshot.epoch == callbackConfigurationEpoch &&
           snapshot.stableAfterMs == callbackStableAfterMs;
}

// After this, changes are no longer observed and restart claims answer notRequired. The epoch and
// stable time are kept, so existing snapshots can still be compared.
void MicSourceCandidate::closeConfigurationWindow() {
    std::lock_guard guard(callbackConfigurationLock);
    callbackConfigurationDrainScheduled = false;
    callbackConfigurationOpen = false;
}

std::int64_t MicSourceCandidate::configurationEpoch() {
    std::lock_guard guard(callbackConfigurationLock);
    return callbackConfigurationEpoch;
}

// Decides, under one lock, whether a drain that handled the given epoch may end. Clearing the
// scheduled flag together with the comparison means a change lands either before it, and is seen
// here, or after it, and schedules a new drain. On true the flag stays set, so the caller must
// queue another drain or close the window; otherwise later changes would never schedule one.
bool MicSourceCandidate::continueDrainAfter(std::int64_t epoch) {
    std::lock_guard guard(callbackConfigurationLock);
    if (!callbackConfigurationOpen || callbackConfigurationEpoch == epoch) {
        callbackConfigurationDrainScheduled = false;
        return false;
    }
    return true;
}

// --- The callback bridge ----------------------------------------------------------------------

void MicSourceCandidateCallbackBridge::samples(std::shared_ptr<platform::audio::PCMBuffer> buffer,
                                               platform::audio::AudioTime time) {
    // Both references are weak, so a device callback that arrives after the recorder or candidate
    // is gone ends here.
    auto self = recorder.lock();
    auto current = candidate.lock();
    if (!self || !current) return;
    // Time and configuration are captured in the callback, before the hop to the recorder queue.
    // The handler can then judge the buffer by the configuration in force when it arrived, even if
    // a change comes while the block waits.
    const std::int64_t observedAtMs = self->captureDriver.monotonicNowMs();
    const auto snapshot = current->configurationSnapshot();
    // Admission comes before queueing, so buffers of an ingress generation that is not accepted
    // never reach the recorder queue.
    const auto decision = self->micIngress->admit(current->ingressGeneration);
    if (!decision.isAccepted()) return;
    const AudioIngressPermit permit = *decision.permit();
    std::weak_ptr<SystemAudioRecorder> weak = self;
    self->queue->async([weak, current = std::move(current), buffer = std::move(buffer), time,
                        snapshot, observedAtMs, permit] {
        auto recorder = weak.lock();
        if (!recorder) return;
        // A null buffer skips the handler but still reaches complete below, because every permit
        // granted above has to be returned while the recorder exists.
        if (buffer)
            recorder->handleMicSourceCandidateCallback(current, *buffer, time, snapshot,
                                                       observedAtMs);
        recorder->micIngress->complete(permit);
    });
}

// Does no real work on the notifying thread: it records the change under the candidate's lock and
// leaves the reaction to a drain on the recorder queue.
void MicSourceCandidateCallbackBridge::configurationChanged() {
    auto self = recorder.lock();
    auto current = candidate.lock();
    if (!self || !current) return;
    const auto observation =
        current->observeConfigurationChange(self->captureDriver.monotonicNowMs());
    if (observation && observation->scheduleDrain) scheduleConfigurationDrain(self, current);
}

void MicSourceCandidateCallbackBridge::scheduleConfigurationDrain(
    const std::shared_ptr<SystemAudioRecorder>& recorder,
    const std::shared_ptr<MicSourceCandidate>& candidate) {
    // The block keeps the candidate alive but not the recorder, so a queued drain cannot prolong
    // the recorder's life.
    std::weak_ptr<SystemAudioRecorder> weak = recorder;
    recorder->queue->async([weak, candidate] {
        if (auto self = weak.lock()) self->drainMicCandidateConfiguration(candidate);
    });
}

// Handles recorded configuration changes on the recorder queue, one pass per epoch seen. A
// candidate may be the one under proof or the promoted one; if it is neither, or the recorder is
// stopping, its window is closed so that no further drains are asked for.
void SystemAudioRecorder::drainMicCandidateConfiguration(
    const std::shared_ptr<MicSourceCandidate>& candidate) {
    platform::dispatchPreconditionOnQueue(*queue);
    const bool registered = candidate == micAuthorityCandidate;
    const bool promoted = candidate == activePromotedMicCandidate;
    if (coreState.isStopping() || (!registered && !promoted)) {
        candidate->closeConfigurationWindow();
        return;
    }
    // Read before the work below, so a change that arrives meanwhile is not lost. If 3 is read
    // here and the epoch moves to 4 during the pass, continueDrainAfter(3) returns true and
    // another pass is queued.
    const std::int64_t epoch = candidate->configurationEpoch();
    noteMicTargetConfigurationChange(candidate);
    // The identity must be proved again after the change (a restart does that).
    if (registered) candidate->identityVerified = false;
    // A promoted candidate is already the active source, so its change leads to a fresh authority
    // read instead of a renewed identity proof.
    if (promoted)
        requestMicInputAuthorityRefresh(
            MicInputAuthorityObservationTrigger::activeConfigurationChanged);
    if (!candidate->continueDrainAfter(epoch)) return;
    // The registration is read again here instead of reusing the two flags from the top, since the
    // calls in between may have altered it. The next pass is queued rather than looped, which lets
    // other recorder work run in between.
    if (!coreState.isStopping() &&
        (candidate == micAuthorityCandidate || candidate == activePromotedMicCandidate))
        MicSourceCandidateCallbackBridge::scheduleConfigurationDrain(shared_from_this(), candidate);
    else
        candidate->closeConfigurationWindow();
}

// Restarts the settling period for the microphone target. A null candidate means the change was
// not tied to a particular one, and the registered candidate, if there is one, is used in its
// place.
void SystemAudioRecorder::noteMicTargetConfigurationChange(
    const std::shared_ptr<MicSourceCandidate>& candidate) {
    platform::dispatchPreconditionOnQueue(*queue);
    const std::int64_t now = captureDriver.monotonicNowMs();
    // A negative clock reading is not fed into the stability tracker; the rest of the bookkeeping
    // still runs with the generation unchanged.
    if (now >= 0) (void)micTargetConfigurationStability.observeChange(now);
    const auto& target = candidate ? candidate : micAuthorityCandidate;
    const auto& pending = coreState.microphoneTransaction().candidate();
    if (target) {
        target->configurationGeneration = micTargetConfigurationStability.generation();
        target->stabilityDeferralObserved = false;
        // A wake is set only for the candidate under proof, and only while the pending transaction
        // still has its generation. For a promoted target, the generation and deferral flag are
        // updated and nothing is scheduled.
        if (target == micAuthorityCandidate && pending &&
            pending->generation == target->transactionGeneration)
            scheduleMicCandidateStabilityWake(*pending, now);
        return;
    }
    // Reached when no candidate object exists. A pending transaction on its first attempt still
    // gets a wake for the new settling time.
    if (pending && pending->attemptCount == 1) scheduleMicCandidateStabilityWake(*pending, now);
}

// --- Transaction decisions and attempts ------------------------------------------------------

void SystemAudioRecorder::restoreSuspendedMicIncumbent() {
    // The suspended ingress is reactivated once and then forgotten, so repeated calls do nothing
    // until another suspension is recorded.
    if (!suspendedMicIngressForTransaction) return;
    (void)micIngress->activate(suspendedMicIngressForTransaction->ingress);
    suspendedMicIngressForTransaction.reset();
}

// Turns a transaction decision into device work. Both outcomes that open a candidate and the one
// that discards it first give the incumbent its ingress back, so that it keeps writing whatever
// becomes of the candidate.
void SystemAudioRecorder::executeMicSourceTransactionDecision(
    const SourceTransactionDecision& decision, const MicInputSelection& selection,
    std::int64_t authorityGeneration) {
    platform::dispatchPreconditionOnQueue(*queue);
    using Kind = SourceTransactionDecision::Kind;
    switch (decision.kind()) {
        case Kind::prepareCandidate:
        case Kind::replaceCandidate:
            restoreSuspendedMicIncumbent();
            transferLegacyMicRecoveryOwnershipToSourceTransaction();
            coreState.beginMicrophoneTransactionEpisode();
            // The old candidate must be discarded before the new one begins, because
            // beginMicSourceCandidate returns without effect while micAuthorityCandidate is set.
            if (decision.kind() == Kind::replaceCandidate && decision.discarded())
                discardMicSourceCandidate(decision.discarded()->generation);
            if (decision.candidate())
                beginMicSourceCandidate(*decision.candidate(), selection, authorityGeneration);
            return;
        case Kind::discardCandidate:
            restoreSuspendedMicIncumbent();
            if (decision.candidate()) discardMicSourceCandidate(decision.candidate()->generation);
            return;
        // These outcomes need no device work at this point. They are listed instead of using a
        // default, so the compiler can point out a newly added kind.
        case Kind::candidateAlreadyPending:
        case Kind::promote:
        case Kind::unchanged:
        case Kind::staleGeneration:
        case Kind::closed:
            return;
    }
}

void SystemAudioRecorder::endMicRecoveryEpisodeForSourceTransaction() {
    // This is a copy; the change takes effect only through the replace call below. An episode that
    // is already inactive is left as it is.
    auto episode = coreState.microphoneRecovery();
    if (!episode.isActive()) return;
    // Ends the episode with its counts kept; its generation moves on so its work is stale.
    episode.markUnavailable();
    coreState.replaceMicrophoneRecovery(episode);
}

// Makes the source transaction the sole owner of microphone recovery. Deadlines, pending restart,
// deferral and active start of the older recovery path are all cleared, so that it does not open a
// device in competition with the candidate. Without an active episode there is nothing to hand
// over.
void SystemAudioRecorder::transferLegacyMicRecoveryOwnershipToSourceTransaction() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!coreState.microphoneRecovery().isActive()) return;
    endMicRecoveryEpisodeForSourceTransaction();
    cancelMicRecoveryDeadlines();
    micRestartPending = false;
    micRecoveryDeferredForSystemHAL = false;
    micHALStartCoordinator.retireActive();
    log(std::string("audio_input_recovery_owner_transferred from=bootstrap to=source-transaction "
                    "legacyWorkInFlight=") +
        (micPhysicalHALWorkInFlight ? "true" : "false"));
}

// Begins one attempt on the recorder queue, then hands the slow device work to the microphone work
// queue. The checks come first, and until the attempt is granted no counter, deadline or
// transaction state is touched.
void SystemAudioRecorder::beginMicSourceCandidate(const CandidateSourceTransaction& transaction,
                                                  const MicInputSelection& selection,
                                                  std::int64_t authorityGeneration) {
    platform::dispatchPreconditionOnQueue(*queue);
    // Only one candidate can be registered at a time; a replacement has to be preceded by a
    // discard.
    if (coreState.isStopping() || micAuthorityCandidate) return;
    // The transaction, the selection and, below, the current authority must all name the same
    // generation and device. A request that has been overtaken by a newer authority read is
    // dropped silently.
    if (transaction.authorityGeneration != authorityGeneration ||
        transaction.endpointIdentity != selection.deviceUID)
        return;
    const auto& authority = coreState.microphoneAuthority();
    if (authorityGeneration != authority.generation() || !authority.desired() ||
        authority.desired()->deviceUID != selection.deviceUID)
        return;
    if (!micCanonicalFormat || !micInput) return;
    const std::int64_t now = captureDriver.monotonicNowMs();
    // Waiting for the configuration to settle costs no attempt. With a stable time of 1500 and a
    // clock of 1200, a wake is scheduled and the transaction stays untouched; at 1500 the attempt
    // goes ahead.
    if (now < micTargetConfigurationStability.stableAfterMs()) {
        scheduleMicCandidateStabilityWake(transaction, now);
        return;
    }
    // The attempt is tried on a copy, which is stored only if the decision is begin. A refused
    // attempt therefore leaves the recorder's transaction as it was.
    auto state = coreState.microphoneTransaction();
    const auto decision =
        state.beginCandidateAttempt(transaction.generation, captureDriver.monotonicNowMs());
    if (decision.kind() != SourceCandidateAttemptDecision::Kind::begin || !decision.attempt())
        return;
    coreState.replaceMicrophoneTransaction(std::move(state));
    const SourceCandidateAttempt attempt = *decision.attempt();
    const CandidateSourceTransaction& candidate = attempt.candidate;
    if (attempt.number > 0) coreState.recordMicrophoneTransactionAttempt(attempt.number);
    ++micPipelineCounters.recoveryAttempts;
    ++micPipelineCounters.setupEntered;
    micPipelineCounters.routeGeneration = authorityGeneration;

    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    const SourceTransactionGeneration generation = candidate.generation;
    // The episode deadline is armed on the first attempt only, so retries share one overall limit
    // instead of extending it.
    if (attempt.number == 1)
        scheduleLifecycleDeadline(LifecycleDeadlineKey::micAuthorityCandidateEpisode(generation),
                                  candidate.deadlineMs, [weak, generation] {
                                      if (auto self = weak.lock())
                                          self->failMicSourceCandidateAttempt(
                                              generation, "episode-deadline", true);
                                  });
    // Each attempt gets its own proof window, armed before the device work is queued, so that a
    // start that hangs on the work queue is still bounded.
    armMicCandidateProofWindow(generation, now, "writer-proof-timeout");

    const AudioIngressGeneration ingress(AudioIngressDomain::sourceTransaction,
                                         generation.rawValue(), authorityGeneration);
    // Entered before the block is queued, so anyone waiting on the group also counts work that has
    // not started yet. The block holds its own group handle and leaves even if the recorder is
    // gone.
    micLifecycleGroup.enter();
    auto group = micLifecycleGroup;
    micWorkQueue->async([weak, candidate, ingress, selection, authorityGeneration, group] {
        if (auto self = weak.lock())
            self->prepareAndStartMicSourceCandidate(candidate, ingress, selection,
                                                    authorityGeneration);
        group.leave();
    });
}

// Call on the recorder queue. The candidate must be the registered one, and its generation and
// device must still match what the authority wants.
bool SystemAudioRecorder::isMicSourceCandidateCurrent(
    const std::shared_ptr<MicSourceCandidate>& candidate) const {
    const auto& authority = coreState.microphoneAuthority();
    return !coreState.isStopping() && micAuthorityCandidate == candidate &&
           candidate->authorityGeneration == authority.generation() && authority.desired() &&
           authority.desired()->deviceUID == candidate->resource->selection().deviceUID;
}

// Builds, registers and starts the candidate's device on the microphone work queue, entering the
// recorder queue with sync for each look at shared state. It must not itself run on the recorder
// queue, where those sync calls would wait for themselves. State may change between two sync
// blocks, which is why currency is checked again at each stage.
void SystemAudioRecorder::prepareAndStartMicSourceCandidate(
    const CandidateSourceTransaction& transaction, const AudioIngressGeneration& ingressGeneration,
    const MicInputSelection& selection, std::int64_t authorityGeneration) {
    const SourceTransactionGeneration generation = transaction.generation;
    std::shared_ptr<MicSourceCandidate> candidate;
    bool admitted = false;
    bool physicalStartEntered = false;
    // A candidate that was admitted and is no longer registered was retired while its start ran
    // (its proof window ran out, or it was discarded): that attempt has already been failed and
    // accounted, and its retirement queued the stop of its resource. What its start reports late
    // must not fail the attempt that follows it. (Recorder queue.)
    auto discardedAsRetired = [&](const char* outcome) {
        // A candidate that was never admitted does not count as retired, so failures during
        // construction still fail the attempt in the normal way.
        if (!admitted || micAuthorityCandidate == candidate) return false;
        log("audio_input_candidate_late_return_discarded authorityGeneration=" +
            std::to_string(authorityGeneration) +
            " sourceGeneration=" + std::to_string(generation.rawValue()) + " outcome=" + outcome);
        return true;
    };

    // Common exit for errors before and during the start. The failure stage follows from whether a
    // candidate object exists and whether the physical start was entered.
    auto fail = [&](std::exception_ptr error) {
        const auto stage =
            decideMicCandidateFailureStage(candidate != nullptr, physicalStartEntered);
        // One block: a retirement between the check and the failure would fail the next attempt.
        bool retired = false;
        queue->sync([&] {
            if (physicalStartEntered) ++micPipelineCounters.startThrew;
            if (discardedAsRetired("threw")) {
                retired = true;
                return;
            }
            const auto& pending = coreState.microphoneTransaction().candidate();
            // The pending transaction's count is preferred while it is still this generation;
            // otherwise the count passed in with the attempt is logged.
            const std::int64_t attempt = pending && pending->generation == generation
                                             ? pending->attemptCount
                                             : transaction.attemptCount;
            // Before a candidate exists there is no converter, so the line reports a rate and
            // channel count of 0.
            std::shared_ptr<platform::audio::AudioConverter> converter =
                candidate ? candidate->resource->converter() : nullptr;
            const std::int64_t rate =
                converter ? roundedRate(converter->inputFormat().sampleRate()) : 0;
            const std::int64_t channels = converter ? converter->inputFormat().channelCount() : 0;
            std::string line =
                "audio_input_candidate_start_failed authorityGeneration=" +
                std::to_string(authorityGeneration) +
                " sourceGeneration=" + std::to_string(generation.rawValue()) +
                " configurationGeneration=" +
                std::to_string(candidate ? candidate->configurationGeneration
                                         : micTargetConfigurationStability.generation()) +
                " attempt=" + std::to_string(attempt) + " inputSr=" + std::to_string(rate) +
                " channels=" + std::to_string(channels) +
                " transport=" + std::string(rawValue(selection.transport)) +
                " incumbent=" + micIncumbentStateName(captureDriver.monotonicNowMs()) +
                " stage=" + std::string(rawValue(stage));
            if (auto platformError = platformErrorOf(error))
                line += NormalizedOSStatusEvidence(*platformError).logSuffix();
            log(line);
            failMicSourceCandidateAttempt(generation, std::string(rawValue(stage)), false);
        });
        // The retirement has already queued the stop of this resource, so it is not stopped from
        // here too.
        if (retired) return;
        if (candidate && !queue->sync([&] { return micAuthorityCandidate == candidate; }))
            stopMicSourceCandidate(candidate);
    };

    const auto canonical = queue->sync([&] { return micCanonicalFormat; });
    if (!canonical) {
        fail(std::make_exception_ptr(CoreAudioError("canonical microphone format unavailable")));
        return;
    }
    auto bridge = std::make_shared<MicSourceCandidateCallbackBridge>(weak_from_this());
    std::shared_ptr<CaptureMicCandidateResource> resource;
    try {
        // The device callbacks hold the bridge weakly. The candidate owns the bridge, so callbacks
        // that come after the candidate is released find nothing and return.
        std::weak_ptr<MicSourceCandidateCallbackBridge> weakBridge = bridge;
        resource = captureDriver.constructMicCandidate(
            selection, *canonical,
            [weakBridge](std::shared_ptr<platform::audio::PCMBuffer> buffer,
                         platform::audio::AudioTime time) {
                if (auto b = weakBridge.lock()) b->samples(std::move(buffer), time);
            },
            [weakBridge] {
                if (auto b = weakBridge.lock()) b->configurationChanged();
            });
        if (!resource) throw CoreAudioError("candidate microphone unavailable");
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    const std::int64_t configurationGeneration =
        queue->sync([&] { return micTargetConfigurationStability.generation(); });
    candidate =
        std::make_shared<MicSourceCandidate>(authorityGeneration, generation, ingressGeneration,
                                             resource, bridge, configurationGeneration);
    // Until this call the bridge has no candidate, so any sample or change reported during
    // construction is ignored.
    bridge->setCandidate(candidate);

    // Opening the device took time outside the recorder queue, so every condition is tested again,
    // now together with the registration. activateCandidate stands last because it changes the
    // ingress: the short-circuit keeps it from running when an earlier condition has already
    // refused the candidate.
    admitted = queue->sync([&] {
        const auto& authority = coreState.microphoneAuthority();
        const auto& pending = coreState.microphoneTransaction().candidate();
        if (coreState.isStopping() || micAuthorityCandidate ||
            authorityGeneration != authority.generation() || !authority.desired() ||
            authority.desired()->deviceUID != resource->selection().deviceUID || !pending ||
            pending->generation != generation || !micIngress->activateCandidate(ingressGeneration))
            return false;
        micAuthorityCandidate = candidate;
        const auto converter = resource->converter();
        log("audio_input_candidate_prepared authorityGeneration=" +
            std::to_string(authorityGeneration) +
            " sourceGeneration=" + std::to_string(generation.rawValue()) +
            " configurationGeneration=" + std::to_string(candidate->configurationGeneration) +
            " inputSr=" +
            std::to_string(converter ? roundedRate(converter->inputFormat().sampleRate()) : 0) +
            " channels=" + std::to_string(converter ? converter->inputFormat().channelCount() : 0) +
            " transport=" + std::string(rawValue(resource->selection().transport)) +
            " incumbent=" + micIncumbentStateName(captureDriver.monotonicNowMs()));
        return true;
    });
    if (!admitted) {
        // No longer wanted: the armed deadlines decide what follows.
        stopMicSourceCandidate(candidate);
        return;
    }

    std::string observedUID;
    try {
        // Physical starts go through the shared serializer. Any exception, including the one for a
        // superseded candidate, ends in the same fail path.
        observedUID = coreAudioHALStartSerializer->perform([&] {
            // Checked inside the serializer, since the candidate may have been retired while
            // waiting for its turn. This avoids opening a device nobody wants any more.
            const bool current = queue->sync([&] {
                if (!isMicSourceCandidateCurrent(candidate)) return false;
                ++micPipelineCounters.startEntered;
                return true;
            });
            if (!current) throw CoreAudioError("candidate start superseded");
            // Set after the currency check, so a superseded candidate is not counted as a start
            // that threw, and the failure stage can tell the two apart.
            physicalStartEntered = true;
            return captureDriver.startPinnedMic(resource->selection().deviceUID,
                                                [&] { return resource->start(); });
        });
    } catch (...) {
        fail(std::current_exception());
        return;
    }

    queue->sync([&] {
        ++micPipelineCounters.startReturned;
        const std::string& expected = resource->selection().deviceUID;
        // The identity counters are updated before the retirement check, so starts that return
        // late are counted as well.
        if (observedUID == expected)
            ++micPipelineCounters.sameIdentity;
        else
            ++micPipelineCounters.differentIdentity;
        if (discardedAsRetired("returned")) return;
        const auto& authority = coreState.microphoneAuthority();
        // isMicSourceCandidateCurrent has to be evaluated first: it confirms that a desired device
        // exists before the next operand dereferences it.
        if (observedUID == expected && isMicSourceCandidateCurrent(candidate) &&
            authority.desired()->deviceUID == observedUID) {
            // Proves only which device was opened. The configuration and an accepted frame still
            // have to be proved before promotion, and a later configuration change clears this
            // flag again.
            candidate->identityVerified = true;
            const auto converter = resource->converter();
            log("audio_input_candidate_started authorityGeneration=" +
                std::to_string(authorityGeneration) +
                " sourceGeneration=" + std::to_string(generation.rawValue()) +
                " configurationGeneration=" + std::to_string(candidate->configurationGeneration) +
                " inputSr=" +
                std::to_string(converter ? roundedRate(converter->inputFormat().sampleRate()) : 0) +
                " channels=" +
                std::to_string(converter ? converter->inputFormat().channelCount() : 0) +
                " transport=" + std::string(rawValue(resource->selection().transport)) +
                " incumbent=" + micIncumbentStateName(captureDriver.monotonicNowMs()) +
                " proof=identity");
            return;
        }
        // Reached on a different device, but also when the device matches and the authority has
        // meanwhile moved on while the candidate is still registered.
        failMicSourceCandidateAttempt(generation, "identity-rejected", false);
    });
}

// Describes the incumbent for log lines. With a last frame ending at 10000 and a watchdog trigger
// of 2000, a call at 12000 gives writer-advancing and one at 12001 gives stale-retained. Without
// any accepted frame the state is unproven-retained.
std::string SystemAudioRecorder::micIncumbentStateName(std::int64_t atMs) const {
    if (!micEngine && !micHALInput && !activePromotedMicCandidate &&
        !coreState.microphoneTransaction().active())
        return "none";
    if (!micLastAcceptedFrameEndMonotonicAtMs) return "unproven-retained";
    // A frame's end may lie later than the clock reading, so a negative idle time is raised to 0.
    const std::int64_t idle =
        std::max<std::int64_t>(atMs - *micLastAcceptedFrameEndMonotonicAtMs, 0);
    if (idle > coreState.systemRecovery().configuration().watchdogTriggerMs())
        return "stale-retained";
    return "writer-advancing";
}

void SystemAudioRecorder::stopMicSourceCandidate(
    const std::shared_ptr<MicSourceCandidate>& candidate) const {
    if (!candidate) return;
    // Closed before the device stops, so configuration changes set off by the stop itself are not
    // taken for new ones.
    candidate->closeConfigurationWindow();
    const auto resource = candidate->resource;
    // The driver's stop hook is optional; without one the resource is stopped directly.
    if (captureDriver.stopPinnedMic)
        captureDriver.stopPinnedMic([resource] { resource->stop(); });
    else
        resource->stop();
}

// Moves the candidates out of the recorder and leaves both slots empty, so queued drains and late
// starts no longer recognise them. The caller receives the references and is left to release them.
std::vector<std::shared_ptr<MicSourceCandidate>>
SystemAudioRecorder::takeMicSourceCandidatesForStop() {
    platform::dispatchPreconditionOnQueue(*queue);
    std::vector<std::shared_ptr<MicSourceCandidate>> taken;
    if (micAuthorityCandidate) taken.push_back(std::exchange(micAuthorityCandidate, nullptr));
    if (activePromotedMicCandidate)
        taken.push_back(std::exchange(activePromotedMicCandidate, nullptr));
    return taken;
}

// Queues one stop per candidate on the microphone work queue, so the caller does not wait for the
// devices. Each block owns its candidate until the stop has been made.
void SystemAudioRecorder::releaseMicSourceCandidatesAfterStop(
    std::vector<std::shared_ptr<MicSourceCandidate>> candidates) {
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    for (auto& candidate : candidates) {
        micWorkQueue->async([weak, candidate = std::move(candidate)] {
            if (auto self = weak.lock()) {
                self->stopMicSourceCandidate(candidate);
            } else {
                // With the recorder gone its driver hook cannot be reached, so the block does the
                // same two steps itself, in the same order.
                candidate->closeConfigurationWindow();
                candidate->resource->stop();
            }
        });
    }
}

}  // namespace zelvar::audio
