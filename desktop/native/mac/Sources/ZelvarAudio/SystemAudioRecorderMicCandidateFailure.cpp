// Microphone candidate attempts that did not succeed: a failed attempt retires its candidate and
// is retried after a back-off or, once the attempts or the budget are spent, ends the
// transaction (the incumbent stays when it still delivers, else the microphone is given up).
// Also the discard of a candidate an authority read no longer wants, and the one restart of a
// candidate's device after its configuration changed, which proves its identity again.
#include <algorithm>
#include <cmath>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/NormalizedOSStatusEvidence.h"

namespace zelvar::audio {

using platform::PlatformError;

// Takes the registered candidate out of its slot and hands it back, so the caller can still log
// its authority generation. Returns null, with nothing changed, when the slot is empty or holds
// another transaction's candidate, so a late failure or discard cannot retire a newer one.
std::shared_ptr<MicSourceCandidate> SystemAudioRecorder::retireRegisteredMicCandidate(
    SourceTransactionGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!micAuthorityCandidate || micAuthorityCandidate->transactionGeneration != generation)
        return nullptr;
    // The slot is emptied first. A restart still running for this candidate compares itself with
    // the slot when it fails, finds it gone and drops its report.
    auto candidate = std::exchange(micAuthorityCandidate, nullptr);
    // Has to happen before the caller computes a retry time: it can push the target's settle time
    // later, and the back-off in failMicSourceCandidateAttempt reads that value.
    retireAndAbsorbMicCandidateConfiguration(candidate, generation);
    // Its callbacks are refused from here on; the device is stopped off the state queue.
    micIngress->invalidate(candidate->ingressGeneration);
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    // The closure owns the candidate, so its device is stopped even when the recorder is gone by
    // the time the work runs.
    micWorkQueue->async([weak, candidate] {
        if (auto self = weak.lock())
            self->stopMicSourceCandidate(candidate);
        else
            candidate->resource->stop();
    });
    return candidate;
}

