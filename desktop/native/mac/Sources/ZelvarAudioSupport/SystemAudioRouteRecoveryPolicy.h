// SystemAudioRouteRecoveryPolicy makes every decision of a system-audio recovery episode: the
// recorder replaces its process tap with a new instance of a fresh generation when the default
// output route changes, when the active tap stops delivering frames, when its cadence does not
// match its format, or when the very first start of the tap failed. Meanwhile the microphone keeps
// recording.
//
// One episode: route changes are debounced (settle); a replacement is begun and bounded by the
// replacement time-out until its start is entered, then by the first-frame time-out until the
// writer accepts its first frame; it is then proven on real frames during a probation and
// promoted. A failed attempt backs off and retries, at most `maxAttempts` per episode, and every
// deadline of the episode is capped by the episode deadline (`watchdogGapMs` from its anchor).
// When no attempt is left the episode is exhausted: the active tap is retired and system audio is
// given up for now, unless the active tap kept delivering frames during the episode, in which case
// it is simply kept.
//
// A plain value with no clock, no timers, no lock and no thread. Each operation takes the current
// time and returns an ordered list of commands; the engine executes them in order on its serial
// state queue before handling the next event, and turns each schedule command into a one-shot
// deadline that later calls back into the policy with the time it fired. Callbacks may come early,
// late or twice: an early one re-issues the same deadline, a stale token or generation or a phase
// that moved on gives no commands. Every operation given a negative time changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ZelvarAudioSupport/RawValue.h"
#include "ZelvarAudioSupport/SystemAudioFrameGenerationFence.h"
#include "ZelvarAudioSupport/SystemAudioTapGeneration.h"

namespace zelvar::audio {

// The timing and attempt budget of recovery episodes. Construction refuses (stops the process)
// a configuration whose episode budget cannot hold its attempts: with the attempt budget
// U = maxAttempts * (replacementTimeoutMs + firstFrameTimeoutMs) + (maxAttempts - 1) *
// retryBackoffMs, `watchdogGapMs` must cover both U + watchdogTriggerMs and maximumSettleMs + U.
class SystemAudioRouteRecoveryConfiguration {
public:
    struct Values {
        std::int64_t settleMs;              // quiet time after the latest route change
        std::int64_t maximumSettleMs;       // longest settle from the episode's first route change
        std::int64_t replacementTimeoutMs;  // for a replacement's start to begin
        std::int64_t firstFrameTimeoutMs;   // for a started replacement's first accepted frame
        std::int64_t retryBackoffMs;        // pause between a failed attempt and the next
        std::int64_t watchdogTriggerMs;     // silence of the active tap that opens an episode
        std::int64_t watchdogGapMs;         // budget of a whole episode from its anchor
        std::int64_t maxAttempts;           // replacement attempts per episode
        std::int64_t probationMs;           // probation of a replacement that delivered
        std::int64_t probationMinimumAcceptedFrames;  // frames a probation needs

        bool operator==(const Values&) const = default;
    };

    explicit SystemAudioRouteRecoveryConfiguration(const Values& values);

    // The recorder's configuration: 300, 1200, 550, 1200, 250, 1000, 5000, 2, 750, 3.
    static SystemAudioRouteRecoveryConfiguration recorder();

    std::int64_t settleMs() const { return values_.settleMs; }
    std::int64_t maximumSettleMs() const { return values_.maximumSettleMs; }
    std::int64_t replacementTimeoutMs() const { return values_.replacementTimeoutMs; }
    std::int64_t firstFrameTimeoutMs() const { return values_.firstFrameTimeoutMs; }
    std::int64_t retryBackoffMs() const { return values_.retryBackoffMs; }
    std::int64_t watchdogTriggerMs() const { return values_.watchdogTriggerMs; }
    std::int64_t watchdogGapMs() const { return values_.watchdogGapMs; }
    std::int64_t maxAttempts() const { return values_.maxAttempts; }
    std::int64_t probationMs() const { return values_.probationMs; }
    std::int64_t probationMinimumAcceptedFrames() const {
        return values_.probationMinimumAcceptedFrames;
    }

