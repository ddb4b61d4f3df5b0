// System-audio route recovery around the policy: the commands it answers carried out, its five
// deadlines, the begin of an attempt, the ledger that runs at most two replacement jobs with one
// pending request, the tombstones of superseded work, the end of a job and the failures and
// time-outs of an attempt. The running tap keeps writing throughout.
#include <limits>

#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

using Command = SystemAudioRouteRecoveryCommand;

// Works on a copy of the policy and stores it back before any command runs. The order matters
// because commands read the stored policy and can step it again, as beginSystemTapReplacement does
// when the start gate is invalidated; storing afterwards would overwrite that nested change.
void SystemAudioRecorder::stepSystemRecovery(
    const std::function<SystemAudioRouteRecoveryCommands(SystemAudioRouteRecoveryPolicy&)>& step) {
    auto recovery = coreState.systemRecovery();
    const auto commands = step(recovery);
    coreState.replaceSystemRecovery(std::move(recovery));
    executeSystemRecoveryCommands(commands);
}

bool SystemAudioRecorder::isSystemRecoveryCandidate(SystemAudioTapGeneration generation) const {
    return coreState.systemRecovery().generationFence().candidate() == generation;
}

// Treats an overlong silence between heartbeats as a sleep and fences the recovery for the resume.
// The gap must be exceeded, not just reached: with 5000 ms and a last beat at 10000, 15000 answers
// false and 15001 true. A gap of zero or less turns the check off, and a missing or negative beat
// or a clock behind it also answers false.
bool SystemAudioRecorder::noteResumeIfHeartbeatStalled(std::int64_t now) {
    const std::int64_t gapMs = coreState.systemRecovery().configuration().watchdogGapMs();
    if (gapMs <= 0 || !lastHeartbeatMonotonicAtMs || *lastHeartbeatMonotonicAtMs < 0 ||
        now < *lastHeartbeatMonotonicAtMs || now - *lastHeartbeatMonotonicAtMs <= gapMs)
        return false;
    // The heartbeat is moved to now before fencing, so a further check at about the same time sees
    // no gap and does not fence the same wake again.
    lastWakeMonotonicAtMs = now;
    lastHeartbeatMonotonicAtMs = now;
    fenceSystemRecoveryForResume(now);
    return true;
}

// Time since the first attempt of the current recovery, floored at zero. It is 0 when no start
// time is set, so log lines must read it before the start time is cleared.
std::int64_t SystemAudioRecorder::systemRecoveryLatencyMs() const {
    if (!systemRecoveryStartedAtMs) return 0;
    return std::max<std::int64_t>(0, captureDriver.monotonicNowMs() - *systemRecoveryStartedAtMs);
}

void SystemAudioRecorder::advancePairedSourceSyncRouteGeneration() {
    platform::dispatchPreconditionOnQueue(*queue);
    // At the largest number the evidence is stopped for good instead of counting on: a signed
    // increment would overflow, and a reused number could mix evidence of two routes.
    if (pairedSourceSyncRouteGeneration == std::numeric_limits<std::int64_t>::max()) {
        pairedSourceSyncEvidence->stop();
        return;
    }
    ++pairedSourceSyncRouteGeneration;
    pairedSourceSyncEvidence->reset(pairedSourceSyncRouteGeneration);
}

// Common wrapper for the recovery timers. The closure holds the recorder weakly, so a pending
// deadline does not keep it alive. A timer may fire late after a sleep, so the heartbeat check
// comes first and the policy is fenced before work reaches it; work runs whatever the check
// answers.
void SystemAudioRecorder::scheduleSystemRecovery(const SystemRecoveryDeadlineKey& key,
                                                 std::int64_t atMs, std::function<void()> work) {
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    scheduleLifecycleDeadline(
        LifecycleDeadlineKey::systemRecovery(key), atMs, [weak, work = std::move(work)] {
            auto self = weak.lock();
            if (!self) return;
            self->noteResumeIfHeartbeatStalled(self->captureDriver.monotonicNowMs());
            work();
        });
}

void SystemAudioRecorder::cancelSystemRecoveryDeadlines() {
    platform::dispatchPreconditionOnQueue(*queue);
    // Keys are collected first and cancelled in a second loop, because erasing an entry during the
    // iteration would invalidate the iterator.
    std::vector<LifecycleDeadlineKey> keys;
    for (const auto& [key, cancellation] : lifecycleDeadlines)
        if (key.kind == LifecycleDeadlineKey::Kind::systemRecovery) keys.push_back(key);
    for (const auto& key : keys) cancelLifecycleDeadline(key);
}

