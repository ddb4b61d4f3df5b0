// One microphone HAL start attempt, end to end and bounded: a start request with its time budget,
// the engine set-up on the microphone work queue, the physical start one at a time through the
// HAL start serializer, a deadline covering both (restarted when the physical start is entered),
// the classification of the outcome, the check 2 s after an activated start that frames really
// arrive, and the report back to the start-up coordinator.
//
// The recorder queue owns all state and never waits on the other queues; the work queue waits
// synchronously on the recorder queue and on the serializer.
#include <exception>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/MicRecoveryQueuePolicy.h"
#include "ZelvarAudioSupport/NormalizedOSStatusEvidence.h"

namespace zelvar::audio {

using platform::PlatformError;

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }

// Builds the field list shared by the start log lines, so one attempt can be followed through them
// by its generation, for instance "generation=3 attempt=0 routeGeneration=2".
std::string requestFields(const MicHALStartRequest& request) {
    return "generation=" + std::to_string(request.generation) +
           " attempt=" + std::to_string(request.attempt) +
           " routeGeneration=" + std::to_string(request.routeGeneration);
}

}  // namespace

// The budget depends on the transport of the selected microphone. With no selection it falls back
// to the budget for an unknown transport, so a caller always gets a value.
std::int64_t SystemAudioRecorder::micHALStartBudgetMs() const {
    return MicHALStartBudgetPolicy::timeoutMs(micSelection ? micSelection->transport
                                                           : AudioInputTransport::unknown);
}

// Makes the first attempt, on the recorder queue. Each path that goes past the coordinator's own
// refusal ends in a scheduled attempt or in a report to the coordinator, because the coordinator's
// answer carries the commands that move start-up on.
void SystemAudioRecorder::launchInitialMicHALStart() {
    platform::dispatchPreconditionOnQueue(*queue);
    // With nothing to start, the microphone is reported as settled straight away and the commands
    // returned for that are run.
    if (coreState.isStopping() || !includeMic || !micInput || !micSelection) {
        executeCoreAudioStartupCommands(coreAudioStartupCoordinator.microphoneRecoverySettled());
        return;
    }
    if (!coreAudioStartupCoordinator.microphonePhysicalStartBegan()) return;
    // The 0 is the attempt number of an initial start. handleMicHALStartDeadline tests for it to
    // decide whether a timeout has to open a recovery episode.
    auto request =
        micHALStartCoordinator.begin(micSelection->deviceUID, micRouteGeneration, 0,
                                     captureDriver.monotonicNowMs(), micHALStartBudgetMs());
    if (request) {
        // Set before the work is queued and cleared on the recorder queue when the start returns,
        // when it fails, or when its deadline passes after the system start was issued.
        micPhysicalHALWorkInFlight = true;
        scheduleMicHALStart(*request, std::nullopt);
        return;
    }
    // The coordinator was already told that the physical start began, so it must also be told that
    // it ended. The false says that no microphone recovery is pending.
    markMicUnavailable("hal-start-owner-unavailable", false, false);
    executeCoreAudioStartupCommands(
        coreAudioStartupCoordinator.microphonePhysicalStartCompleted(false));
}

// Arms the deadline before queuing the work, so time spent waiting behind other blocks on the work
// queue counts against the budget as well. Both callbacks hold the recorder weakly, so a pending
// timer or block does not keep it alive.
void SystemAudioRecorder::scheduleMicHALStart(
    const MicHALStartRequest& request, const std::optional<MicRecoveryAttempt>& recoveryAttempt) {
    platform::dispatchPreconditionOnQueue(*queue);
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    const std::int64_t generation = request.generation;
    scheduleLifecycleDeadline(
        LifecycleDeadlineKey::mic(generation), request.deadlineMs, [weak, generation] {
            if (auto self = weak.lock())
                self->handleMicHALStartDeadline(generation, self->captureDriver.monotonicNowMs());
        });
    // The group is entered here, not inside the block, so a waiter also sees work that is queued
    // but has not run yet. The block leaves through its own copy of the group, and does so even
    // when the recorder is gone, which keeps enter and leave balanced.
    micLifecycleGroup.enter();
    auto group = micLifecycleGroup;
    micWorkQueue->async([weak, request, recoveryAttempt, group] {
        if (auto self = weak.lock()) self->executeMicHALStart(request, recoveryAttempt);
        group.leave();
    });
}