    bool operator==(const SystemAudioRouteRecoveryConfiguration&) const = default;

private:
    Values values_;
};

// Why the engine reports a replacement as failed; the kind does not change any decision.
enum class SystemAudioReplacementFailure {
    prepareFailed,
    startFailed,
    replacementTimedOut,
    incompatibleFormat,
    firstFrameTimedOut,
    cadenceMismatch,
};
std::string_view rawValue(SystemAudioReplacementFailure value);
template <>
std::optional<SystemAudioReplacementFailure> fromRaw<SystemAudioReplacementFailure>(
    std::string_view raw);
template <>
std::span<const SystemAudioReplacementFailure> allCases<SystemAudioReplacementFailure>();

// The kind of route notification the engine derives; only `defaultOutputChanged` starts or
// extends an episode.
enum class SystemAudioRouteEventKind {
    defaultOutputChanged,
    inputOnlyChanged,
    volumeOrMuteChanged,
    nonDefaultDeviceChanged,
    sameDefaultOutputReasserted,
};
std::string_view rawValue(SystemAudioRouteEventKind value);
template <>
std::optional<SystemAudioRouteEventKind> fromRaw<SystemAudioRouteEventKind>(std::string_view raw);
template <>
std::span<const SystemAudioRouteEventKind> allCases<SystemAudioRouteEventKind>();

// The phase of the policy with its payload. Accessors check that the phase carries the field.
class SystemAudioRouteRecoveryPhase {
public:
    enum class Kind {
        settling,                    // token, deadlineMs
        awaitingReplacement,         // generation, attempt, deadlineMs
        awaitingFirstAcceptedFrame,  // generation, attempt, deadlineMs
        probation,   // generation, attempt, startedAtMs, deadlineMs, acceptedFrames,
                     // lastAcceptedFrameAtMs
        backingOff,  // token, completedAttempt, deadlineMs
        stopping,    // cutoffFrameSequence
        idle,
        exhausted,
        stopped,
    };

    static SystemAudioRouteRecoveryPhase settling(std::int64_t token, std::int64_t deadlineMs);
    static SystemAudioRouteRecoveryPhase awaitingReplacement(SystemAudioTapGeneration generation,
                                                             std::int64_t attempt,
                                                             std::int64_t deadlineMs);
    static SystemAudioRouteRecoveryPhase awaitingFirstAcceptedFrame(
        SystemAudioTapGeneration generation, std::int64_t attempt, std::int64_t deadlineMs);
    static SystemAudioRouteRecoveryPhase probation(SystemAudioTapGeneration generation,
                                                   std::int64_t attempt, std::int64_t startedAtMs,
                                                   std::int64_t deadlineMs,
                                                   std::int64_t acceptedFrames,
                                                   std::int64_t lastAcceptedFrameAtMs);
    static SystemAudioRouteRecoveryPhase backingOff(std::int64_t token,
                                                    std::int64_t completedAttempt,
                                                    std::int64_t deadlineMs);
    static SystemAudioRouteRecoveryPhase stopping(std::uint64_t cutoffFrameSequence);
    static SystemAudioRouteRecoveryPhase idle() {
        return SystemAudioRouteRecoveryPhase(Kind::idle);
    }
    static SystemAudioRouteRecoveryPhase exhausted() {
        return SystemAudioRouteRecoveryPhase(Kind::exhausted);
    }
    static SystemAudioRouteRecoveryPhase stopped() {
        return SystemAudioRouteRecoveryPhase(Kind::stopped);
    }

    Kind kind() const { return kind_; }
    std::int64_t token() const;                   // settling, backingOff
    std::int64_t deadlineMs() const;              // every phase with a deadline
    SystemAudioTapGeneration generation() const;  // awaiting*, probation
    std::int64_t attempt() const;                 // awaiting*, probation
    std::int64_t startedAtMs() const;             // probation
    std::int64_t acceptedFrames() const;          // probation
    std::int64_t lastAcceptedFrameAtMs() const;   // probation
    std::int64_t completedAttempt() const;        // backingOff
    std::uint64_t cutoffFrameSequence() const;    // stopping

    bool operator==(const SystemAudioRouteRecoveryPhase&) const = default;

private:
    // True in awaitingReplacement, awaitingFirstAcceptedFrame or probation for `generation`.
    bool isAttemptFor(SystemAudioTapGeneration generation) const;
    bool isAttemptFor(Kind kind, SystemAudioTapGeneration generation) const {
        return kind_ == kind && isAttemptFor(generation);
    }
    explicit SystemAudioRouteRecoveryPhase(Kind kind) : kind_(kind) {}
    void require(bool carries, const char* field) const;

    friend class SystemAudioRouteRecoveryPolicy;