// Cancels the deadlines tied to system capture. The preserving set shields only start deadlines,
// whose payload is the tap generation: with {7}, the start deadline of 7 stays and that of 8 goes.
// Prepare and recovery deadlines go regardless, and other kinds are left alone.
void SystemAudioRecorder::cancelSystemCaptureDeadlines(
    const std::set<SystemAudioTapGeneration>& preserving) {
    platform::dispatchPreconditionOnQueue(*queue);
    using Kind = LifecycleDeadlineKey::Kind;
    std::vector<LifecycleDeadlineKey> keys;
    for (const auto& [key, cancellation] : lifecycleDeadlines) {
        switch (key.kind) {
            case Kind::initialSystemPrepare:
            case Kind::systemRecovery:
                keys.push_back(key);
                break;
            case Kind::initialSystemStart:
            case Kind::replacementSystemStart:
                if (!preserving.contains(SystemAudioTapGeneration{key.payload}))
                    keys.push_back(key);
                break;
            default:
                break;
        }
    }
    for (const auto& key : keys) cancelLifecycleDeadline(key);
}

// Carries out the policy's answer in the order given. A command can re-enter this method through a
// nested step, so the policy must already be stored when it is called. Timer closures copy the
// token or generation, since the command list may be gone when they fire.
void SystemAudioRecorder::executeSystemRecoveryCommands(
    const SystemAudioRouteRecoveryCommands& commands) {
    platform::dispatchPreconditionOnQueue(*queue);
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    for (const auto& command : commands) {
        switch (command.kind()) {
            case Command::Kind::scheduleSettle: {
                const std::int64_t token = command.token();
                scheduleSystemRecovery(
                    SystemRecoveryDeadlineKey::settle(token), command.deadlineMs(), [weak, token] {
                        auto self = weak.lock();
                        if (!self) return;
                        // The time is read when the timer fires, not when it was scheduled, so the
                        // policy judges a late timer by the real moment. The token tells it which
                        // settle request this timer belongs to.
                        const auto now = self->captureDriver.monotonicNowMs();
                        self->stepSystemRecovery(
                            [&](auto& policy) { return policy.settleTimerFired(token, now); });
                    });
                break;
            }
            case Command::Kind::scheduleRetry: {
                const std::int64_t token = command.token();
                scheduleSystemRecovery(
                    SystemRecoveryDeadlineKey::retry(token), command.deadlineMs(), [weak, token] {
                        auto self = weak.lock();
                        if (!self) return;
                        const auto now = self->captureDriver.monotonicNowMs();
                        self->stepSystemRecovery(
                            [&](auto& policy) { return policy.retryTimerFired(token, now); });
                    });
                break;
            }
            case Command::Kind::scheduleProbationDeadline: {
                // Probation is keyed by generation rather than by token, so the deadline stays
                // tied to the one tap it watches.
                const auto generation = command.generation();
                scheduleSystemRecovery(SystemRecoveryDeadlineKey::probation(generation),
                                       command.deadlineMs(), [weak, generation] {
                                           auto self = weak.lock();
                                           if (!self) return;
                                           const auto now = self->captureDriver.monotonicNowMs();
                                           self->stepSystemRecovery([&](auto& policy) {
                                               return policy.probationDeadlineFired(generation,
                                                                                    now);
                                           });
                                       });
                break;
            }
            case Command::Kind::scheduleReplacementTimeout: {
                const auto generation = command.generation();
                scheduleSystemRecovery(
                    SystemRecoveryDeadlineKey::replacement(generation), command.deadlineMs(),
                    [weak, generation] {
                        // Goes through handleSystemRecoveryTimeout rather than straight to the
                        // policy, because a replacement that never got past the start serializer
                        // needs a different answer from one that was merely slow.
                        if (auto self = weak.lock())
                            self->handleSystemRecoveryTimeout(
                                generation, SystemAudioReplacementFailure::replacementTimedOut);
                    });
                break;
            }
            case Command::Kind::scheduleFirstFrameTimeout: {
                const auto generation = command.generation();
                scheduleSystemRecovery(
                    SystemRecoveryDeadlineKey::firstFrame(generation), command.deadlineMs(),
                    [weak, generation] {
                        if (auto self = weak.lock())
                            self->handleSystemRecoveryTimeout(
                                generation, SystemAudioReplacementFailure::firstFrameTimedOut);
                    });
                break;
            }
            case Command::Kind::beginReplacement:
                beginSystemTapReplacement(command.request());
                break;
            case Command::Kind::discardReplacement:
                // The writer slot is freed and the tombstone set before the tap is retired. The
                // mark outlives this command: if the generation is still waiting in the ledger,
                // finishSystemHALWork finds it and releases the request without launching it;
                // otherwise the end of its own job erases it.
                systemWriterSlotArbiter.clearCandidate(command.generation());
                systemCancellationTombstones.insert(command.generation());
                retireSystemTap(command.generation());
                break;
            case Command::Kind::retireGeneration:
                retireSystemTap(command.generation());
                break;
            // Both commands make the new generation the one in use and share the switch of ingress
            // and route identity. Promotion means it has been proven, so the cadence requirement
            // is dropped and the system is marked healthy. Arming switches without that proof, so
            // the requirement is added and continuity stays unproven.
            case Command::Kind::promoteReplacement:
            case Command::Kind::armReplacementUnproven: {
                const auto generation = command.generation();
                const bool promote = command.kind() == Command::Kind::promoteReplacement;
                if (promote) systemWriterSlotArbiter.clearCandidate(generation);
                systemStartupBoundedWithoutAttempt = false;
                if (auto ingress = systemIngressGenerations.find(generation);
                    ingress != systemIngressGenerations.end())
                    (void)systemIngress->promoteCandidate(ingress->second);
                if (promote) systemCadenceProofRequiredGenerations.erase(generation);
                // The route identity is taken from the output the new tap is really bound to. If
                // the tap is gone or null, the former identity stays.
                if (auto tap = systemTaps.find(generation); tap != systemTaps.end() && tap->second)
                    systemRouteIdentity =
                        SystemAudioRouteIdentityState(tap->second->boundOutputUID());
                if (promote) advancePairedSourceSyncRouteGeneration();
                // The predecessor goes only after the new generation's ingress has been promoted,
                // so the handover comes before the teardown.
                if (auto retire = command.retireGenerationAfter()) retireSystemTap(*retire);
                systemCadenceRejectedGeneration.reset();
                auto continuity = coreState.continuity();
                if (promote) {
                    continuity.markSystemHealthy();
                } else {
                    systemCadenceProofRequiredGenerations.insert(generation);
                    continuity.armSystemUnproven();
                }
                coreState.replaceContinuity(continuity);
                if (promote) {
                    systemLastErrorCode.reset();
                    log("system_audio_recovery_succeeded generation=" +
                        std::to_string(generation.rawValue) +
                        " attempt=" + std::to_string(systemRecoveryLastAttempt) +
                        " latencyMs=" + std::to_string(systemRecoveryLatencyMs()) +
                        " routeSequence=" + std::to_string(systemRouteSequence));
                    exhaustedSourceRetries = 0;
                } else {
                    log("system_audio_recovery_armed_unproven generation=" +
                        std::to_string(generation.rawValue) +
                        " attempt=" + std::to_string(systemRecoveryLastAttempt) +
                        " routeSequence=" + std::to_string(systemRouteSequence));
                }
                // Cleared only after the log line above, whose latency would otherwise read 0. The
                // next first attempt sets the start time anew.
                systemRecoveryStartedAtMs.reset();
                systemRecoveryTrigger.reset();
                writeStatus();
                break;
            }
            // Ends a recovery without a switch because the active writer kept advancing. No tap,
            // slot or ingress is touched here; only the health, error and recovery marks are put
            // back.
            case Command::Kind::retainAdvancingActive: {
                systemCadenceRejectedGeneration.reset();
                auto continuity = coreState.continuity();
                continuity.markSystemHealthy();
                coreState.replaceContinuity(continuity);
                systemLastErrorCode.reset();
                log("system_audio_recovery_active_retained trigger=" +
                    std::string(rawValue(command.trigger())) +
                    " generation=" + std::to_string(command.generation().rawValue) +
                    " reason=active-writer-advanced latencyMs=" +
                    std::to_string(systemRecoveryLatencyMs()) +
                    " routeSequence=" + std::to_string(systemRouteSequence));
                systemRecoveryStartedAtMs.reset();
                systemRecoveryTrigger.reset();
                writeStatus();
                break;
            }
            case Command::Kind::cancelRecoveryTimers:
                cancelSystemRecoveryDeadlines();
                break;
            case Command::Kind::markSystemUnavailable: {
                const std::string attempts =
                    std::to_string(coreState.systemRecovery().attemptCount());
                // Separates a system source that was started at some time from one that never got
                // that far. The first is marked unavailable and the liveness of all sources is
                // judged again. The second leaves continuity alone, records that startup was
                // blocked before an attempt, and lets the initial prepare be resolved if the mic
                // is proven.
                if (systemPipelineCounters.startEntered != 0) {
                    auto continuity = coreState.continuity();
                    continuity.markSystemUnavailable();
                    coreState.replaceContinuity(continuity);
                    systemLastErrorCode = "recovery-exhausted";
                    log("system_audio_failed_continue_mic reason=recovery-exhausted attempts=" +
                        attempts + " routeSequence=" + std::to_string(systemRouteSequence));
                    evaluateAggregateSourceLiveness();
                } else {
                    systemStartupBoundedWithoutAttempt = true;
                    systemLastErrorCode =
                        std::string(CoreAudioStartupCoordinator::blockedBeforeSystemAttemptReason);
                    log("system_audio_failed_before_start attempts=" + attempts +
                        " routeSequence=" + std::to_string(systemRouteSequence));
                    resolveBoundedInitialSystemPrepareIfMicProven();
                }
                writeStatus();
                break;
            }
        }
    }
    // Runs after every batch, even an empty one, so mic recovery that was held back for system
    // work gets another chance whenever the policy has been stepped.
    resumeDeferredMicRecoveryAfterSystemHAL();
}

