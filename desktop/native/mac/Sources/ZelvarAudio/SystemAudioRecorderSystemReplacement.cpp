// The hardware work of one replacement tap: built and prepared on the system work queue,
// registered as the ingress's candidate beside the running tap, and started inside the HAL start
// serializer with an admission check and a physical-start gate on the state queue. Every step
// first checks that the recording is open, the generation not tombstoned and still the policy's
// candidate; work that fails the check abandons its tap.
#include "ZelvarAudio/SystemAudioRecorder.h"
#include "zelvar/platform/os_version.h"

namespace zelvar::audio {

namespace {

// Counted from the moment the physical start is admitted, not from when the work was queued: a
// start admitted at 5000 ms gets its deadline at 6200 ms.
constexpr std::int64_t kReplacementStartBudgetMs = 1200;

}  // namespace

// Builds the tap away from the state queue, then hands that queue either a failure or the prepared
// tap. Whichever way the attempt ends, its path through these methods calls finishSystemHALWork
// for the generation once, so an added exit must do the same.
void SystemAudioRecorder::runSystemTapReplacementJob(const SystemAudioReplacementRequest& request) {
    auto self = shared_from_this();
    std::shared_ptr<CaptureSystemTap> tap;
    bool prepared = false;
    // Below 14.4.0 nothing is constructed, so 14.3.9 takes the same prepareFailed path as a tap
    // that threw.
    if (platform::operatingSystemVersionProvider().operatingSystemVersion() >=
        platform::OperatingSystemVersion{14, 4, 0}) {
        try {
            tap = captureDriver.constructSystemTap();
            // A null handle leaves prepared false and is treated like an exception.
            if (tap) {
                captureDriver.prepareSystemTap(*tap);
                prepared = true;
            }
        } catch (...) {
            prepared = false;
        }
    }
    if (!prepared) {
        // Drops this job's reference before the failure is posted, so the state queue doesn't
        // handle the failure while the job still holds a half-prepared tap.
        tap.reset();
        queue->async([self, generation = request.generation] {
            self->failSystemTapReplacement(generation,
                                           SystemAudioReplacementFailure::prepareFailed);
            self->finishSystemHALWork(generation);
        });
        return;
    }
    // The request came in by reference and is copied into the closure, which runs after this call
    // has returned.
    queue->async([self, tap, request] { self->acceptPreparedSystemTap(tap, request); });
}

void SystemAudioRecorder::acceptPreparedSystemTap(std::shared_ptr<CaptureSystemTap> tap,
                                                  const SystemAudioReplacementRequest& request) {
    platform::dispatchPreconditionOnQueue(*queue);
    const SystemAudioTapGeneration generation = request.generation;
    // Preparation took time, so the state is checked again. This exit stops the tap without
    // reporting a failure, because a closed, cancelled or superseded attempt says nothing about
    // the current candidate.
    if (!isRecordingOpen() || systemCancellationTombstones.contains(generation) ||
        !isSystemRecoveryCandidate(generation)) {
        scheduleSystemTapStop(tap, generation);
        finishSystemHALWork(generation);
        return;
    }
    std::optional<SystemTapFrameAdapter> adapter;
    std::shared_ptr<SystemAudioCallbackBufferPool> pool;
    // A missing description, an unusable format and a failed pool all leave pool null, so one test
    // covers the three. A non-null pool also proves that adapter holds a value, which the later
    // dereference relies on.
    if (const auto description = tap->tapStreamDescription())
        adapter = makeSystemTapFrameAdapter(*description);
    if (adapter)
        pool = SystemAudioCallbackBufferPool::make(adapter->inputFormat, kSystemIngressCapacity,
                                                   kSystemCallbackFrameCapacity);
    if (!pool) {
        scheduleSystemTapStop(tap, generation);
        failSystemTapReplacement(generation, SystemAudioReplacementFailure::incompatibleFormat);
        finishSystemHALWork(generation);
        return;
    }
    systemTaps[generation] = tap;
    systemTapFrameAdapters.insert_or_assign(generation, std::move(*adapter));
    systemCallbackBufferPools[generation] = pool;
    // Joins the tap's number to the route sequence of this moment: tap 3 on route sequence 2 gives
    // (systemTap, 3, 2). The callback and the registry get this same value.
    const AudioIngressGeneration ingressGeneration(AudioIngressDomain::systemTap,
                                                   generation.rawValue, systemRouteSequence);
    if (!systemIngress->activateCandidate(ingressGeneration)) {
        scheduleSystemTapStop(tap, generation);
        failSystemTapReplacement(generation, SystemAudioReplacementFailure::prepareFailed);
        finishSystemHALWork(generation);
        return;
    }
    systemIngressGenerations.insert_or_assign(generation, ingressGeneration);
    auto self = shared_from_this();
    // The start may block, so it goes back to the work queue. The ingress generation and pool
    // travel with it, and the job need not read the state queue's maps.
    systemWorkQueue->async([self, tap, generation, ingressGeneration, pool] {
        self->runSystemTapReplacementStart(tap, generation,
                                           SystemTapRegistration{ingressGeneration, pool});
    });
}

// System work queue.
void SystemAudioRecorder::runSystemTapReplacementStart(std::shared_ptr<CaptureSystemTap> tap,
                                                       SystemAudioTapGeneration generation,
                                                       SystemTapRegistration registration) {
    auto self = shared_from_this();
    // The buffer callback gets only a weak reference. The recorder's registry owns the tap, so a
    // strong one could form a cycle through the tap and keep the recorder alive.
    std::weak_ptr<SystemAudioRecorder> weak = self;
    bool returned = false;
    try {
        coreAudioHALStartSerializer->perform([&] {
            // Asked inside the serializer because the recording can change while this job waits
            // its turn. The synchronous call also means the state queue must not wait for this
            // job, or the two would deadlock.
            if (!queue->sync(
                    [self, generation] { return self->admitReplacementSystemStart(generation); }))
                throw CoreAudioError("replacement system start was superseded");
            captureDriver.startSystemTap(
                *tap, systemCallbackQueue,
                [self, generation] {
                    // Second check, made when the driver calls back during the start, since the
                    // first answer may be out of date by then.
                    return self->queue->sync([self, generation] {
                        return self->admitReplacementPhysicalStart(generation);
                    });
                },
                [weak, generation, ingress = registration.ingressGeneration,
                 pool = registration.pool](const platform::audio::AudioBufferList* list,
                                           platform::audio::AudioTimeStamp timestamp) {
                    if (auto recorder = weak.lock())
                        recorder->admitSystemTapBuffer(list, timestamp, generation, ingress, pool);
                },
                [](CaptureDriverStartEvent) {});
        });
        returned = true;
    } catch (...) {
        returned = false;
    }
    if (returned) {
        // The tap goes along because the handler compares it with the registered one before
        // deciding whether to keep it.
        queue->async(
            [self, tap, generation] { self->replacementSystemStartReturned(tap, generation); });
    } else {
        queue->async([self, generation] { self->replacementSystemStartThrew(generation); });
    }
}

// First of two gates. The mark it leaves is required by the second gate, tells the completion
// handlers that the start was admitted, and holds back deferred microphone recovery until it is
// erased.
bool SystemAudioRecorder::admitReplacementSystemStart(SystemAudioTapGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!isRecordingOpen() || coreAudioHALStartSerializer->isInvalidated() ||
        systemCancellationTombstones.contains(generation) || !isSystemRecoveryCandidate(generation))
        return false;
    systemStartOperationInFlightGenerations.insert(generation);
    return true;
}

