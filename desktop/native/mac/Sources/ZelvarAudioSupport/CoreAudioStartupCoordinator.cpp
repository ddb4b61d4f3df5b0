/*
 * Turns start-up events into commands by checking each event against the current phase. The usual
 * path runs from writerAccepted through the microphone events to issueSystemStart, and from there
 * to the active phase when the system start completes. livenessDeadlineFired cuts across that path
 * on a time budget, and stop ends it from any phase. The phase, the two start flags and the
 * recorded times are shared without a lock, so calls must not overlap. The small policies and the
 * command executor after the coordinator keep no state.
 */
#include "ZelvarAudioSupport/CoreAudioStartupCoordinator.h"

#include <limits>

#include "ZelvarAudioSupport/ProgrammingError.h"

namespace zelvar::audio {
namespace {

// Clamps instead of wrapping, so an anchor near the 64-bit maximum yields a deadline in the far
// future and not a negative one that has already passed. Overflow needs both operands to have the
// same sign, so the sign of b alone picks the limit.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

}  // namespace

CoreAudioStartupCoordinator::CoreAudioStartupCoordinator(std::int64_t livenessDeadlineMs)
    : livenessDeadlineMs_(livenessDeadlineMs), resolvedLivenessDeadlineMs_(livenessDeadlineMs) {
    requireThat(livenessDeadlineMs > 0, "start-up liveness deadline must be positive");
}

CoreAudioStartupCommands CoreAudioStartupCoordinator::writerAccepted(
    std::int64_t atMs, bool requiresMicrophoneStart, std::optional<std::int64_t> livenessBudgetMs) {
    // Only the first accepted call counts, because it moves the phase on; a repeat cannot restart
    // the liveness clock.
    if (phase_ != Phase::preparing || atMs < 0) return {};
    // The budget can lengthen the deadline but not shorten it: with 5000 configured, 10000 raises
    // it to 10000 while 3000 leaves it at 5000.
    if (livenessBudgetMs && *livenessBudgetMs > resolvedLivenessDeadlineMs_) {
        resolvedLivenessDeadlineMs_ = *livenessBudgetMs;
    }
    writerAcceptedAtMs_ = atMs;
    if (requiresMicrophoneStart) {
        phase_ = Phase::awaitingMicrophone;
        return {CoreAudioStartupCommand::startMicrophone()};
    }
    if (systemStartIssued_ || microphonePhysicalStartInFlight_) return {};
    return issueSystemStart();
}

bool CoreAudioStartupCoordinator::microphonePhysicalStartBegan() {
    if (phase_ != Phase::awaitingMicrophone || microphonePhysicalStartInFlight_ ||
        systemStartIssued_) {
        return false;
    }
    // From here until microphonePhysicalStartCompleted, no event can issue the system start.
    microphonePhysicalStartInFlight_ = true;
    return true;
}

CoreAudioStartupCommands CoreAudioStartupCoordinator::microphonePhysicalStartCompleted(
    bool recoveryPending) {
    const bool awaiting = phase_ == Phase::awaitingMicrophone;
    const bool bounded = phase_ == Phase::micTimedOutAwaitingPhysicalReturn;
    if (!(awaiting || bounded) || !microphonePhysicalStartInFlight_) return {};
    // Cleared even when recovery is pending, so that a further attempt can begin and
    // microphoneRecoverySettled can release the system start.
    microphonePhysicalStartInFlight_ = false;
    // Once bounded the microphone is already given up: its recovery no longer holds back the
    // system start.
    if (awaiting && recoveryPending) return {};
    if (systemStartIssued_) return {};
    return issueSystemStart();
}

CoreAudioStartupCommands CoreAudioStartupCoordinator::microphoneRecoverySettled() {
    const bool waitingPhase =
        phase_ == Phase::awaitingMicrophone || phase_ == Phase::micTimedOutAwaitingPhysicalReturn;
    // If recovery settles while a physical start is still running, nothing is issued here; the
    // return of that start issues the system start instead.
    if (!waitingPhase || microphonePhysicalStartInFlight_ || systemStartIssued_) return {};
    return issueSystemStart();
}

CoreAudioStartupRouteDisposition CoreAudioStartupCoordinator::outputRouteChanged() {
    switch (phase_) {
        case Phase::preparing:
        case Phase::awaitingMicrophone:
        case Phase::startingSystem:
        case Phase::systemTimedOutAwaitingPhysicalReturn:
        case Phase::micTimedOutAwaitingPhysicalReturn:
            // A flag and not a count: several changes during start-up lead to a single
            // revalidation.
            routeChangePending_ = true;
            return CoreAudioStartupRouteDisposition::coalescedUntilSystemStart;
        case Phase::active:
            return CoreAudioStartupRouteDisposition::forwardToActiveRecovery;
        case Phase::terminal:
        case Phase::stopped:
            return CoreAudioStartupRouteDisposition::ignored;
    }
    return CoreAudioStartupRouteDisposition::ignored;
}

bool CoreAudioStartupCoordinator::systemStartCompleted() {
    // After a time-out the phase no longer matches, so a late return has to be reported through
    // timedOutSystemPhysicalWorkCompleted.
    if (phase_ != Phase::startingSystem) return false;
    phase_ = Phase::active;
    return takeRouteChangePending();
}

bool CoreAudioStartupCoordinator::systemStartTimedOut() {
    if (phase_ == Phase::startingSystem) phase_ = Phase::systemTimedOutAwaitingPhysicalReturn;
    return false;
}

bool CoreAudioStartupCoordinator::timedOutSystemPhysicalWorkCompleted() {
    if (phase_ != Phase::systemTimedOutAwaitingPhysicalReturn) return false;
    // A start that returns late still makes the system source active, unless the liveness deadline
    // or stop has ended start-up first.
    phase_ = Phase::active;
    return takeRouteChangePending();
}

CoreAudioStartupCommands CoreAudioStartupCoordinator::livenessDeadlineFired(
    std::int64_t nowMs, bool microphoneHasAcceptedFrames, bool systemHasAcceptedFrames) {
    if (phase_ == Phase::terminal || phase_ == Phase::stopped || !writerAcceptedAtMs_) return {};
    // One accepted frame from either source is enough to hold off the deadline, and a time earlier
    // than the acceptance is ignored.
    if (microphoneHasAcceptedFrames || systemHasAcceptedFrames || nowMs < *writerAcceptedAtMs_) {
        return {};
    }
    // Once a stuck microphone start was bounded, the second budget runs from the bounding in
    // every later phase: the system start issued when that microphone start returns gets its
    // full budget instead of a deadline that passed before it was issued.
    const std::int64_t anchorMs = microphoneBoundedAtMs_.value_or(*writerAcceptedAtMs_);
    // With acceptance at 1000 and a budget of 5000, ticks before 6000 do nothing. If the
    // microphone phase is bounded at 6000, the anchor moves there and start-up is given up at
    // 11000.
    if (nowMs < saturatingAdd(anchorMs, resolvedLivenessDeadlineMs_)) return {};
    if (phase_ == Phase::awaitingMicrophone && !systemStartIssued_) {
        // Moving the anchor gives the next phase a full budget; without it the next tick would
        // already be past the deadline and would terminalize.
        microphoneBoundedAtMs_ = nowMs;
        if (microphonePhysicalStartInFlight_) {
            phase_ = Phase::micTimedOutAwaitingPhysicalReturn;
            return {CoreAudioStartupCommand::boundMicrophoneUnavailable()};
        }
        // No microphone call is running (its recovery waits between attempts, or it never
        // began): the system start goes ahead now on a budget of its own, and the microphone's
        // later attempts follow it. A slow microphone never costs the system audio.
        return issueSystemStart();
    }
    // Also reached from the active phase, since a committed system start without frames has proven
    // nothing.
    return terminalize();
}

// Overrides every phase, terminal included. No event leaves the stopped phase, so later reports
// have no effect.
void CoreAudioStartupCoordinator::stop() {
    phase_ = Phase::stopped;
    routeChangePending_ = false;
}

// Turns false once the start has timed out, although systemStartIssued_ stays set.
bool CoreAudioStartupCoordinator::acceptsSystemStartCommit() const {
    return phase_ == Phase::startingSystem && systemStartIssued_;
}

bool CoreAudioStartupCoordinator::shouldCoalesceMicrophoneConfigurationChange() const {
    // False once the microphone has been bounded, even though its physical start may still be
    // running.
    return phase_ == Phase::awaitingMicrophone && microphonePhysicalStartInFlight_;
}

bool CoreAudioStartupCoordinator::systemPhysicalWorkTimedOutAwaitingReturn() const {
    return phase_ == Phase::systemTimedOutAwaitingPhysicalReturn;
}

// Callers check systemStartIssued_ first, and no method clears it, which keeps the system start to
// one per coordinator.
CoreAudioStartupCommands CoreAudioStartupCoordinator::issueSystemStart() {
    systemStartIssued_ = true;
    phase_ = Phase::startingSystem;
    return {CoreAudioStartupCommand::startSystem(true)};
}

CoreAudioStartupCommands CoreAudioStartupCoordinator::terminalize() {
    phase_ = Phase::terminal;
    // No system start will commit after this, so nothing would be left to take the pending change.
    routeChangePending_ = false;
    return {CoreAudioStartupCommand::terminalizeUnprovenSources()};
}

// Reads and clears in one step, so a coalesced change is handed back once.
bool CoreAudioStartupCoordinator::takeRouteChangePending() {
    const bool pending = routeChangePending_;
    routeChangePending_ = false;
    return pending;
}

std::int64_t CoreAudioStartupBudgetPolicy::livenessDeadlineMs(
    std::optional<AudioInputTransport> transport) {
    // An empty transport compares unequal to bluetooth and gets the default budget.
    return transport == AudioInputTransport::bluetooth ? bluetoothMs : defaultMs;
}

CoreAudioAggregateTerminalReason CoreAudioAggregateTerminalReasonPolicy::decide(
    std::int64_t systemStartEntered, std::int64_t microphoneAcceptedSampleFrames,
    std::int64_t systemAcceptedSampleFrames, bool startupBoundedWithoutSystemAttempt) {
    // All four conditions must hold; a single accepted microphone frame already selects the
    // general reason.
    if (systemStartEntered == 0 && microphoneAcceptedSampleFrames == 0 &&
        systemAcceptedSampleFrames == 0 && startupBoundedWithoutSystemAttempt) {
        return CoreAudioAggregateTerminalReason::startupBlockedBeforeSystemAttempt;
    }
    return CoreAudioAggregateTerminalReason::noAudioSourceUnavailable;
}

DeferredMicRecoveryTimeoutDecision DeferredMicRecoveryTimeoutPolicy::decide(
    bool isDeferred, AudioTrackState micState, std::int64_t acceptedSampleFrames) {
    if (!isDeferred) return DeferredMicRecoveryTimeoutDecision::noDeferredRecovery;
    // A healthy state alone is not enough: with zero accepted frames the microphone is still
    // marked unavailable.
    if (micState == AudioTrackState::healthy && acceptedSampleFrames > 0) {
        return DeferredMicRecoveryTimeoutDecision::preserveHealthySource;
    }
    return DeferredMicRecoveryTimeoutDecision::markUnavailable;
}

void CoreAudioStartupCommandExecutor::execute(
    const CoreAudioStartupCommands& commands, const std::function<void()>& startMicrophone,
    const std::function<void(bool)>& startSystem,
    const std::function<void()>& terminalizeUnprovenSources,
    const std::function<void()>& boundMicrophoneUnavailable) {
    // An exception from one function leaves the commands after it unrun.
    for (const auto& command : commands) {
        switch (command.kind()) {
            case CoreAudioStartupCommand::Kind::startSystem:
                startSystem(command.revalidateRoute());
                break;
            case CoreAudioStartupCommand::Kind::startMicrophone:
                startMicrophone();
                break;
            case CoreAudioStartupCommand::Kind::terminalizeUnprovenSources:
                terminalizeUnprovenSources();
                break;
            case CoreAudioStartupCommand::Kind::boundMicrophoneUnavailable:
                boundMicrophoneUnavailable();
                break;
        }
    }
}

}  // namespace zelvar::audio