// Opens one attempt: checks that recording is open and the start gate usable, notes the attempt,
// and hands the request to the ledger, which decides whether it starts now or waits.
void SystemAudioRecorder::beginSystemTapReplacement(const SystemAudioReplacementRequest& request) {
    if (!isRecordingOpen()) return;
    if (coreAudioHALStartSerializer->isInvalidated()) {
        log("system_audio_recovery_rejected reason=physical-start-gate-invalidated");
        // The refusal comes before any attempt field or continuity is changed, so a rejected
        // request does not look like a started one. The policy is told at once, since no job will
        // exist to report a failure later.
        systemRecoveryRefusedByHALGate = true;
        stepSystemRecovery([](auto& policy) { return policy.physicalStartGateInvalidated(); });
        return;
    }
    systemStartupBoundedWithoutAttempt = false;
    // Set on the first attempt only, so the latency covers the whole recovery: a first attempt at
    // 1000 ms and a third one promoted at 4500 ms log 3500.
    if (request.attempt == 1) systemRecoveryStartedAtMs = captureDriver.monotonicNowMs();
    systemRecoveryTrigger = request.trigger;
    systemRecoveryLastAttempt = request.attempt;
    auto continuity = coreState.continuity();
    continuity.beginSystemRecovery();
    coreState.replaceContinuity(continuity);
    log("system_audio_recovery_started trigger=" + std::string(rawValue(request.trigger)) +
        " generation=" + std::to_string(request.generation.rawValue) + " attempt=" +
        std::to_string(request.attempt) + " routeSequence=" + std::to_string(systemRouteSequence));
    writeStatus();
    // A request that cannot start stays with the ledger as the pending one. If generation 6 takes
    // the waiting place of 5, then 5 gets a tombstone, so that late work for it can be recognised
    // as superseded.
    const auto submission = systemHALWorkLedger.submit(request);
    if (submission.kind() == SystemAudioHALWorkSubmission::Kind::start) {
        launchSystemTapReplacement(*submission.started());
    } else if (submission.replaced()) {
        systemCancellationTombstones.insert(submission.replaced()->generation);
    }
}