bool SystemAudioRecorder::admitReplacementPhysicalStart(SystemAudioTapGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!isRecordingOpen() || coreAudioHALStartSerializer->isInvalidated() ||
        systemCancellationTombstones.contains(generation) ||
        !systemStartOperationInFlightGenerations.contains(generation) ||
        !isSystemRecoveryCandidate(generation))
        return false;
    const auto now = captureDriver.monotonicNowMs();
    // This step can itself change the candidate, hence the repeated check below. A refusal there
    // leaves no physical mark, counter or deadline behind.
    stepSystemRecovery([&](auto& policy) { return policy.replacementStarted(generation, now); });
    if (!isSystemRecoveryCandidate(generation)) return false;
    ++systemPipelineCounters.startEntered;
    systemPhysicalStartInFlightGenerations.insert(generation);
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    // The mark is set before the deadline is scheduled, because the deadline handler does nothing
    // without it.
    scheduleLifecycleDeadline(
        LifecycleDeadlineKey::replacementSystemStart(generation), now + kReplacementStartBudgetMs,
        [weak, generation] {
            if (auto self = weak.lock())
                self->handleReplacementSystemPhysicalStartDeadline(generation);
        });
    return true;
}

// Tells three cases apart by the marks. Admitted means a real failure, counted as thrown only if
// the physical start was entered. Not admitted with an invalidated gate reports the gate.
// Otherwise the attempt was merely superseded and only its work is closed.
void SystemAudioRecorder::replacementSystemStartThrew(SystemAudioTapGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    const bool admitted = systemStartOperationInFlightGenerations.erase(generation) > 0;
    const bool entered = systemPhysicalStartInFlightGenerations.erase(generation) > 0;
    if (!systemSourceAppendFence.isFenced()) {
        if (admitted) {
            if (entered) ++systemPipelineCounters.startThrew;
            failSystemTapReplacement(generation, SystemAudioReplacementFailure::startFailed);
        } else if (coreAudioHALStartSerializer->isInvalidated()) {
            stepSystemRecovery([](auto& policy) { return policy.physicalStartGateInvalidated(); });
        }
    }
    finishSystemHALWork(generation);
}