// Runs on the microphone work queue and must not be called on the recorder queue, since its
// queue->sync calls would then deadlock. It goes through set-up, a check for stopping, the
// serialized start, the completion on the recorder queue, and the actions that follow from it. An
// early exit goes through completeMicHALStartFailure, so the coordinator hears of the end of the
// attempt either way.
void SystemAudioRecorder::executeMicHALStart(
    const MicHALStartRequest& request, const std::optional<MicRecoveryAttempt>& recoveryAttempt) {
    // A device pinned by the recovery attempt takes precedence over the one in the request.
    const std::string pinnedUID = recoveryAttempt && recoveryAttempt->pinnedDeviceUID
                                      ? *recoveryAttempt->pinnedDeviceUID
                                      : request.pinnedDeviceUID;
    const std::int64_t G = request.generation;
    const std::int64_t R = request.routeGeneration;
    queue->sync([&] {
        ++micPipelineCounters.setupEntered;
        micPipelineCounters.routeGeneration = R;
        if (recoveryAttempt) ++micPipelineCounters.recoveryAttempts;
    });
    log("audio_input_hal_setup_enter " + requestFields(request));

    try {
        captureDriver.preparePinnedMic(pinnedUID, [&] {
            setupMicEngine(G, R,
                           recoveryAttempt
                               ? std::optional<std::int64_t>(recoveryAttempt->generation)
                               : std::nullopt,
                           pinnedUID);
        });
    } catch (...) {
        completeMicHALStartFailure(request, recoveryAttempt, MicStartupFailureStage::setupFailed,
                                   std::current_exception());
        return;
    }

    // Stopping may have begun while the engine was being set up. The check and the warm-up reset
    // share one block on the recorder queue, so a stop handled there cannot fall between them, and
    // frames and level from an earlier attempt do not count towards this one.
    const bool open = queue->sync([&] {
        if (coreState.isStopping()) return false;
        if (micSelection) startOutputRouteMonitoring();
        micWarmupActive = true;
        micWarmupFrames = 0;
        micWarmupMaxRMS = -120.0f;
        return true;
    });
    if (!open) {
        // There is no exception to report here, so the error is null and the failure line is
        // logged without a status suffix.
        completeMicHALStartFailure(request, recoveryAttempt,
                                   MicStartupFailureStage::engineStartFailed, nullptr);
        return;
    }

    std::string observedUID;
    try {
        // The wait for the serializer can be long, so the request is checked again once its turn
        // has come: the recorder may be stopping, the serializer may be invalidated, or the
        // generation or route may have moved on. The throw takes a superseded request through the
        // same catch as a failed start.
        observedUID = coreAudioHALStartSerializer->perform([&] {
            const bool current = queue->sync([&] {
                return !coreState.isStopping() && !coreAudioHALStartSerializer->isInvalidated() &&
                       micHALStartCoordinator.configurationDisposition(G, R) ==
                           MicHALConfigurationDisposition::current;
            });
            if (!current) throw CoreAudioError("microphone physical start was superseded");
            return captureDriver.startPinnedMic(pinnedUID, [&] {
                return startMicEngine(G, request.attempt, R, [&] {
                    // The gate handed to startMicEngine hops to the recorder queue, because
                    // enterMicPhysicalStart changes state that belongs there. Its result says
                    // whether the physical start may go ahead.
                    return queue->sync([&] { return enterMicPhysicalStart(request); });
                });
            });
        });
    } catch (...) {
        completeMicHALStartFailure(request, recoveryAttempt,
                                   MicStartupFailureStage::engineStartFailed,
                                   std::current_exception());
        return;
    }

    // Carries what was decided on the recorder queue back to the work queue, which then stops
    // engines and writes logs without holding up the recorder queue.
    struct Completion {
        MicHALStartCompletionDisposition disposition = MicHALStartCompletionDisposition::ignored();
        CoreAudioStartupCommands commands;
        bool lateInitialTimeoutResolved = false;
        std::optional<DetachedMicEngine> detached;
    };
    // Completion is one block on the recorder queue, so a deadline handled there sees the attempt
    // either still running or fully completed. If the deadline came first, the coordinator already
    // knows, and its disposition decides whether this return still counts.
    Completion completion = queue->sync([&] {
        Completion c;
        micPhysicalStartInFlightGenerations.erase(G);
        c.disposition =
            micHALStartCoordinator.completed(G, observedUID, MicHALStartResult::started);
        ++micPipelineCounters.startReturned;
        using Kind = MicHALStartCompletionDisposition::Kind;
        // Ingress is opened only for an accepted start and is tagged with this attempt's
        // generation and route generation. A discarded start leaves the ingress as it was.
        if (c.disposition.kind() == Kind::activate) {
            const AudioIngressGeneration ingress(AudioIngressDomain::legacyMicrophone, G, R);
            micIngress->activate(ingress);
            legacyMicIngressGeneration = ingress;
            if (c.disposition.identity() == MicRouteIdentityRelationship::same)
                ++micPipelineCounters.sameIdentity;
            else
                ++micPipelineCounters.differentIdentity;
        } else if (c.disposition.kind() == Kind::discardDifferentIdentity) {
            ++micPipelineCounters.differentIdentity;
        }
        // True for exactly the two discard kinds. Those are also the cases that dereference
        // completion.detached in the switch below, so a new kind that stops the engine there has
        // to be added here too.
        const bool recoveryPending = c.disposition.kind() == Kind::discardDifferentIdentity ||
                                     c.disposition.kind() == Kind::discardLateReturn;
        micPhysicalHALWorkInFlight = false;
        c.commands = coreAudioStartupCoordinator.microphonePhysicalStartCompleted(recoveryPending);
        // True when this attempt's return settles a timeout that was left pending because the
        // system start had not been issued. The flag is cleared in the same block, so the pending
        // timeout is resolved once, either here or in completeMicHALStartFailure.
        c.lateInitialTimeoutResolved = !coreState.isStopping() && micStartupHALTimeoutPending &&
                                       !coreAudioStartupCoordinator.systemStartIssued();
        if (c.lateInitialTimeoutResolved) micStartupHALTimeoutPending = false;
        if (recoveryPending) c.detached = detachMicEngineState(false);
        return c;
    });

    using Kind = MicHALStartCompletionDisposition::Kind;
    switch (completion.disposition.kind()) {
        case Kind::activate:
            log("audio_input_hal_start_return " + requestFields(request) +
                " identity=" + std::string(rawValue(*completion.disposition.identity())));
            scheduleMicAcceptedFrameDeadline(request, recoveryAttempt);
            break;
        case Kind::discardDifferentIdentity:
            // The engine is stopped before recovery is told about the failure, so the discarded
            // device is dealt with before another attempt can be arranged from here.
            stopDetachedMicEngineThroughDriver(*completion.detached);
            log("audio_input_hal_start_identity_discarded " + requestFields(request) +
                " identity=different");
            if (!recoveryAttempt) {
                queue->sync(
                    [&] { beginMicStartupRecovery(MicStartupFailureStage::engineStartFailed); });
            } else {
                // handleMicRecoveryFailure may hand back an engine that it detached. It runs on
                // the recorder queue, but the engine is stopped after the sync has returned, so
                // the stop does not block that queue.
                auto detached = queue->sync([&] {
                    return handleMicRecoveryFailure("restart-different-identity",
                                                    recoveryAttempt->generation);
                });
                if (detached) stopDetachedMicEngineThroughDriver(*detached);
            }
            break;
        case Kind::discardLateReturn:
            stopDetachedMicEngineThroughDriver(*completion.detached);
            log("audio_input_hal_start_late_discarded " + requestFields(request));
            // Without a pending start-up timeout, a late return needs nothing beyond stopping its
            // engine: either the recorder is stopping, or the deadline handler has already marked
            // the microphone unavailable and left it to be rearmed.
            if (completion.lateInitialTimeoutResolved) {
                if (!recoveryAttempt) {
                    queue->sync([&] { scheduleMicRecoveryAfterLateInitialReturn(); });
                } else {
                    auto detached = queue->sync([&] {
                        return handleMicRecoveryFailure("restart-hal-start-timeout",
                                                        recoveryAttempt->generation);
                    });
                    if (detached) stopDetachedMicEngineThroughDriver(*detached);
                }
            }
            break;
        case Kind::failed:
        case Kind::ignored:
            break;
    }

    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    // Posted after the switch, so the recovery state set by the sync calls above is in place
    // before the start-up commands run. The work queue does not wait for them.
    queue->async([weak, commands = std::move(completion.commands)] {
        if (auto self = weak.lock()) {
            self->executeCoreAudioStartupCommands(commands);
            self->resumeDeferredSystemRecoveryAfterMicHAL();
        }
    });
}

