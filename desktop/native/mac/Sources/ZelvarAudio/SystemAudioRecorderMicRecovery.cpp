// Microphone recovery episodes: when the microphone fails while the recording goes on, an
// episode restarts the pinned microphone at most twice with a fresh HAL start, each attempt
// delayed, coalesced, and held back while the route settles or system-tap HAL work is in flight,
// and declares the microphone unavailable once it runs out of attempts or time (rearming a writer
// input kept for it).
#include <cmath>
#include <limits>

#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

namespace {

// A route change holds back restarts for this long: a change at 10000 ms means no attempt before
// 10750 ms. The wait is applied when an attempt is scheduled and checked again when the worker
// runs, because the route can change in between.
constexpr std::int64_t kRouteSettleMs = 750;

std::string boolText(bool value) { return value ? "true" : "false"; }

// Delays added here are never negative, so a sum can only overflow upwards. Clamping keeps such a
// deadline far in the future, where a wrapped value would look long overdue and fire at once.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

}  // namespace

// Returns whether a new episode began; false means one was already active and nothing is armed for
// the caller. The episode is a value: it is copied out of coreState, changed and put back, so a
// change that is not stored with replaceMicrophoneRecovery is lost. Callers that get true still
// have to schedule the first attempt themselves.
bool SystemAudioRecorder::beginMicRecoveryEpisode(
    double retryDelay, bool isRouteRearm, std::optional<std::int64_t> startedAtMs,
    std::optional<std::int64_t> physicalRouteGeneration) {
    platform::dispatchPreconditionOnQueue(*queue);
    auto episode = coreState.microphoneRecovery();
    std::optional<std::string> pinned;
    if (micSelection) pinned = micSelection->deviceUID;
    const bool began = episode.beginIfIdle(
        pinned, retryDelay, startedAtMs.value_or(captureDriver.monotonicNowMs()),
        physicalRouteGeneration.value_or(micPhysicalRouteRecovery.generation()), isRouteRearm);
    coreState.replaceMicrophoneRecovery(episode);
    if (!began || !episode.deadlineMs()) return began;
    const std::int64_t armedDeadline = *episode.deadlineMs();
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    scheduleLifecycleDeadline(LifecycleDeadlineKey::micRecoveryEpisode(), armedDeadline,
                              [weak, armedDeadline] {
                                  auto self = weak.lock();
                                  if (!self || self->coreState.isStopping()) return;
                                  const auto& current = self->coreState.microphoneRecovery();
                                  // The timer ends only the episode it was armed for. If that
                                  // episode finished and another with a different deadline is
                                  // active, the comparison fails and the late timer does nothing.
                                  if (current.isActive() && current.deadlineMs() == armedDeadline)
                                      self->exhaustMicRecovery("recovery-liveness-deadline");
                              });
    return true;
}

// Turns a failed microphone start into a recovery episode. The order is episode first, then
// continuity and status, then the attempt, since scheduleMicRecoveryAttempt returns without effect
// when no episode is active.
void SystemAudioRecorder::beginMicStartupRecovery(MicStartupFailureStage stage) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (coreState.isStopping()) return;
    micWarmupActive = false;
    const std::string stageText(rawValue(stage));
    micLastErrorCode = "startup-" + stageText;
    // A restart is already on its way, so a second episode would compete with it. Only the error
    // code and status are updated.
    if (micRestartPending) {
        log("audio_input_startup_failed stage=" + stageText +
            " recoveryScheduled=true owner=configuration-probe");
        writeStatus();
        return;
    }
    const bool began = beginMicRecoveryEpisode(MicRecoveryEpisode::initialDelay, false);
    log("audio_input_startup_failed stage=" + stageText + " recoveryScheduled=" + boolText(began));
    if (!began) {
        writeStatus();
        return;
    }
    auto continuity = coreState.continuity();
    continuity.beginMicRecovery();
    coreState.replaceContinuity(continuity);
    writeStatus();
    scheduleMicRecoveryAttempt(MicRecoveryEpisode::initialDelay);
}

// Asks for an attempt in an episode that is already running and never begins one. If the episode
// ended before the late return, nothing happens.
void SystemAudioRecorder::scheduleMicRecoveryAfterLateInitialReturn() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (coreState.isStopping() || !coreState.microphoneRecovery().isActive()) return;
    writeStatus();
    scheduleMicRecoveryAttempt(MicRecoveryEpisode::initialDelay);
}