    Kind kind_;
    // Fields a phase does not carry stay 0, so equality compares the case and its payload.
    std::int64_t token_ = 0;
    std::int64_t deadlineMs_ = 0;
    SystemAudioTapGeneration generation_{};
    std::int64_t attempt_ = 0;
    std::int64_t startedAtMs_ = 0;
    std::int64_t acceptedFrames_ = 0;
    std::int64_t lastAcceptedFrameAtMs_ = 0;
    std::uint64_t cutoffFrameSequence_ = 0;
};

// One step for the engine to execute. Accessors check that the command carries the field.
class SystemAudioRouteRecoveryCommand {
public:
    enum class Kind {
        scheduleSettle,              // at deadlineMs: settleTimerFired(token)
        beginReplacement,            // prepare and start a replacement tap for request
        scheduleReplacementTimeout,  // at deadlineMs: replacementTimeoutFired(generation)
        scheduleFirstFrameTimeout,   // at deadlineMs: firstFrameTimeoutFired(generation)
        scheduleProbationDeadline,   // at deadlineMs: probationDeadlineFired(generation)
        scheduleRetry,               // at deadlineMs: retryTimerFired(token)
        discardReplacement,          // abandon the candidate tap of generation
        retireGeneration,            // stop and release the tap of generation
        promoteReplacement,          // the candidate becomes the active source; retire the old one
        armReplacementUnproven,  // the candidate becomes active without proof; retire the old one
        retainAdvancingActive,   // keep the active tap, which kept delivering, and end the episode
        cancelRecoveryTimers,    // cancel every pending recovery deadline
        markSystemUnavailable,   // system audio is given up for now
    };

    using Generation = SystemAudioTapGeneration;

    static SystemAudioRouteRecoveryCommand scheduleSettle(std::int64_t token,
                                                          std::int64_t deadlineMs);
    static SystemAudioRouteRecoveryCommand beginReplacement(SystemAudioReplacementRequest request);
    static SystemAudioRouteRecoveryCommand scheduleReplacementTimeout(Generation generation,
                                                                      std::int64_t deadlineMs);
    static SystemAudioRouteRecoveryCommand scheduleFirstFrameTimeout(Generation generation,
                                                                     std::int64_t deadlineMs);
    static SystemAudioRouteRecoveryCommand scheduleProbationDeadline(Generation generation,
                                                                     std::int64_t deadlineMs);
    static SystemAudioRouteRecoveryCommand scheduleRetry(std::int64_t token,
                                                         std::int64_t deadlineMs);
    static SystemAudioRouteRecoveryCommand discardReplacement(Generation generation);
    static SystemAudioRouteRecoveryCommand retireGeneration(Generation generation);
    static SystemAudioRouteRecoveryCommand promoteReplacement(Generation generation,
                                                              std::optional<Generation> retire);
    static SystemAudioRouteRecoveryCommand armReplacementUnproven(Generation generation,
                                                                  std::optional<Generation> retire);
    static SystemAudioRouteRecoveryCommand retainAdvancingActive(
        Generation generation, SystemAudioRecoveryTrigger trigger);
    static SystemAudioRouteRecoveryCommand cancelRecoveryTimers();
    static SystemAudioRouteRecoveryCommand markSystemUnavailable();

    Kind kind() const { return kind_; }
    std::int64_t token() const;       // scheduleSettle, scheduleRetry
    std::int64_t deadlineMs() const;  // the schedule commands
    // discardReplacement, retireGeneration, promoteReplacement, armReplacementUnproven,
    // retainAdvancingActive and the generation-keyed schedule commands.
    Generation generation() const;
    const SystemAudioReplacementRequest& request() const;  // beginReplacement
    // promoteReplacement, armReplacementUnproven: the old active generation to retire, if any.
    std::optional<Generation> retireGenerationAfter() const;
    SystemAudioRecoveryTrigger trigger() const;  // retainAdvancingActive

    bool operator==(const SystemAudioRouteRecoveryCommand&) const = default;

private:
    explicit SystemAudioRouteRecoveryCommand(Kind kind) : kind_(kind) {}
    void require(bool carries, const char* field) const;

    Kind kind_;
    // Fields a command does not carry keep their defaults, so equality compares case and payload.
    std::int64_t token_ = 0;
    std::int64_t deadlineMs_ = 0;
    Generation generation_{};
    SystemAudioReplacementRequest request_{};
    std::optional<Generation> retire_;
    SystemAudioRecoveryTrigger trigger_ = SystemAudioRecoveryTrigger::routeChange;
};

using SystemAudioRouteRecoveryCommands = std::vector<SystemAudioRouteRecoveryCommand>;

class SystemAudioRouteRecoveryPolicy {
public:
    using Generation = SystemAudioTapGeneration;
    using Commands = SystemAudioRouteRecoveryCommands;

    SystemAudioRouteRecoveryPolicy(SystemAudioRouteRecoveryConfiguration configuration,
                                   std::optional<Generation> activeGeneration);