void SystemAudioRecorder::launchSystemTapReplacement(const SystemAudioReplacementRequest& request) {
    // The set admits each generation once while its job is outstanding. A second launch would
    // enter the lifecycle group twice, but finishSystemHALWork leaves it once, and waiters on the
    // group would never be released.
    if (!systemHALGroupGenerations.insert(request.generation).second) return;
    ++systemPipelineCounters.setupEntered;
    ++systemPipelineCounters.recoveryAttempts;
    systemPipelineCounters.routeGeneration = request.generation.rawValue;
    systemLifecycleGroup.enter();
    // A strong reference, unlike in the timers: the job must be able to run to its end and balance
    // the group, so it keeps the recorder alive until then.
    auto self = shared_from_this();
    systemWorkQueue->async([self, request] { self->runSystemTapReplacementJob(request); });
}

// Closes the books of a finished job on the recorder queue, then considers the pending request.
// The group is left only if the generation was still registered, so a repeated call cannot
// unbalance it. Mic recovery gets its chance before another system job is launched.
void SystemAudioRecorder::finishSystemHALWork(SystemAudioTapGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (systemHALGroupGenerations.erase(generation) > 0) systemLifecycleGroup.leave();
    systemCancellationTombstones.erase(generation);
    resumeDeferredMicRecoveryAfterSystemHAL();
    if (auto next = systemHALWorkLedger.complete(generation)) {
        // The request may have gone stale while waiting: recording may have closed, it may have
        // been superseded, or the policy may have chosen another candidate. It is then given back
        // to the ledger as never started, because no job will run to complete it, and its
        // tombstone is dropped for the same reason.
        if (!isRecordingOpen() || systemCancellationTombstones.contains(next->generation) ||
            !isSystemRecoveryCandidate(next->generation)) {
            systemHALWorkLedger.releaseUnstarted(next->generation);
            systemCancellationTombstones.erase(next->generation);
        } else {
            launchSystemTapReplacement(*next);
        }
    }
}