// Picks the due time as the later of the requested delay and the end of the route's settling, then
// either gives up, enqueues the worker now or arms a timer. With now at 10000, a delay of 0.25 s
// and a route change at 9900, due is max(10250, 10650) = 10650.
void SystemAudioRecorder::scheduleMicRecoveryAttempt(double afterSeconds) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (coreState.isStopping() || !coreState.microphoneRecovery().isActive()) return;
    const double ms = std::ceil(afterSeconds * 1000.0);
    // Fractions of a millisecond round up, so 0.2501 s becomes 251 ms. A negative or NaN delay
    // fails the comparison and becomes 0.
    const std::int64_t delayMs = ms > 0 ? static_cast<std::int64_t>(ms) : 0;
    const std::int64_t now = captureDriver.monotonicNowMs();
    std::int64_t due = saturatingAdd(now, delayMs);
    if (auto changed = micPhysicalRouteRecovery.lastChangedAtMs())
        due = std::max(due, saturatingAdd(*changed, kRouteSettleMs));
    const auto deadline = coreState.microphoneRecovery().deadlineMs();
    // An attempt due exactly at the deadline counts as too late, and so does an episode without a
    // deadline. Giving up now avoids waiting for a start that could not be allowed.
    if (!deadline || due >= *deadline) {
        exhaustMicRecovery("route-stability-budget-exhausted");
        return;
    }
    if (due <= now) {
        // An attempt timer armed earlier would otherwise still fire and enqueue the worker a
        // second time.
        cancelLifecycleDeadline(LifecycleDeadlineKey::micRecoveryAttempt());
        enqueueMicRecoveryWorker();
        return;
    }
    // Stays set while the timer waits, which makes beginMicStartupRecovery leave the restart to
    // it. The callback must clear the flag if the episode has ended, because no worker will run to
    // do so.
    micRestartPending = true;
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    scheduleLifecycleDeadline(LifecycleDeadlineKey::micRecoveryAttempt(), due, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->coreState.isStopping() && self->coreState.microphoneRecovery().isActive())
            self->enqueueMicRecoveryWorker();
        else
            self->micRestartPending = false;
    });
}

// Coalesces requests: until the worker has entered the state queue and cleared
// micRecoveryWorkerEnqueued, further calls return at once.
void SystemAudioRecorder::enqueueMicRecoveryWorker() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (micRecoveryWorkerEnqueued) return;
    micRestartPending = true;
    micRecoveryWorkerEnqueued = true;
    micLifecycleGroup.enter();
    // The block owns its copy of the group, so leave() balances enter() even when the recorder is
    // gone and the attempt is skipped.
    auto group = micLifecycleGroup;
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    micWorkQueue->async([weak, group] {
        if (auto self = weak.lock()) self->performMicRecoveryAttempt();
        group.leave();
    });
}

