// One microphone recovery episode: at most two numbered attempts to restart or replace the
// microphone source, within a liveness budget of 5000 ms from the episode's start. Each attempt
// runs under a new generation, and every end of an episode advances it again, so that timers and
// callbacks of an earlier attempt or episode no longer match.
//
// States: idle; active and waiting to start an attempt; active with an attempt awaiting its first
// audio. `beginIfIdle` moves idle to active, `beginAttempt` to awaiting (at most twice per
// episode), `noteAttemptFailed` back to waiting with a retry or exhausted answer, and
// `noteFramesResumed` (awaiting), `resolveDeferredWithoutReplacement` (waiting) and
// `markUnavailable` (any) back to idle.
//
// A plain value without a lock or a thread: the engine keeps one in its core state and changes it
// on its serial state queue. Events that do not fit the state answer none, false or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvar::audio {

struct MicRecoveryAttempt {
    // 1 for the first attempt of an episode, 2 for the second.
    std::int64_t number = 0;
    // The episode generation the attempt runs under.
    std::int64_t generation = 0;
    // The device the attempt must reopen; none for the device that is current then.
    std::optional<std::string> pinnedDeviceUID;

    bool operator==(const MicRecoveryAttempt&) const = default;
};

class MicRecoveryDecision {
public:
    enum class Kind { retry, exhausted };

    static MicRecoveryDecision retry(double afterSeconds) { return {Kind::retry, afterSeconds}; }
    static MicRecoveryDecision exhausted() { return {Kind::exhausted, std::nullopt}; }

    Kind kind() const { return kind_; }
    // The delay of a `retry`, in seconds.
    std::optional<double> after() const { return after_; }

    bool operator==(const MicRecoveryDecision&) const = default;

private:
    MicRecoveryDecision(Kind kind, std::optional<double> after) : kind_(kind), after_(after) {}
    Kind kind_;
    std::optional<double> after_;
};

class MicRecoveryEpisode {
public:
    // The attempt limit that `beginAttempt` enforces.
    static constexpr std::int64_t maxAttempts = 2;
    // Timer spans offered to the engine, in seconds.
    static constexpr double initialDelay = 1.0;
    static constexpr double configurationChangeRetryDelay = 1.0;
    static constexpr double frameTimeout = 2.0;
    // The distance of `deadlineMs` from `startedAtMs`.
    static constexpr std::int64_t livenessBudgetMs = 5000;

    // Begins an episode when none is active and both `nowMs` and `physicalRouteGeneration` are
    // not negative (and `retryDelay` is finite); true when it began. Leaves `isAwaitingFrames`,
    // `generation` and `configurationChangeCount` alone.
    bool beginIfIdle(std::optional<std::string> pinnedDeviceUID, double retryDelay,
                     std::int64_t nowMs, std::int64_t physicalRouteGeneration, bool isRouteRearm);
    void recordConfigurationChange();
    // The next attempt, when an episode is active, no attempt awaits frames and fewer than two
    // were begun.
    std::optional<MicRecoveryAttempt> beginAttempt();
    // True when `generation` is the attempt now awaiting frames.
    bool shouldHandleTimeout(std::int64_t generation) const;
    // The failure of the attempt now awaiting frames: retry after the episode's delay, or
    // exhausted after the second attempt. None, and no change, for any other generation.
    std::optional<MicRecoveryDecision> noteAttemptFailed(std::int64_t generation);
    // Stops awaiting frames without judging the attempt.
    void noteAttemptFailed() { isAwaitingFrames_ = false; }
    MicRecoveryDecision decisionAfterFailure() const;
    // Ends the episode when an attempt was awaiting frames; true when it ended.
    bool noteFramesResumed();
    // Ends any episode and advances the generation, keeping the attempt count.
    void markUnavailable();
    // Ends an active episode with no attempt awaiting frames (a deferred recovery that is no
    // longer needed); true when it ended.
    bool resolveDeferredWithoutReplacement();

    std::int64_t attemptCount() const { return attemptCount_; }
    // Configuration changes seen; never reset by the end of an episode.
    std::int64_t configurationChangeCount() const { return configurationChangeCount_; }
    bool isActive() const { return isActive_; }
    bool isAwaitingFrames() const { return isAwaitingFrames_; }
    std::int64_t generation() const { return generation_; }
    const std::optional<std::string>& pinnedDeviceUID() const { return pinnedDeviceUID_; }
    std::optional<std::int64_t> startedAtMs() const { return startedAtMs_; }
    std::optional<std::int64_t> deadlineMs() const { return deadlineMs_; }
    std::int64_t physicalRouteGeneration() const { return physicalRouteGeneration_; }
    bool isRouteRearm() const { return isRouteRearm_; }

    bool operator==(const MicRecoveryEpisode&) const = default;

private:
    void end();

    std::int64_t attemptCount_ = 0;
    std::int64_t configurationChangeCount_ = 0;
    bool isActive_ = false;
    bool isAwaitingFrames_ = false;
    std::int64_t generation_ = 0;
    std::optional<std::string> pinnedDeviceUID_;
    std::optional<std::int64_t> startedAtMs_;
    std::optional<std::int64_t> deadlineMs_;
    std::int64_t physicalRouteGeneration_ = 0;
    bool isRouteRearm_ = false;
    double retryDelay_ = 1.0;
};

}  // namespace zelvar::audio