// Ends one attempt. It undoes what the attempt left behind (suspended incumbent, wake marker,
// deadline, candidate), lets a copy of the transaction decide what follows, stores that copy and
// acts on the decision. With terminal set the transaction's back-off is not consulted and a
// matching pending candidate counts as exhausted at once.
void SystemAudioRecorder::failMicSourceCandidateAttempt(SourceTransactionGeneration generation,
                                                        const std::string& reason, bool terminal) {
    platform::dispatchPreconditionOnQueue(*queue);
    // An incumbent this transaction suspended is put back before the outcome is decided, since the
    // exhausted branch may keep it as the recording source.
    if (suspendedMicIngressForTransaction &&
        suspendedMicIngressForTransaction->transaction == generation)
        restoreSuspendedMicIncumbent();
    // A marker left behind would make scheduleMicCandidateStabilityWake return early for this
    // generation, and the next attempt would wait for a wake that is no longer armed.
    if (micCandidateStabilityWakeGeneration == generation)
        micCandidateStabilityWakeGeneration.reset();
    // Back-off retry, stability wake, proof window and drain wait all use this one key, so
    // cancelling it covers whichever of them was pending.
    cancelLifecycleDeadline(LifecycleDeadlineKey::micAuthorityCandidateAttempt(generation));
    const auto retired = retireRegisteredMicCandidate(generation);

    const std::int64_t now = captureDriver.monotonicNowMs();
    // Works on a copy; coreState keeps the old transaction until replaceMicrophoneTransaction
    // below.
    auto transaction = coreState.microphoneTransaction();
    std::optional<SourceCandidateAttemptDecision> decision;
    if (terminal) {
        const auto& pending = transaction.candidate();
        if (pending && pending->generation == generation) {
            // Copied before failCandidate changes the transaction, because the exhausted branch
            // still needs the frame count recorded when the candidate started.
            const CandidateSourceTransaction exhausted = *pending;
            if (!transaction.isClosed()) (void)transaction.failCandidate(generation);
            decision = SourceCandidateAttemptDecision::exhausted(exhausted);
        } else {
            decision = SourceCandidateAttemptDecision::staleGeneration();
        }
    } else {
        decision = transaction.candidateAttemptFailed(generation, now);
    }
    // Stored before the switch, so the branches below read the incumbent from the updated
    // transaction.
    coreState.replaceMicrophoneTransaction(std::move(transaction));

    const std::string g = std::to_string(generation.rawValue());
    // An attempt can fail with no candidate registered, for instance when the settle time exceeds
    // the budget; the authority's own generation is logged then.
    log("audio_input_candidate_failed generation=" +
        std::to_string(retired ? retired->authorityGeneration
                               : coreState.microphoneAuthority().generation()) +
        " sourceGeneration=" + g + " reason=" + reason +
        " activeRetained=" + (micSelection ? "true" : "false"));

    using Kind = SourceCandidateAttemptDecision::Kind;
    switch (decision->kind()) {
        case Kind::wait: {
            // The retry waits for the later of the back-off and the target's settle time. With a
            // back-off until 5000 and a target stable after 5600 it runs at 5600; with no back-off
            // time, now takes its place.
            const std::int64_t at = std::max(decision->untilMs().value_or(now),
                                             micTargetConfigurationStability.stableAfterMs());
            std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
            scheduleLifecycleDeadline(
                LifecycleDeadlineKey::micAuthorityCandidateAttempt(generation), at,
                [weak, generation] {
                    if (auto self = weak.lock()) self->retryMicSourceCandidate(generation);
                });
            return;
        }
        case Kind::exhausted: {
            // Emitting also clears the summary, so an outcome logged earlier for the same summary
            // is not repeated here.
            emitMicCandidateStabilitySummary(generation, "exhausted", now);
            cancelLifecycleDeadline(LifecycleDeadlineKey::micAuthorityCandidateEpisode(generation));
            const auto& active = coreState.microphoneTransaction().active();
            // The incumbent is kept on evidence, not on presence: the writer must have accepted
            // more of its frames than when the candidate started. From 4800 at the start, 4800 now
            // means it delivered nothing and the microphone is given up, while 4801 keeps it.
            if (active && decision->candidate() &&
                active->writerAcceptedRealFrames >
                    decision->candidate()->activeWriterAcceptedRealFramesAtStart) {
                auto continuity = coreState.continuity();
                continuity.markMicHealthy();
                coreState.replaceContinuity(continuity);
                micLastErrorCode.reset();
                log("audio_input_candidate_active_retained sourceGeneration=" + g +
                    " proof=writer-accepted-real-frame");
            } else {
                markMicUnavailable("candidate-recovery-exhausted", true, true);
            }
            return;
        }
        case Kind::staleGeneration:
        case Kind::closed:
            // Nothing is left to retry or end for this generation, so its summary is dropped
            // without a log line. A summary of another transaction stays.
            if (micCandidateStabilitySummary &&
                micCandidateStabilitySummary->transaction == generation)
                micCandidateStabilitySummary.reset();
            return;
        case Kind::begin:
            return;
    }
}

// Common entry for the back-off, the drain wait, a released incumbent and a wake without a
// candidate. Time has passed since each was armed, so everything is checked again: still running,
// no candidate registered, same transaction, and the user's desired device still the transaction's
// endpoint. Otherwise the call is dropped without failing the attempt.
void SystemAudioRecorder::retryMicSourceCandidate(SourceTransactionGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (coreState.isStopping() || micAuthorityCandidate) return;
    // Held by value, because the calls below can replace the transaction in coreState while the
    // candidate data is still in use.
    const auto pending = coreState.microphoneTransaction().candidate();
    if (!pending || pending->generation != generation || !micDesiredSelection ||
        micDesiredSelection->deviceUID != pending->endpointIdentity)
        return;
    const std::int64_t now = captureDriver.monotonicNowMs();
    // Starting during the settle time would open a device whose configuration is still moving, so
    // a wake is armed instead. At now 9000 with a target stable after 9400, the attempt waits 400
    // ms.
    if (now < micTargetConfigurationStability.stableAfterMs()) {
        scheduleMicCandidateStabilityWake(*pending, now);
        return;
    }
    emitMicCandidateStabilitySummary(generation, "admitted", now);
    // A true result means the release step has arranged a later retry itself; beginning here as
    // well would start the attempt twice.
    if (!releaseStaleMicIncumbentBeforeCandidateRetryIfNeeded(*pending))
        beginMicSourceCandidate(*pending, *micDesiredSelection, pending->authorityGeneration);
}

