// A microphone candidate's audio. Before promotion every buffer is held back unless the
// candidate's own device configuration and the target microphone's configuration have both
// settled and its identity is verified; the first buffer past all checks goes onto the
// microphone track as the proof, and the writer accepting it promotes the candidate. After
// promotion the same path simply appends.
//
// Also here: the stability wake that waits for the target to settle (and then decides between a
// restart of the candidate's device, a new proof window and a failure), and the stability
// summary line of a transaction.
#include <algorithm>
#include <cmath>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudio/SystemAudioRecorderUtilities.h"
#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

// Each buffer passes a row of gates on the state queue: the candidate's own configuration, then,
// unless already promoted, identity, converter and the target's configuration. A buffer that fails
// a gate is dropped, not stored for later, so the proof is the first one to pass them all.
void SystemAudioRecorder::handleMicSourceCandidateCallback(
    const std::shared_ptr<MicSourceCandidate>& candidate, const platform::audio::PCMBuffer& buffer,
    const platform::audio::AudioTime& time,
    const MicSourceCandidate::CallbackConfigurationSnapshot& callbackConfiguration,
    std::int64_t callbackObservedAtMs) {
    platform::dispatchPreconditionOnQueue(*queue);
    const std::string source =
        " sourceGeneration=" + std::to_string(candidate->transactionGeneration.rawValue());
    // Logged before the gates, so the line shows that the device delivers even if its audio is
    // then dropped.
    if (!candidate->firstCallbackObserved) {
        candidate->firstCallbackObserved = true;
        const double rate = buffer.format().sampleRate();
        log("audio_input_candidate_first_callback authorityGeneration=" +
            std::to_string(candidate->authorityGeneration) + source + " configurationGeneration=" +
            std::to_string(candidate->configurationGeneration) + " inputSr=" +
            std::to_string(std::isfinite(rate) ? static_cast<std::int64_t>(std::llround(rate))
                                               : 0) +
            " channels=" + std::to_string(buffer.format().channelCount()) +
            " transport=" + std::string(rawValue(candidate->resource->selection().transport)));
    }
    // The candidate's own device must have settled, and a restart must have covered its latest
    // configuration change.
    if (!candidate->isSettledSnapshot(callbackConfiguration) ||
        callbackObservedAtMs < callbackConfiguration.stableAfterMs) {
        // One line per deferral period instead of one per buffer. With stability at 1500 and a
        // buffer observed at 1200 it reports 300 ms, and 0 when the time has passed but the
        // restart is still outstanding.
        if (!candidate->stabilityDeferralObserved) {
            candidate->stabilityDeferralObserved = true;
            log("audio_input_candidate_callback_deferred authorityGeneration=" +
                std::to_string(candidate->authorityGeneration) + source +
                " configurationGeneration=" + std::to_string(candidate->configurationGeneration) +
                " stableInMs=" +
                std::to_string(std::max<std::int64_t>(
                    0, callbackConfiguration.stableAfterMs - callbackObservedAtMs)) +
                " reason=resource-configuration-not-stable");
        }
        return;
    }
    // A promoted candidate skips the identity and target checks, but not the settle check above.
    if (candidate == activePromotedMicCandidate) {
        (void)appendMicBuffer(buffer, time, std::nullopt, std::nullopt,
                              converterForMicSourceCandidate(candidate, buffer.format()), false,
                              false);
        return;
    }

    // Dropped without a log line: either the restart has yet to confirm the device, or the
    // transaction has moved on to another candidate.
    if (!candidate->identityVerified || !isMicSourceCandidateCurrent(candidate)) return;
    auto converter = converterForMicSourceCandidate(candidate, buffer.format());
    if (!converter) return;
    // Compared with the time the buffer was observed, not the time it is handled. A buffer
    // observed at 7990 and handled at 8005 is still too early for a target stable at 8000.
    const std::int64_t targetStableAfterMs = micTargetConfigurationStability.stableAfterMs();
    // The generations must match too: a target change this candidate has not taken up makes its
    // audio unfit as proof, even after the settle time.
    if (candidate->configurationGeneration != micTargetConfigurationStability.generation() ||
        callbackObservedAtMs < targetStableAfterMs ||
        !candidate->isSettledSnapshot(callbackConfiguration)) {
        if (!candidate->stabilityDeferralObserved) {
            // Shares its flag with the deferral above, so whichever reason comes first is the one
            // logged until the flag is cleared.
            candidate->stabilityDeferralObserved = true;
            log("audio_input_candidate_callback_deferred authorityGeneration=" +
                std::to_string(coreState.microphoneAuthority().generation()) + source +
                " configurationGeneration=" +
                std::to_string(micTargetConfigurationStability.generation()) + " stableInMs=" +
                std::to_string(
                    std::max<std::int64_t>(0, targetStableAfterMs - callbackObservedAtMs)) +
                " reason=configuration-not-stable");
        }
        return;
    }

    // The proof: written like incumbent audio. A refused proof leaves the echo-cancellation
    // evidence exactly as it was.
    const EchoCancellationEpochLedger epochs = echoCancellationEpochs;
    // Both saved by value before the candidate's transport is observed, because that step changes
    // the recorder's shared state while the incumbent may still be recording.
    const MicEchoCancellationDecision decision = currentEchoCancellationDecision;
    (void)observeEchoCancellationDecision(MicEchoCancellationPolicy::decide(
        candidate->resource->selection().transport, currentOutputTransport));
    // Writing and promoting happen in the same queue turn, so no incumbent buffer can be handled
    // between the accepted proof and the switch.
    if (appendMicBuffer(buffer, time, std::nullopt, std::nullopt, converter, true, true)) {
        promoteMicSourceCandidate(candidate);
        return;
    }
    // The writer refused the buffer and the candidate stays unpromoted, so its transport must
    // leave no trace in the incumbent's state.
    echoCancellationEpochs = epochs;
    currentEchoCancellationDecision = decision;
}

