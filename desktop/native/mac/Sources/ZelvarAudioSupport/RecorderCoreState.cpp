/*
 * Carries a stop through its phases by comparing whole values: each step builds the phase it
 * expects from the caller's token and tests it against the stored one. A foreign token and a call
 * out of order therefore fail the same test, before continuity or phase is touched. The remaining
 * methods update evidence and counters without consulting the stop phase.
 */
#include "ZelvarAudioSupport/RecorderCoreState.h"

#include <limits>

#include "ZelvarAudioSupport/ProgrammingError.h"

namespace zelvar::audio {

namespace {

// Runs while the first declared member is initialized, so an invalid generation stops the process
// before the other members are built.
std::int64_t checkedSessionGeneration(std::int64_t sessionGeneration) {
    requireThat(sessionGeneration > 0, "recorder core state needs a session generation above 0");
    return sessionGeneration;
}

}  // namespace

SystemAudioRouteRecoveryConfiguration RecorderCoreState::recorderSystemRecoveryConfiguration() {
    return SystemAudioRouteRecoveryConfiguration::recorder();
}

RecorderCoreState::RecorderCoreState(
    bool includeMic, std::int64_t sessionGeneration, std::optional<std::string> activeMicDeviceUID,
    SystemAudioRouteRecoveryConfiguration systemRecoveryConfiguration)
    : sessionGeneration_(checkedSessionGeneration(sessionGeneration)),
      continuity_(includeMic),
      microphoneTransaction_(activeMicDeviceUID),
      microphoneAuthority_(activeMicDeviceUID),
      systemRecovery_(std::move(systemRecoveryConfiguration), SystemAudioTapGeneration{1}) {}

RecorderStopClaim RecorderCoreState::claimStop(std::int64_t atMs) {
    requireThat(atMs >= 0, "stop claimed with a negative time");
    // Returning before the sequence advances keeps the first request's time: claims at 500 and
    // then 900 both yield the token requested at 500.
    if (const auto& owner = stopPhase_.token()) return RecorderStopClaim::joined(*owner);
    requireThat(nextStopSequence_ < std::numeric_limits<std::int64_t>::max(),
                "stop sequence overflow");
    ++nextStopSequence_;
    const RecorderStopToken token{sessionGeneration_, nextStopSequence_, atMs};
    stopPhase_ = RecorderStopPhase::claimed(token);
    return RecorderStopClaim::owner(token);
}

bool RecorderCoreState::beginFinalizing(const RecorderStopToken& token) {
    if (stopPhase_ != RecorderStopPhase::claimed(token)) return false;
    continuity_.beginFinalizing();
    stopPhase_ = RecorderStopPhase::finalizing(token);
    return true;
}

bool RecorderCoreState::finishStop(const RecorderStopToken& token, bool hasError) {
    // A second finish fails here because the phase is already terminal, so the first `hasError`
    // outcome stands.
    if (stopPhase_ != RecorderStopPhase::finalizing(token)) return false;
    continuity_.finish(hasError);
    stopPhase_ = RecorderStopPhase::terminal(token);
    return true;
}

void RecorderCoreState::observeAcceptedRealFrameSync(RecorderSourceKind source,
                                                     AudioClockTicks originalHostPTS,
                                                     AudioClockTicks writerPTS,
                                                     std::int64_t observedAtMs) {
    auto& evidence = source == RecorderSourceKind::microphone ? microphoneSync_ : systemSync_;
    evidence.observeAcceptedRealFrame(originalHostPTS, writerPTS, observedAtMs);
}

void RecorderCoreState::recordMicrophoneTransactionAttempt(std::int64_t attempt) {
    // Stores the given number instead of adding to it: attempts 1 and then 3 leave 3.
    if (attempt > 0) microphoneTransactionAttemptCount_ = attempt;
}

void RecorderCoreState::recordMicrophoneConfigurationChange() {
    // Testing before the increment avoids signed overflow, which is undefined behaviour.
    if (microphoneConfigurationChangeCount_ < std::numeric_limits<std::int64_t>::max()) {
        ++microphoneConfigurationChangeCount_;
    }
}

}  // namespace zelvar::audio