// Runs on micWorkQueue and must not be called on the state queue, which it enters synchronously
// twice. The first block decides and detaches the old engine, the engine is then stopped off the
// queue, and the second block checks that the decision still holds before it starts the HAL.
void SystemAudioRecorder::performMicRecoveryAttempt() {
    // The attempt and request are set together, and only when a start may go ahead. The detached
    // engine can be set without them, when admission fails after the old engine was taken out.
    struct Prepared {
        std::optional<MicRecoveryAttempt> attempt;
        std::optional<MicHALStartRequest> request;
        DetachedMicEngine detached;
    };
    Prepared prepared = queue->sync([this] {
        Prepared p;
        // Cleared before any decision, so that a rescheduling below can enqueue a new worker. The
        // early returns up to beginAttempt do not use up one of the episode's attempts.
        micRecoveryWorkerEnqueued = false;
        if (coreState.isStopping()) {
            micRestartPending = false;
            return p;
        }
        auto episode = coreState.microphoneRecovery();
        if (!episode.isActive()) {
            micRestartPending = false;
            micRecoveryDeferredForSystemHAL = false;
            log("audio_input_restart_superseded reason=episode-inactive");
            return p;
        }
        if (coreAudioHALStartSerializer->isInvalidated()) {
            micRestartPending = false;
            micRecoveryDeferredForSystemHAL = false;
            episode.markUnavailable();
            coreState.replaceMicrophoneRecovery(episode);
            markMicUnavailable("physical-start-gate-invalidated", false, false);
            log("audio_input_restart_rejected reason=physical-start-gate-invalidated");
            return p;
        }
        if (initialSystemHALWorkInFlight || !systemStartOperationInFlightGenerations.empty()) {
            // A system start that has timed out might never return, so the deferral is resolved
            // here. Otherwise both flags stay set and the attempt waits for the system work to
            // end.
            if (coreAudioStartupCoordinator.systemPhysicalWorkTimedOutAwaitingReturn()) {
                resolveDeferredMicRecoveryAfterSystemHALTimeout(true);
            } else {
                micRecoveryDeferredForSystemHAL = true;
                micRestartPending = true;
                log("audio_input_restart_deferred owner=system-hal");
            }
            return p;
        }
        const std::int64_t now = captureDriver.monotonicNowMs();
        // Catches a route change that came after the timer was armed. With a timer due at 5750 and
        // a new change at 5700, the worker sees 5750 < 6450 and puts the attempt off to 6450.
        if (auto changed = micPhysicalRouteRecovery.lastChangedAtMs();
            changed && now < saturatingAdd(*changed, kRouteSettleMs)) {
            scheduleMicRecoveryAttempt(0);
            log("audio_input_restart_deferred owner=route-stability");
            return p;
        }
        // An earlier attempt is still waiting for its first frames or its HAL call has not
        // returned; starting again would overlap two physical starts.
        if (episode.isAwaitingFrames() || micPhysicalHALWorkInFlight) {
            micRestartPending = false;
            log("audio_input_restart_superseded reason=attempt-in-flight");
            return p;
        }
        micRestartPending = false;
        auto attempt = episode.beginAttempt();
        coreState.replaceMicrophoneRecovery(episode);
        if (!attempt) {
            exhaustMicRecovery("recovery-exhausted");
            log("audio_input_restart_rejected reason=recovery-exhausted");
            return p;
        }
        // The previous start loses its ownership and the generation moves on before the new
        // request is made, so the request carries the raised generation.
        micHALStartCoordinator.retireActive();
        ++micRouteGeneration;
        p.detached = detachMicEngineState(false);

        const bool systemStartIssued = coreAudioStartupCoordinator.systemStartIssued();
        // Once the system start has been issued the microphone needs no admission. Before that it
        // must claim the start-up gate, and this claim has to be given back if no request follows.
        const bool admitted =
            systemStartIssued || coreAudioStartupCoordinator.microphonePhysicalStartBegan();
        if (admitted && attempt->pinnedDeviceUID) {
            auto request =
                micHALStartCoordinator.begin(*attempt->pinnedDeviceUID, micRouteGeneration,
                                             attempt->number, now, micHALStartBudgetMs());
            if (request) {
                log("audio_input_restart_attempt attempt=" + std::to_string(attempt->number) +
                    " max=2");
                // Set before leaving the queue so that no other worker or replayed output route
                // edge slips in while the old engine is being stopped.
                micPhysicalHALWorkInFlight = true;
                p.attempt = attempt;
                p.request = request;
                return p;
            }
        }
        if (!systemStartIssued && admitted)
            (void)coreAudioStartupCoordinator.microphonePhysicalStartCompleted(true);
        const std::string code =
            admitted ? "hal-start-owner-unavailable" : "startup-gate-rejected-mic-attempt";
        auto current = coreState.microphoneRecovery();
        current.noteAttemptFailed();
        coreState.replaceMicrophoneRecovery(current);
        markMicUnavailable(code, false, false);
        return p;
    });

    // Stopping an engine can take time, so it happens off the state queue. It comes before the
    // return below because a refused attempt may also have detached one.
    stopDetachedMicEngineThroughDriver(prepared.detached);
    if (!prepared.attempt || !prepared.request) return;

    queue->sync([&] {
        const auto& attempt = *prepared.attempt;
        const auto& request = *prepared.request;
        const std::int64_t now = captureDriver.monotonicNowMs();
        const auto& episode = coreState.microphoneRecovery();
        const bool episodeCurrent = episode.isActive() &&
                                    episode.generation() == attempt.generation &&
                                    episode.isAwaitingFrames();
        const bool beforeDeadline = episode.deadlineMs() && now < *episode.deadlineMs();
        // Compares the route the episode was begun for with the present one; a change during the
        // cleanup makes the pinned attempt stale.
        const bool routeCurrent =
            episode.physicalRouteGeneration() == micPhysicalRouteRecovery.generation();
        const bool open = !coreState.isStopping();
        if (episodeCurrent && beforeDeadline && routeCurrent && open) {
            scheduleMicHALStart(request, attempt);
            return;
        }
        // The start never ran, but its claim was already made. Both the in-flight flag and the
        // coordinator's request must be released, or later attempts would be turned away.
        micPhysicalHALWorkInFlight = false;
        (void)micHALStartCoordinator.completed(request.generation, std::nullopt,
                                               MicHALStartResult::threw);
        log("audio_input_restart_superseded reason=stale-after-cleanup generation=" +
            std::to_string(attempt.generation) + " episodeCurrent=" + boolText(episodeCurrent) +
            " beforeDeadline=" + boolText(beforeDeadline) +
            " routeCurrent=" + boolText(routeCurrent));
        const auto changed = micPhysicalRouteRecovery.lastChangedAtMs();
        // With these conditions true, the route change is the only reason left for being here. The
        // old episode must end first, as beginIfIdle refuses an active one, and its deadlines must
        // be cancelled before the new episode arms its own. The new one is dated from the change:
        // with a change at 20000 and cleanup done at 20300, the attempt is due at 20750.
        if (open && episodeCurrent && beforeDeadline && changed) {
            auto ended = coreState.microphoneRecovery();
            ended.markUnavailable();
            coreState.replaceMicrophoneRecovery(ended);
            cancelMicRecoveryDeadlines();
            if (beginMicRecoveryEpisode(MicRecoveryEpisode::initialDelay, false, *changed,
                                        micPhysicalRouteRecovery.generation())) {
                auto continuity = coreState.continuity();
                continuity.beginMicRecovery();
                coreState.replaceContinuity(continuity);
                scheduleMicRecoveryAttempt(0);
            }
        }
    });
}