void SystemAudioRecorder::replacementSystemStartReturned(
    const std::shared_ptr<CaptureSystemTap>& tap, SystemAudioTapGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    // Both marks are erased before the fence is looked at, so a fenced recording doesn't keep
    // them.
    const bool admitted = systemStartOperationInFlightGenerations.erase(generation) > 0;
    const bool entered = systemPhysicalStartInFlightGenerations.erase(generation) > 0;
    if (!systemSourceAppendFence.isFenced()) {
        const auto registered = systemTaps.find(generation);
        // Proof needs the writer's mark, the active generation and the very same tap object, so a
        // different tap registered under this number doesn't count.
        const bool proven = systemWriterProvenGenerations.contains(generation) &&
                            coreState.systemRecovery().generationFence().active() == generation &&
                            registered != systemTaps.end() && registered->second == tap;
        const bool invalidated = coreAudioHALStartSerializer->isInvalidated();
        const bool late = !admitted || !entered;
        // A proven tap is kept in either case; an unproven one survives only a timely return
        // through a valid gate. If the deadline erased the marks at 1200 ms and the start returns
        // at 1900 ms, it is late and is stopped unless proven.
        const bool discard = late ? !proven : (invalidated && !proven);
        if (discard) {
            log("system_audio_recovery_start_late_discarded generation=" +
                std::to_string(generation.rawValue));
            scheduleSystemTapStop(tap, generation);
        } else {
            ++systemPipelineCounters.startReturned;
            ++systemPipelineCounters.sameIdentity;
            const auto now = captureDriver.monotonicNowMs();
            systemStartReturnedAtMs = now;
            if (proven && invalidated)
                log("system_audio_recovery_start_late_return_preserved generation=" +
                    std::to_string(generation.rawValue));
            stepSystemRecovery(
                [&](auto& policy) { return policy.replacementStartReturned(generation, now); });
        }
    }
    finishSystemHALWork(generation);
}

void SystemAudioRecorder::handleReplacementSystemPhysicalStartDeadline(
    SystemAudioTapGeneration generation) {
    const bool fenced = systemSourceAppendFence.isFenced();
    // A missing mark means that the start has already returned or thrown, so an expired deadline
    // changes nothing.
    if (!isRecordingOpen() || !systemPhysicalStartInFlightGenerations.contains(generation)) return;
    // Erasing both marks is what makes a later return count as late and a later throw count as not
    // admitted.
    systemPhysicalStartInFlightGenerations.erase(generation);
    systemStartOperationInFlightGenerations.erase(generation);
    // From here on both the initial and the replacement gates refuse to start, since each asks the
    // serializer whether it is invalidated.
    coreAudioHALStartSerializer->invalidate();
    ++systemPipelineCounters.startTimedOut;
    if (fenced) {
        resolveDeferredMicRecoveryAfterSystemHALTimeout(std::nullopt);
        log("system_audio_fenced_replacement_start_timeout gateInvalidated=true generation=" +
            std::to_string(generation.rawValue));
        writeStatus();
        return;
    }
    systemLastErrorCode = "physical-start-timeout";
    log("system_audio_recovery_start_timeout startEntered=true gateInvalidated=true generation=" +
        std::to_string(generation.rawValue));
    // The writer may have proof of this generation although the start call hasn't returned. The
    // policy is then not told of a failure, and the late return can still keep the tap.
    if (systemWriterProvenGenerations.contains(generation)) {
        writeStatus();
    } else {
        stepSystemRecovery([](auto& policy) { return policy.physicalStartGateInvalidated(); });
    }
    resumeDeferredMicRecoveryAfterSystemHAL();
}

}  // namespace zelvar::audio