// Reuses the resource's converter while its input format matches the buffer, otherwise builds one
// to the canonical format. Returns null when that format is not known yet or the converter cannot
// be made.
std::shared_ptr<platform::audio::AudioConverter>
SystemAudioRecorder::converterForMicSourceCandidate(
    const std::shared_ptr<MicSourceCandidate>& candidate,
    const platform::audio::AudioFormat& inputFormat) {
    platform::dispatchPreconditionOnQueue(*queue);
    auto current = candidate->resource->converter();
    if (current && formatsMatch(current->inputFormat(), inputFormat)) return current;
    if (!micCanonicalFormat) return nullptr;
    auto made = MicCandidateConverter::make(inputFormat, *micCanonicalFormat, logWriter);
    if (!made) return nullptr;
    // Kept in the resource so the next buffer can reuse it and promotion can take it over as the
    // recorder's converter.
    candidate->resource->setConverter(made->converter);
    return made->converter;
}

// Arms a single wake for the moment the target has settled, or ends the transaction when that
// moment lies outside its budget. Repeated calls while a wake is armed just update the summary.
void SystemAudioRecorder::scheduleMicCandidateStabilityWake(
    const CandidateSourceTransaction& transaction, std::int64_t nowMs) {
    platform::dispatchPreconditionOnQueue(*queue);
    const SourceTransactionGeneration generation = transaction.generation;
    const std::int64_t stableAt = std::max(nowMs, micTargetConfigurationStability.stableAfterMs());
    // Noted before the budget check, so the summary also covers the move that exhausted it.
    noteMicCandidateStabilityMove(transaction, stableAt);
    // Settling exactly at the deadline leaves no time for an attempt. With a deadline of 12000, a
    // target stable at 12000 fails now and one stable at 11999 still gets its wake.
    if (stableAt >= transaction.deadlineMs) {
        if (micCandidateStabilityWakeGeneration == generation)
            micCandidateStabilityWakeGeneration.reset();
        // Logged before the failure, which would otherwise close the same summary with its own,
        // less exact outcome.
        emitMicCandidateStabilitySummary(generation, "budget-exhausted", nowMs);
        // Terminal, because a further back-off could not bring the settle time back inside the
        // budget.
        failMicSourceCandidateAttempt(generation, "configuration-stability-budget-exhausted", true);
        return;
    }
    // The armed wake need not be moved: when it fires it reads the current settle time and arms
    // itself again if that is still ahead.
    if (micCandidateStabilityWakeGeneration == generation) return;
    micCandidateStabilityWakeGeneration = generation;
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    scheduleLifecycleDeadline(LifecycleDeadlineKey::micAuthorityCandidateAttempt(generation),
                              stableAt, [weak, generation] {
                                  if (auto self = weak.lock())
                                      self->handleMicCandidateStabilityWake(generation);
                              });
}

