// Sleep and wake as the host announces them: SIGUSR2 raises the suspend fence before the computer
// sleeps, SIGUSR1 points at the wake request files beside the status file (the heartbeat also
// reads them every 2000 ms), and the lid monitor reports the clamshell state. A wake re-anchors
// the shared timeline and rearms both sources; while the suspend fence or the lid hold is in
// force, route changes and source recovery wait.
#include <algorithm>
#include <string>

#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// Gives the file name without its directory, so the log line does not carry the full path.
std::string refusalLine(const std::filesystem::path& path, WakeRequestFileRefusal refusal) {
    return "audio_wake_request_file_refused file=" + path.filename().string() +
           " reason=" + std::string(rawValue(refusal));
}

}  // namespace

// Files are read and decoded before entering the queue, which keeps disk access off it. The block
// is then run synchronously, so this must not be called from that queue, where it would wait for
// itself.
void SystemAudioRecorder::markWakeBoundaryFromRequestJournal() {
    // Read here, on the caller's thread; every refusal is reported.
    auto read = [this](const std::filesystem::path& path) -> std::optional<std::string> {
        WakeRequestFileRead file = readWakeRequestFile(path);
        if (file.refusal) log(refusalLine(path, *file.refusal));
        return std::move(file.bytes);
    };
    std::optional<WakeBoundaryRequest> wake;
    if (auto bytes = read(wakeRequestJournalPath(statusPath)))
        wake = decodeWakeBoundaryRequest(*bytes);
    std::optional<FullWakeRequest> fullWake;
    if (auto bytes = read(fullWakeRequestJournalPath(statusPath)))
        fullWake = decodeFullWakeRequest(*bytes);
    // One usable request is enough to go on; the line is logged when neither file gave one.
    if (!wake && !fullWake) {
        log("wake boundary request missing or malformed");
        return;
    }
    queue->sync([&] {
        // The wake boundary goes first because it lifts the suspend fence, which would otherwise
        // defer the rearm of the full wake. Each result is kept in its own variable so that
        // applying the first does not skip the second, and the status is written once for both.
        const bool applied = wake && applyWakeBoundaryRequest(*wake);
        const bool fullWakeApplied = fullWake && applyFullWakeRequest(*fullWake);
        if (applied || fullWakeApplied) writeStatus();
    });
}

// Quieter than the signal path: a request that is missing or cannot be decoded is passed over
// without a line, and no status is written here. The sequence checks in the apply methods make it
// harmless to read the same file again and again.
void SystemAudioRecorder::applyWakeRequestJournalsFromHeartbeat() {
    platform::dispatchPreconditionOnQueue(*queue);
    // A file that stays refused is reported once, not at every status write.
    auto read = [this](const std::filesystem::path& path,
                       std::optional<std::string>& reported) -> std::optional<std::string> {
        WakeRequestFileRead file = readWakeRequestFile(path);
        if (!file.refusal) {
            // A successful read forgets the last refusal, so the same refusal is reported again if
            // it comes back later.
            reported.reset();
            return std::move(file.bytes);
        }
        // The fingerprint covers both the file and the reason, so a change in either can bring a
        // new line.
        std::string fingerprint = wakeRequestFileFingerprint(path, *file.refusal);
        if (reported != fingerprint) {
            log(refusalLine(path, *file.refusal));
            reported = std::move(fingerprint);
        }
        return std::nullopt;
    };
    if (auto bytes = read(wakeRequestJournalPath(statusPath), heartbeatWakeJournalRefusal))
        if (auto request = decodeWakeBoundaryRequest(*bytes)) applyWakeBoundaryRequest(*request);
    if (auto bytes = read(fullWakeRequestJournalPath(statusPath), heartbeatFullWakeJournalRefusal))
        if (auto request = decodeFullWakeRequest(*bytes)) applyFullWakeRequest(*request);
}