// Last gate before the physical start, called on the recorder queue while the work queue holds the
// serializer. Returning false refuses the start.
bool SystemAudioRecorder::enterMicPhysicalStart(const MicHALStartRequest& request) {
    platform::dispatchPreconditionOnQueue(*queue);
    const std::int64_t now = captureDriver.monotonicNowMs();
    if (coreState.isStopping() || coreAudioHALStartSerializer->isInvalidated()) return false;
    const auto rebased = micHALStartCoordinator.physicalStartBegan(request.generation, now);
    // The coordinator no longer grants this generation a start. The deadline is handled at once
    // instead of waiting for its timer, and the coordinator decides whether that counts as a
    // timeout.
    if (!rebased) {
        handleMicHALStartDeadline(request.generation, now);
        return false;
    }
    ++micPipelineCounters.startEntered;
    // Membership in this set means that the physical start was entered and has not been settled.
    // The deadline uses it to tell "hal-start-timeout" from "hal-setup-timeout", and the failure
    // path uses it to decide whether to count a thrown start.
    micPhysicalStartInFlightGenerations.insert(request.generation);
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    const std::int64_t generation = request.generation;
    // Uses the same key as the deadline armed in scheduleMicHALStart, now with the rebased time.
    scheduleLifecycleDeadline(
        LifecycleDeadlineKey::mic(generation), rebased->deadlineMs, [weak, generation] {
            if (auto self = weak.lock())
                self->handleMicHALStartDeadline(generation, self->captureDriver.monotonicNowMs());
        });
    log("audio_input_hal_start_enter " + requestFields(request));
    return true;
}