// Runs when the settle time should be over and picks the next step: wait again, begin a new
// attempt, restart the candidate's device, renew the proof window or fail.
void SystemAudioRecorder::handleMicCandidateStabilityWake(SourceTransactionGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    const auto& pending = coreState.microphoneTransaction().candidate();
    if (coreState.isStopping() || !pending || pending->generation != generation) {
        if (micCandidateStabilityWakeGeneration == generation)
            micCandidateStabilityWakeGeneration.reset();
        return;
    }
    const std::int64_t now = captureDriver.monotonicNowMs();
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    if (now < micTargetConfigurationStability.stableAfterMs()) {
        // The target changed again while the wake was armed.
        scheduleLifecycleDeadline(LifecycleDeadlineKey::micAuthorityCandidateAttempt(generation),
                                  micTargetConfigurationStability.stableAfterMs(),
                                  [weak, generation] {
                                      if (auto self = weak.lock())
                                          self->handleMicCandidateStabilityWake(generation);
                                  });
        return;
    }
    // Cleared before any branch acts, as the retry below may need to arm a fresh wake.
    micCandidateStabilityWakeGeneration.reset();
    if (!micAuthorityCandidate || micAuthorityCandidate->transactionGeneration != generation) {
        retryMicSourceCandidate(generation);
        return;
    }
    // An owning copy, since failing the attempt empties the slot while the candidate is still in
    // use here.
    auto candidate = micAuthorityCandidate;
    // Lets the candidate itself decide whether its device must restart. A granted restart comes
    // with the snapshot it is valid for, which the restart checks again before and after starting
    // the device.
    const auto restart = candidate->claimConfigurationRestart();
    using Kind = MicSourceCandidate::ConfigurationRestartDecision::Kind;
    switch (restart.kind) {
        case Kind::restart:
            emitMicCandidateStabilitySummary(generation, "configuration-restart-admitted", now);
            restartMicSourceCandidateAfterConfiguration(candidate, *restart.snapshot);
            return;
        case Kind::exhausted:
            emitMicCandidateStabilitySummary(generation, "configuration-restart-exhausted", now);
            // Not terminal: this candidate has no restart left, but a new one may follow if the
            // transaction still allows an attempt.
            failMicSourceCandidateAttempt(generation, "configuration-restart-exhausted", false);
            return;
        // The device keeps running; it just gets new time to deliver its proof, as the settling
        // used up part of the old window.
        case Kind::notRequired:
            emitMicCandidateStabilitySummary(generation, "proof-window-rearmed", now);
            armMicCandidateProofWindow(generation, now,
                                       "writer-proof-timeout-after-configuration-change");
            return;
    }
}

// Gives the candidate until the deadline computed here to have a buffer accepted by the writer.
// Promotion cancels the deadline; otherwise it fails the attempt with the given reason, leaving a
// retry open.
void SystemAudioRecorder::armMicCandidateProofWindow(SourceTransactionGeneration generation,
                                                     std::int64_t nowMs,
                                                     const std::string& reason) {
    platform::dispatchPreconditionOnQueue(*queue);
    const auto& pending = coreState.microphoneTransaction().candidate();
    if (!pending || pending->generation != generation) return;
    const std::int64_t deadline = pending->deadlineMs;
    std::int64_t at = 0;
    // On overflow the stored sum has wrapped around, so the transaction's deadline replaces it.
    if (__builtin_add_overflow(nowMs, std::int64_t{2000}, &at)) at = deadline;
    // The window is 2000 ms, cut short by the transaction's deadline. From now 10000 it ends at
    // 12000, or at 11500 if that is the deadline.
    at = std::min(deadline, at);
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    scheduleLifecycleDeadline(LifecycleDeadlineKey::micAuthorityCandidateAttempt(generation), at,
                              [weak, generation, reason] {
                                  if (auto self = weak.lock())
                                      self->failMicSourceCandidateAttempt(generation, reason,
                                                                          false);
                              });
}