void SystemAudioRecorder::failSystemTapReplacement(SystemAudioTapGeneration generation,
                                                   SystemAudioReplacementFailure failure) {
    // A failure can arrive after the policy has given up on the generation or recording has
    // closed. It is dropped, so an old job cannot fail the attempt that replaced it.
    if (!isRecordingOpen() || !isSystemRecoveryCandidate(generation)) return;
    log("system_audio_recovery_attempt_failed reason=" + std::string(rawValue(failure)) +
        " generation=" + std::to_string(generation.rawValue) +
        " attempt=" + std::to_string(coreState.systemRecovery().attemptCount()) +
        " routeSequence=" + std::to_string(systemRouteSequence));
    const auto now = captureDriver.monotonicNowMs();
    stepSystemRecovery(
        [&](auto& policy) { return policy.replacementFailed(generation, failure, now); });
}

void SystemAudioRecorder::handleSystemRecoveryTimeout(SystemAudioTapGeneration generation,
                                                      SystemAudioReplacementFailure failure) {
    // Picks out a replacement whose start was requested but never reached the physical start. A
    // first-frame timeout, or a start that is already physically running, takes the ordinary path
    // below.
    if (failure == SystemAudioReplacementFailure::replacementTimedOut &&
        systemStartOperationInFlightGenerations.contains(generation) &&
        !systemPhysicalStartInFlightGenerations.contains(generation)) {
        // The start is stuck behind or inside the HAL start serializer.
        systemStartOperationInFlightGenerations.erase(generation);
        // From here on beginSystemTapReplacement refuses new attempts at its gate check, so no
        // further start queues up behind the blocked one. The policy hears of the invalidated gate
        // instead of a plain timeout.
        coreAudioHALStartSerializer->invalidate();
        systemLastErrorCode = "start-admission-timeout";
        log("system_audio_recovery_admission_timeout startEntered=false gateInvalidated=true "
            "generation=" +
            std::to_string(generation.rawValue));
        systemRecoveryRefusedByHALGate = true;
        stepSystemRecovery([](auto& policy) { return policy.physicalStartGateInvalidated(); });
        resumeDeferredMicRecoveryAfterSystemHAL();
        return;
    }
    const auto now = captureDriver.monotonicNowMs();
    // Does the work of stepSystemRecovery by hand, because the commands have to be inspected
    // between storing the policy and carrying them out.
    auto recovery = coreState.systemRecovery();
    const auto commands = failure == SystemAudioReplacementFailure::replacementTimedOut
                              ? recovery.replacementTimeoutFired(generation, now)
                              : recovery.firstFrameTimeoutFired(generation, now);
    coreState.replaceSystemRecovery(std::move(recovery));
    // The failure is logged only if the policy really discards this generation, so a timer that no
    // longer matters leaves no line. It must happen before the commands run, as one of them may
    // begin the next attempt and change systemRecoveryLastAttempt.
    for (const auto& command : commands) {
        if (command.kind() == Command::Kind::discardReplacement &&
            command.generation() == generation) {
            log("system_audio_recovery_attempt_failed reason=" + std::string(rawValue(failure)) +
                " generation=" + std::to_string(generation.rawValue) +
                " attempt=" + std::to_string(systemRecoveryLastAttempt) +
                " routeSequence=" + std::to_string(systemRouteSequence));
            break;
        }
    }
    executeSystemRecoveryCommands(commands);
}

}  // namespace zelvar::audio