// Moves the recorder over a sleep: it takes the new sequence, lifts the fence, prepares the
// timeline for reconcileWakeFrame and then rearms the sources. Returns false, with nothing
// changed, for a request it does not accept.
bool SystemAudioRecorder::applyWakeBoundaryRequest(const WakeBoundaryRequest& request) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!acceptsBoundary()) return false;
    // The sequence must grow, which lets the signal and the heartbeat read the same file while it
    // is applied once. At sequence 4 a request with 4 is dropped, while 5 or 7 is taken.
    if (request.requestedSequence <= wakeSequence) return false;
    // A wake from before this capture began has no boundary in its timeline. Without a start time
    // the limit is 0.
    if (request.wakeAtMs < captureStartedAtMs.value_or(0)) return false;

    wakeSequence = request.requestedSequence;
    lastWakeAtMs = request.wakeAtMs;
    // Has to come before the rearm at the end, which does nothing but log while the fence is
    // active. The lid hold is separate and is not lifted here.
    if (suspendFence.lift()) log("audio_suspend_fence_lifted reason=wake-boundary");
    const std::int64_t now = captureDriver.monotonicNowMs();
    lastWakeMonotonicAtMs = now;
    advancePairedSourceSyncRouteGeneration();
    fenceSystemRecoveryForResume(now);

    // Both sources' evidence is marked with the same sequence and wake time, each on a copy that
    // is then put back.
    auto micEvidence = coreState.microphoneEvidence();
    micEvidence.markWake(wakeSequence, request.wakeAtMs);
    coreState.replaceMicrophoneEvidence(micEvidence);
    auto systemEvidence = coreState.systemEvidence();
    systemEvidence.markWake(wakeSequence, request.wakeAtMs);
    coreState.replaceSystemEvidence(systemEvidence);

    // The first frames after the boundary are placed against the later of the two cursors and
    // the end of the last frame before it.
    micPendingWakeReanchor = includeMic;
    // The system source is expected in every recording, the microphone just when it is included.
    // Waiting for a microphone that is not recorded would keep the wake anchor from being cleared.
    systemPendingWakeReanchor = true;
    // Read before the flag is reset below. If a second wake comes before any frame has used the
    // first one, the older frame end still marks where the gap began; once a shared offset was
    // applied, that gap has been counted and must not be used again.
    const std::optional<std::int64_t> previousFrameEnd =
        wakeSharedOffsetApplied ? std::nullopt : wakePreBoundaryFrameEndMonotonicAtMs;
    if (nextExpectedMicPTS && nextExpectedSystemPTS) {
        // With cursors at 42.0 s and 42.3 s the reference is 42.3 s, so the shared restart point
        // lies behind neither cursor.
        wakeReferencePTS = std::max(*nextExpectedMicPTS, *nextExpectedSystemPTS);
    } else if (nextExpectedMicPTS || nextExpectedSystemPTS) {
        wakeReferencePTS = nextExpectedMicPTS ? nextExpectedMicPTS : nextExpectedSystemPTS;
    } else {
        // No frame has set a cursor yet, so the start of the session is the one position known.
        wakeReferencePTS = sessionStartPTS;
    }
    wakeSharedOffsetApplied = false;
    wakeSharedOffsetEstablishedAtMonotonicMs.reset();
    wakeSharedOffsetEstablishedPTS.reset();
    if (micLastAcceptedFrameEndMonotonicAtMs && systemLastAcceptedFrameEndMonotonicAtMs) {
        // The later end is taken so that time in which one source was still delivering is not
        // counted as part of the gap.
        wakePreBoundaryFrameEndMonotonicAtMs = std::max(*micLastAcceptedFrameEndMonotonicAtMs,
                                                        *systemLastAcceptedFrameEndMonotonicAtMs);
    } else if (micLastAcceptedFrameEndMonotonicAtMs || systemLastAcceptedFrameEndMonotonicAtMs) {
        wakePreBoundaryFrameEndMonotonicAtMs = micLastAcceptedFrameEndMonotonicAtMs
                                                   ? micLastAcceptedFrameEndMonotonicAtMs
                                                   : systemLastAcceptedFrameEndMonotonicAtMs;
    } else {
        wakePreBoundaryFrameEndMonotonicAtMs = previousFrameEnd;
    }
    // The wake sets a new anchor for both sources, so an unfinished common gap would place frames
    // against an outdated one.
    micPendingCommonGapArrival = false;
    systemPendingCommonGapArrival = false;
    commonGapEstablishedAtMonotonicMs.reset();
    commonGapEstablishedPTS.reset();
    // Cleared after use above, so an end from before this wake is not mistaken for one from after
    // it.
    micLastAcceptedFrameEndMonotonicAtMs.reset();
    systemLastAcceptedFrameEndMonotonicAtMs.reset();
    systemLastAcceptedFrameMonotonicAtMs.reset();

    rearmSourcesAfterWake("wake-boundary");
    return true;
}

// Rearms the sources without touching the timeline or the suspend fence. The sequence is used up
// and true returned even when the rearm is deferred by a fence or the lid, so the same request is
// not tried again.
bool SystemAudioRecorder::applyFullWakeRequest(const FullWakeRequest& request) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!acceptsBoundary() || request.fullWakeSequence <= fullWakeSequence) return false;
    fullWakeSequence = request.fullWakeSequence;
    log("audio_full_wake_rearm_requested fullWakeSequence=" + std::to_string(fullWakeSequence));
    rearmSourcesAfterWake("full-wake");
    return true;
}

// Returns before the fence is up, because the work is queued. The weak pointer lets the recorder
// go away in the meantime.
void SystemAudioRecorder::markSuspendBoundary() {
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    queue->async([weak] {
        if (auto self = weak.lock()) self->engageSuspendFence();
    });
}

