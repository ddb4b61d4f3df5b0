// Which physical input the microphone track should be recording: the input the call application
// captures from, or the system default input. Reading it touches device and process properties
// and may block, so it runs on the authority read queue, one read at a time; requests that arrive
// meanwhile collapse into one follow-up read carrying the most important trigger. The answer is
// turned into a decision on the state queue, and a different device becomes a source transaction
// (SystemAudioRecorderMicCandidates.cpp). The default input's listener and the input-route
// handler, which request most of these reads, are in SystemAudioRecorderInputRoute.cpp.
#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

namespace {

using Trigger = MicInputAuthorityObservationTrigger;

std::string provenanceText(const MicInputAuthorityProvenance& provenance) {
    return provenance.kind() == MicInputAuthorityProvenance::Kind::trustedCall ? "trusted-call"
                                                                               : "system-default";
}

std::string fallbackText(const MicInputAuthorityProvenance& provenance) {
    // A fallback reason is reported only when the system default was used; a trusted call logs
    // "none" even if a value is present.
    if (provenance.kind() == MicInputAuthorityProvenance::Kind::trustedCall ||
        !provenance.fallback())
        return "none";
    return std::string(rawValue(*provenance.fallback()));
}

std::string decisionText(SourceTransactionDecision::Kind kind) {
    using Kind = SourceTransactionDecision::Kind;
    switch (kind) {
        case Kind::prepareCandidate:
            return "prepare-candidate";
        case Kind::candidateAlreadyPending:
            return "candidate-already-pending";
        case Kind::discardCandidate:
            return "discard-candidate";
        case Kind::replaceCandidate:
            return "replace-candidate";
        case Kind::promote:
            return "promote";
        case Kind::unchanged:
            return "unchanged";
        case Kind::staleGeneration:
            return "stale-generation";
        case Kind::closed:
            return "closed";
    }
    // Reached only by a value outside the listed kinds, since each case above returns.
    return "unchanged";
}

}  // namespace

void SystemAudioRecorder::requestMicInputAuthorityRefresh(Trigger trigger) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!includeMic || coreState.isStopping()) return;
    // The new trigger replaces the pending one only when it is strictly more important.
    micAuthorityPendingTrigger =
        micAuthorityPendingTrigger ? merged(trigger, *micAuthorityPendingTrigger) : trigger;
    if (micAuthorityReadInFlight) {
        // Marks that somebody asked while a read was running. The answer handler uses it to decide
        // whether a failed read is repeated at once.
        micAuthorityReadDirty = true;
        return;
    }
    launchMicInputAuthorityRead();
}

// Starts one read and hands its result to handleMicInputAuthorityAnswer. The in-flight flag set
// here is cleared only there, so each launched read has to report back, even when it fails.
void SystemAudioRecorder::launchMicInputAuthorityRead() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!includeMic || coreState.isStopping() || micAuthorityReadInFlight) return;
    micAuthorityReadInFlight = true;
    // The dirty mark and the pending trigger are consumed together, so requests that arrive during
    // this read gather afresh for the next one.
    micAuthorityReadDirty = false;
    const Trigger trigger = micAuthorityPendingTrigger.value_or(Trigger::heartbeat);
    micAuthorityPendingTrigger.reset();
    // Only a recovery read carries the baseline. For other triggers the answer cannot be
    // suppressed on the ground that the source has advanced.
    const std::optional<std::int64_t> baseline = trigger == Trigger::activeConfigurationChanged
                                                     ? micAuthorityRecoveryBaselineAcceptedFrames
                                                     : std::nullopt;
    auto authority = coreState.microphoneAuthority();
    // Numbers the request, so that the answer can be recognised as stale if a newer one has been
    // started since.
    const std::int64_t requestGeneration = authority.beginObservationRequest();
    coreState.replaceMicrophoneAuthority(std::move(authority));

    // The read works only on what it is handed: the driver's clock and resolution, and these
    // values. Everything it learns goes back to the state queue.
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    // The read may block for long, so it holds the recorder weakly and works on copies of the
    // driver and the bundle identifier. A recorder released in the meantime is not kept alive, and
    // the answer is dropped.
    micAuthorityReadQueue->async([weak, driver = captureDriver, callBundle = callBundleID, baseline,
                                  trigger, requestGeneration] {
        std::optional<ResolvedMicInputAuthority> answer;
        try {
            // A missing resolver or an exception leaves the answer empty, but it is still
            // delivered. Otherwise the in-flight flag would stay set and block later reads.
            if (driver.resolveMicInputAuthority)
                answer = driver.resolveMicInputAuthority(callBundle, driver.monotonicNowMs());
        } catch (...) {
            answer.reset();
        }
        auto self = weak.lock();
        if (!self) return;
        self->queue->async(
            [weak, answer = std::move(answer), baseline, trigger, requestGeneration]() mutable {
                if (auto recorder = weak.lock())
                    recorder->handleMicInputAuthorityAnswer(std::move(answer), baseline, trigger,
                                                            requestGeneration);
            });
    });
}