    // Route changes of any kind but `defaultOutputChanged` are ignored.
    Commands routeChanged(SystemAudioRouteEventKind kind, std::int64_t atMs);
    Commands settleTimerFired(std::int64_t token, std::int64_t nowMs);
    // The replacement tap's physical start has been entered.
    Commands replacementStarted(Generation generation, std::int64_t atMs);
    // That start call has returned.
    Commands replacementStartReturned(Generation generation, std::int64_t atMs);
    Commands replacementFailed(Generation generation, SystemAudioReplacementFailure failure,
                               std::int64_t atMs);
    Commands replacementTimeoutFired(Generation generation, std::int64_t nowMs);
    Commands firstFrameTimeoutFired(Generation generation, std::int64_t nowMs);
    Commands probationDeadlineFired(Generation generation, std::int64_t nowMs);
    Commands retryTimerFired(std::int64_t token, std::int64_t nowMs);
    // The writer accepted a real frame of the candidate `generation`.
    Commands writerAcceptedFirstFrame(Generation generation, std::int64_t acceptedAtMs);
    // The writer accepted a frame of the active generation.
    void writerAcceptedActiveFrame(Generation generation);
    Commands frameGapWatchdogFired(std::int64_t lastAcceptedFrameAtMs, std::int64_t nowMs,
                                   bool isSuspended, std::optional<std::int64_t> lastResumedAtMs);
    Commands cadenceMismatch(std::int64_t atMs);
    Commands initialStartFailed(std::int64_t atMs);
    // No tap can be started any more (the HAL start serializer was invalidated): the episode is
    // exhausted. Ignored once exhausted, and while stopping, whose drain and retirement go on.
    Commands physicalStartGateInvalidated();
    // Opens a new episode after a wake when system audio had been given up.
    Commands rearmAfterWake(std::int64_t atMs);
    // Ends a running episode at a resume boundary; the active generation is kept.
    Commands resume(std::int64_t atMs);
    // Frames of the active generation up to `cutoffFrameSequence` may still be written.
    Commands beginStopping(std::uint64_t cutoffFrameSequence);
    Commands finishStopping();
    Commands stop();

    // Reads only.
    SystemAudioFrameGenerationDisposition frameDisposition(Generation generation, std::int64_t atMs,
                                                           std::uint64_t frameSequence) const;
    // Records that a candidate frame arrived inside its window; true when it counts.
    bool observeCandidateFrame(Generation generation, std::int64_t atMs);
    void rollbackCandidateFrameObservation(Generation generation);

    const SystemAudioRouteRecoveryConfiguration& configuration() const { return configuration_; }
    const SystemAudioRouteRecoveryPhase& phase() const { return phase_; }
    std::int64_t attemptCount() const { return attemptCount_; }
    const SystemAudioFrameGenerationFence& generationFence() const { return generationFence_; }

    bool operator==(const SystemAudioRouteRecoveryPolicy&) const = default;

private:
    Commands beginReplacement(std::int64_t atMs);
    Commands promoteProvenCandidate(Generation generation);
    Commands exhaust();
    // Ends the current attempt of the candidate `generation`: back off and retry, or exhaust.
    Commands failAttempt(Generation generation, std::int64_t atMs);
    // Starts an episode without a settle step, bounded from `anchorMs`.
    void openEpisode(SystemAudioRecoveryTrigger trigger, std::int64_t anchorMs);
    void resetEpisode();
    void endEpisodeIdle();
    void clearCandidate();
    // `startMs` + `durationMs`, never past the episode deadline (which an overflowing sum gives).
    std::int64_t capped(std::int64_t startMs, std::int64_t durationMs) const;
    std::int64_t cappedAt(std::int64_t deadlineMs) const;

    SystemAudioRouteRecoveryConfiguration configuration_;
    SystemAudioRouteRecoveryPhase phase_ = SystemAudioRouteRecoveryPhase::idle();
    std::int64_t attemptCount_ = 0;
    SystemAudioFrameGenerationFence generationFence_;
    std::int64_t nextGenerationRawValue_;
    std::int64_t nextSettleToken_ = 0;
    std::int64_t nextRetryToken_ = 0;
    std::optional<std::int64_t> firstRouteChangeAtMs_;
    std::optional<std::int64_t> episodeDeadlineMs_;
    SystemAudioRecoveryTrigger trigger_ = SystemAudioRecoveryTrigger::routeChange;
    bool activeWriterAdvancedDuringEpisode_ = false;
};

// Whether two consecutive heartbeats lie further apart than the watchdog gap, which the engine
// treats as a resume (the computer slept or the process was stalled).
struct SystemAudioHeartbeatDiscontinuity {
    static bool isResumeBoundary(std::optional<std::int64_t> previousHeartbeatAtMs,
                                 std::int64_t currentHeartbeatAtMs, std::int64_t watchdogGapMs);
};

}  // namespace zelvar::audio
