/*
 * Keeps the state of a microphone recovery episode and answers whether to try again.
 * `beginAttempt` hands out a generation, and a failure or timeout counts only while that
 * generation is current and awaiting frames. The ways out of an episode all run through `end`. The
 * deadline is only stored here for the caller; no method compares it with the time.
 */
#include "ZelvarAudioSupport/MicRecoveryEpisode.h"

#include <cmath>

#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

bool MicRecoveryEpisode::beginIfIdle(std::optional<std::string> pinnedDeviceUID, double retryDelay,
                                     std::int64_t nowMs, std::int64_t physicalRouteGeneration,
                                     bool isRouteRearm) {
    // A NaN delay would also make the episode compare unequal to itself.
    if (isActive_ || nowMs < 0 || physicalRouteGeneration < 0 || !std::isfinite(retryDelay)) {
        return false;
    }
    isActive_ = true;
    attemptCount_ = 0;
    pinnedDeviceUID_ = std::move(pinnedDeviceUID);
    retryDelay_ = retryDelay;
    physicalRouteGeneration_ = physicalRouteGeneration;
    isRouteRearm_ = isRouteRearm;
    startedAtMs_ = nowMs;
    deadlineMs_ = detail::saturatingAdd(nowMs, livenessBudgetMs);
    return true;
}

void MicRecoveryEpisode::recordConfigurationChange() {
    configurationChangeCount_ = detail::saturatingAdd(configurationChangeCount_, 1);
}

std::optional<MicRecoveryAttempt> MicRecoveryEpisode::beginAttempt() {
    if (!isActive_ || isAwaitingFrames_ || attemptCount_ >= maxAttempts) return std::nullopt;
    ++attemptCount_;
    // On a fresh object the two attempts run as 1 and 2 and the end makes it 3, so a timer holding
    // 2 no longer matches.
    generation_ = detail::saturatingAdd(generation_, 1);
    isAwaitingFrames_ = true;
    return MicRecoveryAttempt{attemptCount_, generation_, pinnedDeviceUID_};
}

bool MicRecoveryEpisode::shouldHandleTimeout(std::int64_t generation) const {
    return isActive_ && isAwaitingFrames_ && generation == generation_;
}

std::optional<MicRecoveryDecision> MicRecoveryEpisode::noteAttemptFailed(std::int64_t generation) {
    if (!shouldHandleTimeout(generation)) return std::nullopt;
    // Clearing the flag lets the next `beginAttempt` through and makes a second failure report for
    // this generation answer none.
    isAwaitingFrames_ = false;
    return decisionAfterFailure();
}

MicRecoveryDecision MicRecoveryEpisode::decisionAfterFailure() const {
    // The episode stays active after this answer, so `beginIfIdle` refuses until `markUnavailable`
    // or `resolveDeferredWithoutReplacement` ends it.
    if (attemptCount_ >= maxAttempts) return MicRecoveryDecision::exhausted();
    return MicRecoveryDecision::retry(retryDelay_);
}

bool MicRecoveryEpisode::noteFramesResumed() {
    if (!isActive_ || !isAwaitingFrames_) return false;
    end();
    // `end` leaves the count alone so that it stays readable after `markUnavailable`; here it is
    // cleared separately.
    attemptCount_ = 0;
    return true;
}

void MicRecoveryEpisode::markUnavailable() { end(); }

bool MicRecoveryEpisode::resolveDeferredWithoutReplacement() {
    if (!isActive_ || isAwaitingFrames_) return false;
    end();
    attemptCount_ = 0;
    return true;
}

void MicRecoveryEpisode::end() {
    isActive_ = false;
    isAwaitingFrames_ = false;
    pinnedDeviceUID_.reset();
    startedAtMs_.reset();
    deadlineMs_.reset();
    physicalRouteGeneration_ = 0;
    isRouteRearm_ = false;
    generation_ = detail::saturatingAdd(generation_, 1);
}

}  // namespace zelvar::audio