// Records a failed attempt and either schedules the next or ends the episode. It returns nullopt
// if the failure belongs to a superseded generation, which leaves the current attempt untouched.
// Otherwise the caller receives the detached engine and has to stop it, since this method runs on
// the state queue.
std::optional<SystemAudioRecorder::DetachedMicEngine> SystemAudioRecorder::handleMicRecoveryFailure(
    const std::string& code, std::int64_t expectedGeneration) {
    platform::dispatchPreconditionOnQueue(*queue);
    auto episode = coreState.microphoneRecovery();
    const auto decision = episode.noteAttemptFailed(expectedGeneration);
    coreState.replaceMicrophoneRecovery(episode);
    if (!decision) {
        log("audio_input_restart_failure_superseded generation=" +
            std::to_string(expectedGeneration) + " reason=" + code);
        return std::nullopt;
    }
    micHALStartCoordinator.retireActive();
    DetachedMicEngine detached = detachMicEngineState(false);
    log("audio_input_restart_failed attempt=" + std::to_string(episode.attemptCount()) +
        " reason=" + code);
    if (decision->kind() == MicRecoveryDecision::Kind::exhausted) {
        if (!coreState.isStopping())
            exhaustMicRecovery(micLastErrorCode ? *micLastErrorCode + "-recovery-exhausted"
                                                : std::string("recovery-exhausted"));
    } else {
        scheduleMicRecoveryAttempt(decision->after().value_or(MicRecoveryEpisode::initialDelay));
    }
    return detached;
}

void SystemAudioRecorder::exhaustMicRecovery(const std::string& code) {
    platform::dispatchPreconditionOnQueue(*queue);
    const auto& episode = coreState.microphoneRecovery();
    // The episode's own route generation is passed, which may be older than the current one. The
    // episode is a reference into coreState, so what is needed from it is read before
    // markMicUnavailable runs.
    const bool markedExhausted =
        micPhysicalRouteRecovery.noteEpisodeExhausted(episode.physicalRouteGeneration());
    // A kept writer input is rearmed at once: a microphone that comes back later (a start-up
    // episode that ran out while the device delivered nothing, say) is recorded again, without
    // waiting for a route change that may never come.
    const bool preserve = markedExhausted && !episode.isRouteRearm();
    markMicUnavailable(code, preserve, preserve);
}

}  // namespace zelvar::audio