// Sets up the check for a start that returned normally but delivers no frames. It is split into a
// test and an action because the two must run on different queues.
void SystemAudioRecorder::scheduleMicAcceptedFrameDeadline(
    const MicHALStartRequest& request, const std::optional<MicRecoveryAttempt>& recoveryAttempt) {
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    const std::int64_t generation = request.generation;
    auto shouldRun = [weak, generation, recoveryAttempt] {
        auto self = weak.lock();
        if (!self || self->coreState.isStopping()) return false;
        // For an initial start, a single accepted sample frame is enough to pass. The generation
        // must also still be the active one, so a check left over from an older request does
        // nothing.
        if (!recoveryAttempt) {
            const auto& active = self->micHALStartCoordinator.active();
            return self->coreState.microphoneEvidence().acceptedSampleFrames == 0 && active &&
                   active->generation == generation;
        }
        // In a recovery the total of accepted frames may already be above zero from before the
        // interruption, so it proves nothing. The episode's own waiting state is tested instead,
        // together with its generation.
        const auto& episode = self->coreState.microphoneRecovery();
        return episode.isActive() && episode.generation() == recoveryAttempt->generation &&
               episode.isAwaitingFrames();
    };
    auto work = [weak, recoveryAttempt] {
        auto self = weak.lock();
        if (!self) return;
        if (!recoveryAttempt) {
            self->queue->sync(
                [&] { self->beginMicStartupRecovery(MicStartupFailureStage::warmupFailed); });
            return;
        }
        auto detached = self->queue->sync([&] {
            return self->handleMicRecoveryFailure("restart-no-frames", recoveryAttempt->generation);
        });
        if (detached) self->stopDetachedMicEngineThroughDriver(*detached);
    };
    // The test reads recorder state directly and so belongs on the recorder queue. The action
    // calls queue->sync and may stop an engine, so it has to run on the microphone work queue; on
    // the recorder queue it would deadlock.
    MicRecoveryQueuePolicy::schedule(MicRecoveryEpisode::frameTimeout, *queue, *queue,
                                     *micWorkQueue, std::move(shouldRun), std::move(work));
}