// Folds repeated settle-time moves of one transaction into a single record, which
// emitMicCandidateStabilitySummary later logs as one line. A move for a different transaction
// replaces the old record.
void SystemAudioRecorder::noteMicCandidateStabilityMove(
    const CandidateSourceTransaction& transaction, std::int64_t stableAtMs) {
    platform::dispatchPreconditionOnQueue(*queue);
    const std::int64_t edges =
        micAuthorityCandidate ? micAuthorityCandidate->configurationEpoch() : 0;
    if (micCandidateStabilitySummary &&
        micCandidateStabilitySummary->transaction == transaction.generation) {
        auto& summary = *micCandidateStabilitySummary;
        summary.latestConfigurationGeneration = micTargetConfigurationStability.generation();
        // The highest count seen is kept, not a sum. A retry's new candidate counts from its own
        // start, so 3 followed by 1 stays 3.
        summary.resourceConfigurationEdges = std::max(summary.resourceConfigurationEdges, edges);
        summary.stableAtMs = stableAtMs;
        // Saturates, so a long run of moves cannot overflow the counter.
        summary.coalescedMoves = detail::saturatingAdd(summary.coalescedMoves, 1);
        return;
    }
    micCandidateStabilitySummary = MicCandidateStabilitySummary{
        transaction.generation, micTargetConfigurationStability.generation(), edges, stableAtMs, 1};
}

// Carries what the retiring candidate learned about its device over to the target's stability and
// the summary, so the next attempt does not start with that knowledge lost.
void SystemAudioRecorder::retireAndAbsorbMicCandidateConfiguration(
    const std::shared_ptr<MicSourceCandidate>& candidate, SourceTransactionGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    // Closed before the snapshot is read, so the values carried over come from a window that has
    // ended.
    candidate->closeConfigurationWindow();
    const auto snapshot = candidate->configurationSnapshot();
    const std::int64_t epoch = snapshot.epoch;
    // A negative time gives nothing to absorb, and one no later than the target's is already
    // covered. If the target is stable at 7000, a candidate's 7400 moves it and 6800 does not.
    const std::int64_t stableAfter = snapshot.stableAfterMs;
    // A change only the retiring candidate saw still delays the next attempt by its settle time.
    if (stableAfter >= 0 && stableAfter > micTargetConfigurationStability.stableAfterMs()) {
        candidate->configurationGeneration =
            micTargetConfigurationStability.absorbStableAfterMs(stableAfter);
        const auto& pending = coreState.microphoneTransaction().candidate();
        // Counted as a move just while the transaction is still pending; a candidate retired after
        // that has no next attempt to delay.
        if (pending && pending->generation == generation)
            noteMicCandidateStabilityMove(*pending, stableAfter);
    } else {
        candidate->configurationGeneration = micTargetConfigurationStability.generation();
    }
    if (micCandidateStabilitySummary && micCandidateStabilitySummary->transaction == generation) {
        auto& summary = *micCandidateStabilitySummary;
        summary.latestConfigurationGeneration = micTargetConfigurationStability.generation();
        summary.resourceConfigurationEdges = std::max(summary.resourceConfigurationEdges, epoch);
        // Takes the later time, so a summary never shows an earlier settle time than the one
        // already noted.
        summary.stableAtMs =
            std::max(summary.stableAtMs, micTargetConfigurationStability.stableAfterMs());
    } else if (epoch > 0) {
        // The candidate saw changes that no wait had recorded yet. A summary is started here so
        // they still appear in the log when the transaction ends.
        micCandidateStabilitySummary =
            MicCandidateStabilitySummary{generation, micTargetConfigurationStability.generation(),
                                         epoch, micTargetConfigurationStability.stableAfterMs(), 1};
    }
}

// Logs the transaction's summary once and clears it, so the first outcome reported is the one that
// stands. Without a summary for this generation it does nothing, which lets callers emit freely.
void SystemAudioRecorder::emitMicCandidateStabilitySummary(SourceTransactionGeneration generation,
                                                           const std::string& outcome,
                                                           std::int64_t nowMs) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!micCandidateStabilitySummary || micCandidateStabilitySummary->transaction != generation)
        return;
    const MicCandidateStabilitySummary summary = *micCandidateStabilitySummary;
    micCandidateStabilitySummary.reset();
    // The remaining settle time is clamped at zero. A target stable at 6000 and logged at 6200
    // shows 0, not -200.
    log("audio_input_candidate_stability_summary sourceGeneration=" +
        std::to_string(generation.rawValue()) +
        " configurationGeneration=" + std::to_string(summary.latestConfigurationGeneration) +
        " resourceConfigurationEdges=" + std::to_string(summary.resourceConfigurationEdges) +
        " stableInMs=" + std::to_string(std::max<std::int64_t>(0, summary.stableAtMs - nowMs)) +
        " coalescedMoves=" + std::to_string(summary.coalescedMoves) + " outcome=" + outcome);
}

}  // namespace zelvar::audio