void SystemAudioRecorder::handleMicInputAuthorityAnswer(
    std::optional<ResolvedMicInputAuthority> answer, std::optional<std::int64_t> baseline,
    Trigger trigger, std::int64_t requestGeneration) {
    platform::dispatchPreconditionOnQueue(*queue);
    // Cleared before anything else, because launchMicInputAuthorityRead refuses to start while it
    // is set.
    micAuthorityReadInFlight = false;
    if (coreState.isStopping()) return;
    // Copied now, as a launch further down clears the flag.
    const bool dirty = micAuthorityReadDirty;
    const std::string triggerText(rawValue(trigger));

    const auto& active = coreState.microphoneTransaction().active();
    // With a baseline of 48000 accepted frames and 48320 at the time of the answer, the source
    // moved on by itself. If no source is active the baseline was taken as 0, the test becomes 0 <
    // 0, and the answer is processed normally.
    const bool incumbentAdvanced =
        baseline && (active ? *baseline < active->writerAcceptedRealFrames : *baseline < 0);
    if (incumbentAdvanced) {
        // The incumbent recovered while the read ran: nothing needs replacing.
        micAuthorityRecoveryBaselineAcceptedFrames.reset();
        // The watchdog had moved the track into recovery; as the source is delivering again, that
        // is undone here without touching the input.
        auto continuity = coreState.continuity();
        continuity.markMicHealthy();
        coreState.replaceContinuity(continuity);
        micLastErrorCode.reset();
        log("audio_input_candidate_suppressed reason=active-writer-advanced");
    } else if (!answer) {
        log("audio_input_authority_observation available=false trigger=" + triggerText);
        // The launch consumed the trigger, so it is put back, merged with whatever arrived
        // meanwhile, and its importance survives the failure.
        micAuthorityPendingTrigger =
            micAuthorityPendingTrigger ? merged(trigger, *micAuthorityPendingTrigger) : trigger;
        // Repeated at once only if a request came in during the read. Otherwise the trigger waits
        // for the next request, and the return skips the launch at the end, so an input that keeps
        // failing is not read in a tight loop.
        if (dirty) launchMicInputAuthorityRead();
        return;
    } else {
        // The recovery's baseline has served its purpose once an answer is there; kept, it would
        // be compared with the counts of a later source.
        if (trigger == Trigger::activeConfigurationChanged)
            micAuthorityRecoveryBaselineAcceptedFrames.reset();
        const std::int64_t nowMs = captureDriver.monotonicNowMs();
        const auto& pending = coreState.microphoneTransaction().candidate();
        const std::optional<std::string> pendingUID =
            pending ? std::optional<std::string>(pending->endpointIdentity) : std::nullopt;
        // A lease is ruled out when the microphone is not healthy or when the read came from a
        // configuration change, since in both cases the current source may be the one that needs
        // replacing.
        const bool allowLease = coreState.continuity().mic == AudioTrackState::healthy &&
                                trigger != Trigger::activeConfigurationChanged;
        auto authority = coreState.microphoneAuthority();
        // The descriptor is judged together with the request's number, the present time and any
        // candidate already pending, so late or outdated evidence is discarded before it can
        // change the source.
        const auto decision = authority.observe(answer->descriptor, trigger, requestGeneration,
                                                nowMs, pendingUID, allowLease);
        coreState.replaceMicrophoneAuthority(std::move(authority));

        auto changeLine = [&](std::int64_t generation, const std::string& transaction) {
            log("audio_input_authority_changed generation=" + std::to_string(generation) +
                " provenance=" + provenanceText(answer->descriptor.provenance) +
                " fallback=" + fallbackText(answer->descriptor.provenance) +
                " transport=" + std::string(rawValue(answer->selection.transport)) +
                " trigger=" + triggerText + " transaction=" + transaction);
        };
        using Kind = MicInputAuthorityObservationDecision::Kind;
        switch (decision.kind()) {
            case Kind::discardStaleRequest:
                // Neither discard case touches micDesiredSelection, so an outdated answer cannot
                // redirect the input; the other three cases store the new selection.
                log("audio_input_authority_observation discarded=stale-request");
                break;
            case Kind::discardExpiredEvidence:
                log("audio_input_authority_observation discarded=expired-evidence");
                break;
            case Kind::unchanged:
                micDesiredSelection = answer->selection;
                break;
            case Kind::retainActive: {
                micDesiredSelection = answer->selection;
                // The current source is to be kept, so a candidate still being prepared is no
                // longer wanted and is failed.
                auto transaction = coreState.microphoneTransaction();
                if (transaction.candidate() && !transaction.isClosed()) {
                    // Copied out first, because failing the candidate can remove the entry that
                    // holds the number, and the discard below still needs it.
                    const SourceTransactionGeneration generation =
                        transaction.candidate()->generation;
                    (void)transaction.failCandidate(generation);
                    // The updated transaction is stored before the candidate is discarded, so code
                    // run by the discard does not find it still pending.
                    coreState.replaceMicrophoneTransaction(std::move(transaction));
                    discardMicSourceCandidate(generation);
                }
                changeLine(decision.generation().value_or(0), "retain-active");
                break;
            }
            case Kind::scheduleCandidate: {
                micDesiredSelection = answer->selection;
                const std::int64_t generation = decision.generation().value_or(0);
                auto transaction = coreState.microphoneTransaction();
                const auto transactionDecision = transaction.requestCandidate(
                    answer->selection.deviceUID, generation, captureDriver.monotonicNowMs(),
                    trigger == Trigger::activeConfigurationChanged);
                // Stored before the decision is carried out, so the executing method works from
                // the transaction that produced it.
                coreState.replaceMicrophoneTransaction(std::move(transaction));
                changeLine(generation, decisionText(transactionDecision.kind()));
                executeMicSourceTransactionDecision(transactionDecision, answer->selection,
                                                    generation);
                break;
            }
        }
    }
    // Requests that arrived during the read are served now by a single follow-up. This also holds
    // when the answer was discarded or the source was found to have recovered.
    if (micAuthorityPendingTrigger) launchMicInputAuthorityRead();
}

}  // namespace zelvar::audio
