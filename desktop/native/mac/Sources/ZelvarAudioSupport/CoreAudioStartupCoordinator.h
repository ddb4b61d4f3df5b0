// Start-up of a recording's capture sources: the microphone (HAL unit or audio-engine input) and
// the system-audio process tap, in a fixed order and within bounded time.
//
// CoreAudioStartupCoordinator is the phase machine behind every start-up decision. The engine
// reports events (writer accepted, microphone physical start began and returned, microphone
// recovery settled, output route changed, system start committed or timed out, liveness tick,
// stop) and gets back a flag or an ordered list of commands, which it runs through
// CoreAudioStartupCommandExecutor::execute. The coordinator starts nothing, owns no thread and
// holds no lock; the engine keeps one and touches it only on its serial state queue.
//
// Rules it enforces:
// - A required microphone starts first; the system-tap start is issued only after the
//   microphone's physical start has returned (or a microphone recovery has settled), never while
//   it is still running, and at most once per recording.
// - An output-route change that arrives before the system source is active is coalesced and
//   handed back once, when the system start commits.
// - When neither source has accepted a frame by the liveness deadline (from the moment the writer
//   accepted), start-up gives up on the unproven sources. While the microphone phase still holds
//   back the system start, the system source is given its chance first: a microphone start still
//   in flight is bounded (declared unavailable without waiting) and the system start follows
//   when that physical start returns; with no microphone call running (its recovery waits
//   between attempts) the system start is issued at once. The whole start-up is given up when
//   one more liveness budget, counted from that moment, passes without frames, whichever phase
//   start-up has reached by then.
//
// Events that do not fit the current phase are ignored and answered with an empty list or false.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "ZelvarAudioSupport/MicInputPolicy.h"

namespace zelvar::audio {

class CoreAudioStartupCommand {
public:
    enum class Kind {
        startSystem,                 // launch the initial system-audio tap start
        startMicrophone,             // launch the initial microphone HAL start
        terminalizeUnprovenSources,  // give up every source that has not delivered a frame
        boundMicrophoneUnavailable,  // declare the microphone unavailable while its start runs
    };

    static CoreAudioStartupCommand startSystem(bool revalidateRoute) {
        return {Kind::startSystem, revalidateRoute};
    }
    static CoreAudioStartupCommand startMicrophone() { return {Kind::startMicrophone, false}; }
    static CoreAudioStartupCommand terminalizeUnprovenSources() {
        return {Kind::terminalizeUnprovenSources, false};
    }
    static CoreAudioStartupCommand boundMicrophoneUnavailable() {
        return {Kind::boundMicrophoneUnavailable, false};
    }

    Kind kind() const { return kind_; }
    // Meaningful for startSystem only; every startSystem the coordinator issues carries true.
    bool revalidateRoute() const { return revalidateRoute_; }

    bool operator==(const CoreAudioStartupCommand&) const = default;

private:
    CoreAudioStartupCommand(Kind kind, bool revalidateRoute)
        : kind_(kind), revalidateRoute_(revalidateRoute) {}
    Kind kind_;
    bool revalidateRoute_;
};

using CoreAudioStartupCommands = std::vector<CoreAudioStartupCommand>;

enum class CoreAudioStartupRouteDisposition {
    coalescedUntilSystemStart,
    forwardToActiveRecovery,
    ignored,
};

class CoreAudioStartupCoordinator {
public:
    // Stored by the engine as the system source's last error code when start-up was bounded
    // before any system start was entered.
    static constexpr std::string_view blockedBeforeSystemAttemptReason =
        "startup-blocked-before-system-attempt";

    // `livenessDeadlineMs` must be positive.
    explicit CoreAudioStartupCoordinator(std::int64_t livenessDeadlineMs);