// Common end of an attempt that failed in set-up, was refused or threw. It runs on the work queue:
// first the state is settled in one recorder-queue block, then the engine is stopped, and only
// then is recovery started or told of the failure.
void SystemAudioRecorder::completeMicHALStartFailure(
    const MicHALStartRequest& request, const std::optional<MicRecoveryAttempt>& recoveryAttempt,
    MicStartupFailureStage stage, std::exception_ptr error) {
    struct Failure {
        MicHALStartCompletionDisposition disposition = MicHALStartCompletionDisposition::ignored();
        CoreAudioStartupCommands commands;
        bool lateInitialTimeoutResolved = false;
        DetachedMicEngine detached;
    };
    const std::int64_t G = request.generation;
    Failure failure = queue->sync([&] {
        Failure f;
        // The erase finds nothing if set-up failed, if the start was refused, or if the deadline
        // already removed the generation. startThrew therefore counts only starts that were
        // entered and had not yet been counted as timed out.
        const bool wasInFlight = micPhysicalStartInFlightGenerations.erase(G) > 0;
        f.disposition = micHALStartCoordinator.completed(G, std::nullopt, MicHALStartResult::threw);
        if (wasInFlight) ++micPipelineCounters.startThrew;
        micPhysicalHALWorkInFlight = false;
        // The true reports recovery as pending, whatever the disposition turned out to be.
        f.commands = coreAudioStartupCoordinator.microphonePhysicalStartCompleted(true);
        f.lateInitialTimeoutResolved = !coreState.isStopping() && micStartupHALTimeoutPending &&
                                       !coreAudioStartupCoordinator.systemStartIssued();
        if (f.lateInitialTimeoutResolved) micStartupHALTimeoutPending = false;
        f.detached = detachMicEngineState(false);
        return f;
    });
    stopDetachedMicEngineThroughDriver(failure.detached);

    std::string line = "audio_input_hal_start_throw " + requestFields(request) +
                       " stage=" + std::string(rawValue(stage));
    if (auto platformError = platformErrorOf(error))
        line += NormalizedOSStatusEvidence(*platformError).logSuffix();
    log(line);

    using Kind = MicHALStartCompletionDisposition::Kind;
    // Dereferences recoveryAttempt, so it may be called only in the branches where that is set.
    auto failRecovery = [&](const std::string& code) {
        auto detached = queue->sync(
            [&] { return handleMicRecoveryFailure(code, recoveryAttempt->generation); });
        if (detached) stopDetachedMicEngineThroughDriver(*detached);
    };
    // A late failure matters only if it settles a pending start-up timeout; the timeout is then
    // the reason passed to recovery, not the late error. A failure within its time passes on its
    // own stage. With other dispositions no recovery is started from here.
    if (failure.disposition.kind() == Kind::discardLateReturn &&
        failure.lateInitialTimeoutResolved) {
        if (!recoveryAttempt)
            queue->sync([&] { scheduleMicRecoveryAfterLateInitialReturn(); });
        else
            failRecovery("restart-hal-start-timeout");
    } else if (failure.disposition.kind() == Kind::failed) {
        if (!recoveryAttempt)
            queue->sync([&] { beginMicStartupRecovery(stage); });
        else
            failRecovery("restart-" + std::string(rawValue(stage)));
    }

    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    queue->async([weak, commands = std::move(failure.commands)] {
        if (auto self = weak.lock()) {
            self->executeCoreAudioStartupCommands(commands);
            self->resumeDeferredSystemRecoveryAfterMicHAL();
        }
    });
}