void SystemAudioRecorder::engageSuspendFence() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!acceptsBoundary()) return;
    // The generation ties the timer below to this engagement.
    const std::int64_t generation = suspendFence.engage();
    log("audio_suspend_fence_engaged holdMs=" +
        std::to_string(RecorderSuspendFence::maximumAwakeHoldMs));
    // Not kept and never cancelled: a wake lifts the fence, and a later engagement has another
    // generation, so this expiry then finds nothing to do.
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    (void)captureDriver.scheduleOneShot(
        captureDriver.monotonicNowMs() + RecorderSuspendFence::maximumAwakeHoldMs, queue,
        [weak, generation] {
            if (auto self = weak.lock()) self->expireSuspendFence(generation);
        });
}

// Reached when the hold time has passed without a wake lifting the fence. It ends the fence and
// publishes the status, but does not itself rearm the sources.
void SystemAudioRecorder::expireSuspendFence(std::int64_t generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!suspendFence.expire(generation)) return;
    log("audio_suspend_fence_expired reason=no-wake-boundary");
    writeStatus();
}

void SystemAudioRecorder::clamshellStateChanged(bool lidClosed, bool lidClosingCausesSleep,
                                                bool externalDisplayOnline) {
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    queue->async([weak, lidClosed, lidClosingCausesSleep, externalDisplayOnline] {
        if (auto self = weak.lock())
            self->applyClamshellState(lidClosed, lidClosingCausesSleep, externalDisplayOnline);
    });
}

void SystemAudioRecorder::applyClamshellState(bool lidClosed, bool lidClosingCausesSleep,
                                              bool externalDisplayOnline) {
    platform::dispatchPreconditionOnQueue(*queue);
    // Logged for every report, before the hold decides whether anything changed.
    log(std::string("audio_clamshell_state lidClosed=") + boolText(lidClosed) +
        " lidClosingCausesSleep=" + boolText(lidClosingCausesSleep) +
        " externalDisplayOnline=" + boolText(externalDisplayOnline));
    switch (lidSleepHold.observe(lidClosed, lidClosingCausesSleep, externalDisplayOnline)) {
        case LidClosedSleepHold::Transition::engaged:
            log("audio_lid_sleep_hold_engaged");
            break;
        case LidClosedSleepHold::Transition::released:
            log("audio_lid_sleep_hold_released");
            // Route changes and recovery were held back while the lid was closed, so they are
            // taken up now. If the suspend fence is still active this is deferred as well, and the
            // wake boundary that lifts the fence rearms the sources.
            rearmSourcesAfterWake("lid-open");
            break;
        case LidClosedSleepHold::Transition::unchanged:
            // Leaves before the status write, since a repeated report changes nothing worth
            // publishing.
            return;
    }
    if (sessionStarted) writeStatus();
}

// Shared by the wake boundary, the full wake and the opening of the lid. A deferred rearm is not
// remembered here; it takes a later one of these events to bring it about.
void SystemAudioRecorder::rearmSourcesAfterWake(const std::string& trigger) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!acceptsBoundary() || recordingFailure.value) return;
    if (suspendFence.isActive() || lidSleepHold.isActive()) {
        // When both holds are active, the line names the lid.
        log("audio_source_rearm_deferred trigger=" + trigger +
            " reason=" + (lidSleepHold.isActive() ? "lid-closed" : "suspend-fence"));
        return;
    }
    // Comes before the checks below, so they see the source state that the route change leaves
    // behind.
    handleOutputRouteChange(std::nullopt, false, true);

    // A system source that is not marked unavailable needs no rearm. A fenced append path or an
    // invalidated start serializer rules one out.
    if (coreState.continuity().system == AudioTrackState::unavailable &&
        !systemSourceAppendFence.isFenced() && !coreAudioHALStartSerializer->isInvalidated()) {
        auto recovery = coreState.systemRecovery();
        const auto commands = recovery.rearmAfterWake(captureDriver.monotonicNowMs());
        // The rearmed state is stored before its commands run, so whatever they touch already sees
        // it. An empty command list leaves nothing to carry out and no line to log.
        coreState.replaceSystemRecovery(std::move(recovery));
        if (!commands.empty()) {
            log("system_audio_recovery_rearmed_after_wake wakeSequence=" +
                std::to_string(wakeSequence) + " trigger=" + trigger);
            executeSystemRecoveryCommands(commands);
        }
    }

    // A new outage schedule for the microphone: no rearms used, no baseline. A microphone given
    // up with its writer input kept is asked for at once instead of at its next scheduled rearm.
    micRecoveryRearm = MicRecoveryRearmPolicy{};
    if (includeMic && coreState.continuity().mic == AudioTrackState::unavailable &&
        micInputRetainedForPhysicalRouteRearm) {
        // The scheduled rearm is cancelled first, so that it does not fire a second time after the
        // one made here.
        cancelLifecycleDeadline(LifecycleDeadlineKey::micRecoveryRearm());
        fireMicRecoveryRearm();
    }
}

}  // namespace zelvar::audio