// Clears up like a failure but leaves the transaction in coreState as it is and schedules no
// retry, so what follows is up to the caller.
void SystemAudioRecorder::discardMicSourceCandidate(SourceTransactionGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    cancelLifecycleDeadline(LifecycleDeadlineKey::micAuthorityCandidateAttempt(generation));
    cancelLifecycleDeadline(LifecycleDeadlineKey::micAuthorityCandidateEpisode(generation));
    if (micCandidateStabilityWakeGeneration == generation)
        micCandidateStabilityWakeGeneration.reset();
    if (suspendedMicIngressForTransaction &&
        suspendedMicIngressForTransaction->transaction == generation)
        restoreSuspendedMicIncumbent();
    (void)retireRegisteredMicCandidate(generation);
    // Comes after the retirement, which can still add the candidate's configuration changes to the
    // summary or create one.
    emitMicCandidateStabilitySummary(generation, "discarded", captureDriver.monotonicNowMs());
}

// Restarts the device on the work queue and hops to the state queue for each check and result.
// Those hops are synchronous, so the state queue must not block on the work queue, or both would
// wait for each other.
void SystemAudioRecorder::restartMicSourceCandidateAfterConfiguration(
    const std::shared_ptr<MicSourceCandidate>& candidate,
    const MicSourceCandidate::CallbackConfigurationSnapshot& configuration) {
    platform::dispatchPreconditionOnQueue(*queue);
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    // Entered before the work is queued and left at its end, also when the recorder is gone, so a
    // waiter on the group covers the whole restart.
    micLifecycleGroup.enter();
    auto group = micLifecycleGroup;
    micWorkQueue->async([weak, candidate, configuration, group] {
        if (auto self = weak.lock()) {
            auto& r = *self;
            const SourceTransactionGeneration generation = candidate->transactionGeneration;
            const auto& resource = candidate->resource;
            const std::string& expected = resource->selection().deviceUID;
            // Still the candidate this restart was granted for, with the configuration it saw.
            auto stillWanted = [&] {
                // Reads recorder state, so it has to be called from inside a block on the state
                // queue.
                const auto& pending = r.coreState.microphoneTransaction().candidate();
                return r.isMicSourceCandidateCurrent(candidate) && pending &&
                       pending->generation == generation &&
                       candidate->isRestartSnapshotCurrent(configuration);
            };
            std::optional<CaptureMicCandidateRestartResult> result;
            std::exception_ptr error;
            bool admitted = false;
            try {
                // Admission is checked inside the serialized section, right before the start,
                // because waiting for other starts may outlast the moment the restart was granted.
                admitted = r.coreAudioHALStartSerializer->perform([&] {
                    const bool admit = r.queue->sync([&] {
                        // A refusal is not a failure: no counter moves, and with admitted false
                        // neither the error nor the success branch below runs.
                        if (!stillWanted() || r.captureDriver.monotonicNowMs() <
                                                  r.micTargetConfigurationStability.stableAfterMs())
                            return false;
                        ++r.micPipelineCounters.startEntered;
                        return true;
                    });
                    if (!admit) return false;
                    (void)r.captureDriver.startPinnedMic(expected, [&] {
                        // The driver is given just the observed device UID, so the full result is
                        // kept outside the closure for its converter.
                        result = resource->restartAfterConfiguration();
                        return result->observedUID;
                    });
                    // A driver that returned without running the closure would leave nothing to
                    // verify; throwing sends this case down the failure path.
                    if (!result)
                        throw CoreAudioError("candidate configuration restart returned no result");
                    return true;
                });
            } catch (...) {
                // Kept and rethrown later on the state queue, where the counters, the log and the
                // failure handling belong.
                error = std::current_exception();
            }
            const std::string a = std::to_string(candidate->authorityGeneration);
            const std::string g = std::to_string(generation.rawValue());
            if (error) {
                r.queue->sync([&] {
                    const auto& pending = r.coreState.microphoneTransaction().candidate();
                    // The slot is compared as well as the generation, since one transaction can
                    // span several attempts. Without it a late error from an earlier candidate
                    // would use up an attempt of the current one.
                    if (r.coreState.isStopping() || r.micAuthorityCandidate != candidate ||
                        !pending || pending->generation != generation)
                        return;
                    ++r.micPipelineCounters.startThrew;
                    std::string line =
                        "audio_input_candidate_configuration_restart_failed authorityGeneration=" +
                        a + " sourceGeneration=" + g + " configurationGeneration=" +
                        std::to_string(candidate->configurationGeneration);
                    try {
                        // Rethrown to pick the log evidence by type. Handlers are tried in order,
                        // so the general std::exception comes last. The HAL error keeps its
                        // OSStatus; the two after it carry code 0 and their message.
                        std::rethrow_exception(error);
                    } catch (const PlatformError& e) {
                        line += NormalizedOSStatusEvidence(e).logSuffix();
                    } catch (const MicHALInputError& e) {
                        line += NormalizedOSStatusEvidence(
                                    PlatformError(kOSStatusErrorDomain, e.status, e.what()))
                                    .logSuffix();
                    } catch (const CoreAudioError& e) {
                        line += NormalizedOSStatusEvidence(
                                    PlatformError("ZelvarAudio.CoreAudioError", 0, e.message))
                                    .logSuffix();
                    } catch (const std::exception& e) {
                        line += NormalizedOSStatusEvidence(
                                    PlatformError("ZelvarAudio.Error", 0, e.what()))
                                    .logSuffix();
                    }
                    r.log(line);
                    r.failMicSourceCandidateAttempt(generation, "configuration-restart-failed",
                                                    false);
                });
            } else if (admitted && result) {
                r.queue->sync([&] {
                    // Counted before the check for staleness, so a start that returned is recorded
                    // even when its result is then ignored.
                    ++r.micPipelineCounters.startReturned;
                    if (result->observedUID == expected)
                        ++r.micPipelineCounters.sameIdentity;
                    else
                        ++r.micPipelineCounters.differentIdentity;
                    // The device may have changed again while it restarted. The result then
                    // belongs to an outdated snapshot and is dropped before its converter is
                    // installed.
                    if (r.coreState.isStopping() || !r.isMicSourceCandidateCurrent(candidate) ||
                        !candidate->isRestartSnapshotCurrent(configuration))
                        return;
                    const std::string c = std::to_string(candidate->configurationGeneration);
                    if (result->observedUID != expected) {
                        r.log(
                            "audio_input_candidate_configuration_restart_rejected "
                            "authorityGeneration=" +
                            a + " sourceGeneration=" + g + " configurationGeneration=" + c +
                            " reason=identity-mismatch");
                        // Not terminal: the transaction decides whether another attempt fits, and
                        // the candidate bound to the wrong device is retired.
                        r.failMicSourceCandidateAttempt(
                            generation, "identity-rejected-after-configuration-restart", false);
                        return;
                    }
                    resource->setConverter(result->converter.converter);
                    // A refusal here leaves the candidate unverified by this restart and arms no
                    // proof window.
                    if (!candidate->completeConfigurationRestart(configuration)) return;
                    // Buffers of an unpromoted candidate are dropped until this is true, so it is
                    // set after the observed UID has matched.
                    candidate->identityVerified = true;
                    // Lets the next deferral be logged again, as it would concern the
                    // configuration after the restart.
                    candidate->stabilityDeferralObserved = false;
                    const auto& converter = result->converter.converter;
                    // No converter gives 0, and a rate that is not finite is also logged as 0
                    // because rounding it to an integer has no defined value.
                    const double rate = converter ? converter->inputFormat().sampleRate() : 0;
                    r.log("audio_input_candidate_configuration_restarted authorityGeneration=" + a +
                          " sourceGeneration=" + g + " configurationGeneration=" + c + " inputSr=" +
                          std::to_string(std::isfinite(rate)
                                             ? static_cast<std::int64_t>(std::llround(rate))
                                             : 0) +
                          " channels=" +
                          std::to_string(converter ? converter->inputFormat().channelCount() : 0) +
                          " transport=" + std::string(rawValue(resource->selection().transport)) +
                          " proof=identity");
                    // The earlier deadline no longer fits the restarted device, so the writer
                    // proof gets a new window, still bounded by the transaction's deadline.
                    r.armMicCandidateProofWindow(
                        generation, r.captureDriver.monotonicNowMs(),
                        "writer-proof-timeout-after-configuration-restart");
                });
            }
        }
        group.leave();
    });
}

}  // namespace zelvar::audio