    CoreAudioStartupCommands writerAccepted(std::int64_t atMs, bool requiresMicrophoneStart,
                                            std::optional<std::int64_t> livenessBudgetMs);
    // True: the physical start may proceed.
    bool microphonePhysicalStartBegan();
    CoreAudioStartupCommands microphonePhysicalStartCompleted(bool recoveryPending);
    CoreAudioStartupCommands microphoneRecoverySettled();
    CoreAudioStartupRouteDisposition outputRouteChanged();
    // True: revalidate the output route now (a change was coalesced while starting).
    bool systemStartCompleted();
    // Always false; a coalesced route change stays pending.
    bool systemStartTimedOut();
    // True: revalidate the output route now.
    bool timedOutSystemPhysicalWorkCompleted();
    // Called on every heartbeat tick.
    CoreAudioStartupCommands livenessDeadlineFired(std::int64_t nowMs,
                                                   bool microphoneHasAcceptedFrames,
                                                   bool systemHasAcceptedFrames);
    void stop();

    bool acceptsSystemStartCommit() const;
    bool shouldCoalesceMicrophoneConfigurationChange() const;
    bool systemPhysicalWorkTimedOutAwaitingReturn() const;

    std::int64_t livenessDeadlineMs() const { return livenessDeadlineMs_; }
    std::int64_t resolvedLivenessDeadlineMs() const { return resolvedLivenessDeadlineMs_; }
    bool systemStartIssued() const { return systemStartIssued_; }
    bool microphonePhysicalStartInFlight() const { return microphonePhysicalStartInFlight_; }

    bool operator==(const CoreAudioStartupCoordinator&) const = default;

private:
    enum class Phase {
        preparing,
        awaitingMicrophone,
        startingSystem,
        systemTimedOutAwaitingPhysicalReturn,
        active,
        micTimedOutAwaitingPhysicalReturn,
        terminal,
        stopped,
    };

    CoreAudioStartupCommands issueSystemStart();
    CoreAudioStartupCommands terminalize();
    bool takeRouteChangePending();

    std::int64_t livenessDeadlineMs_;
    std::int64_t resolvedLivenessDeadlineMs_;
    bool systemStartIssued_ = false;
    bool microphonePhysicalStartInFlight_ = false;
    Phase phase_ = Phase::preparing;
    std::optional<std::int64_t> writerAcceptedAtMs_;
    bool routeChangePending_ = false;
    std::optional<std::int64_t> microphoneBoundedAtMs_;
};

// The start-up liveness budget for the selected microphone's transport.
struct CoreAudioStartupBudgetPolicy {
    static constexpr std::int64_t defaultMs = 5000;
    static constexpr std::int64_t bluetoothMs = 10000;

    static std::int64_t livenessDeadlineMs(std::optional<AudioInputTransport> transport);
};

// Why start-up gave up on every source; reported in the status file as the terminal reasons
// "no-audio-source-unavailable" and "startup-blocked-before-system-attempt".
enum class CoreAudioAggregateTerminalReason {
    noAudioSourceUnavailable,
    startupBlockedBeforeSystemAttempt,
};

struct CoreAudioAggregateTerminalReasonPolicy {
    // `systemStartEntered` counts the system HAL starts that actually began.
    static CoreAudioAggregateTerminalReason decide(std::int64_t systemStartEntered,
                                                   std::int64_t microphoneAcceptedSampleFrames,
                                                   std::int64_t systemAcceptedSampleFrames,
                                                   bool startupBoundedWithoutSystemAttempt);
};

enum class DeferredMicRecoveryTimeoutDecision {
    noDeferredRecovery,
    preserveHealthySource,
    markUnavailable,
};

// A microphone recovery deferred behind a timed-out system start: keep a microphone that has
// proven itself, else mark it unavailable ("deferred-behind-system-hal-timeout").
struct DeferredMicRecoveryTimeoutPolicy {
    static DeferredMicRecoveryTimeoutDecision decide(bool isDeferred, AudioTrackState micState,
                                                     std::int64_t acceptedSampleFrames);
};

// Runs a command list in order, synchronously on the calling thread; the functions are used only
// during the call.
struct CoreAudioStartupCommandExecutor {
    static void execute(const CoreAudioStartupCommands& commands,
                        const std::function<void()>& startMicrophone,
                        const std::function<void(bool revalidateRoute)>& startSystem,
                        const std::function<void()>& terminalizeUnprovenSources,
                        const std::function<void()>& boundMicrophoneUnavailable);
};

}  // namespace zelvar::audio