// Handles the timer, and also the direct call from enterMicPhysicalStart. The coordinator judges
// by generation and time whether this is a timeout, so a stale or early firing returns without
// changing recorder state here.
void SystemAudioRecorder::handleMicHALStartDeadline(std::int64_t generation, std::int64_t nowMs) {
    platform::dispatchPreconditionOnQueue(*queue);
    const auto disposition = micHALStartCoordinator.deadlineFired(generation, nowMs);
    if (disposition.kind() != MicHALStartDeadlineDisposition::Kind::timedOut) return;
    const MicHALStartRequest& request = *disposition.request();
    // A physical start that is stuck cannot be recalled from here. Invalidating the engine
    // generation marks its engine as outdated, whenever the call does return.
    micEngineGeneration.invalidate();
    const bool startEntered = micPhysicalStartInFlightGenerations.erase(generation) > 0;
    if (startEntered) {
        ++micPipelineCounters.startTimedOut;
        micLastErrorCode = "hal-start-timeout";
    } else {
        micLastErrorCode = "hal-setup-timeout";
    }
    const bool systemStartIssued = coreAudioStartupCoordinator.systemStartIssued();
    log("audio_input_hal_start_timeout " + requestFields(request) + " startEntered=" +
        boolText(startEntered) + " gateInvalidated=" + boolText(startEntered && systemStartIssued));

    // The system start has already been issued, so start-up no longer depends on the microphone.
    // The serializer is invalidated only if the physical start was entered, as a timeout during
    // set-up has no start stuck inside it.
    if (systemStartIssued) {
        if (startEntered) coreAudioHALStartSerializer->invalidate();
        micPhysicalHALWorkInFlight = false;
        const std::string code = *micLastErrorCode;
        // The writer's microphone input is kept and rearmed (a kept one is not closed by a stale
        // attempt's deadline): the rearm waits for the stuck start to free the serializer and
        // then records the microphone again.
        markMicUnavailable(code, true, true);
        log("audio_input_hal_start_gate_invalidated generation=" + std::to_string(generation) +
            " invalidated=" + boolText(startEntered));
        resumeDeferredSystemRecoveryAfterMicHAL();
        return;
    }

    // The system start is still to come, so the outcome is left open until the late call returns
    // or throws, and that completion consumes this flag. micPhysicalHALWorkInFlight stays set
    // meanwhile, because the call is still out.
    micStartupHALTimeoutPending = true;
    // Only an initial attempt opens an episode here; a later attempt number leaves the recovery
    // episode as it is.
    if (request.attempt == 0) {
        (void)beginMicRecoveryEpisode(MicRecoveryEpisode::initialDelay, false,
                                      captureDriver.monotonicNowMs(),
                                      micPhysicalRouteRecovery.generation());
    }
    // The continuity is a copy, so the change takes effect only once it is put back with
    // replaceContinuity.
    auto continuity = coreState.continuity();
    continuity.beginMicRecovery();
    coreState.replaceContinuity(continuity);
    micRestartPending = true;
    writeStatus();
}

// Turns a captured exception into a platform error by rethrowing it and sorting it by type. The
// first matching handler wins, so the specific types must stay ahead of std::exception. A null
// pointer gives no error at all.
std::optional<platform::PlatformError> platformErrorOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const platform::PlatformError& e) {
        return e;
    } catch (const MicHALInputError& e) {
        // Keeps the exception's own status as the code. The handlers below have no status to pass
        // on and use 0.
        return platform::PlatformError(kOSStatusErrorDomain, e.status, e.what());
    } catch (const CoreAudioError& e) {
        return platform::PlatformError("ZelvarAudio.CoreAudioError", 0, e.message);
    } catch (const CoreAudioHALStartSerializerError& e) {
        return platform::PlatformError("ZelvarAudioSupport.CoreAudioHALStartSerializerError", 0,
                                       e.what());
    } catch (const std::exception& e) {
        return platform::PlatformError("ZelvarAudio.Error", 0, e.what());
    } catch (...) {
        // Reached by a thrown value that is not a std::exception, so nothing escapes to the
        // caller, which is in the middle of cleaning up a failed start.
        return platform::PlatformError("ZelvarAudio.Error", 0, "unknown");
    }
}

}  // namespace zelvar::audio
