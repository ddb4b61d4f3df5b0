// Configuration changes of the running microphone. Many are harmless: the device renegotiates
// and frames keep flowing. So a change is decided by evidence: the accepted microphone audio at
// the notification is recorded, a 300 ms window coalesces further notifications, and then the
// audio is compared. Advanced and fresh: the engine stays; borderline: a second window confirms;
// otherwise the microphone goes into recovery.
//
// The entry may be called on any thread and only posts to the recorder queue; everything else
// runs there.
#include <cmath>
#include <limits>

#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

namespace {

// Rounds up, so a deadline never comes before the requested delay: 0.2505 s is 250.5 ms and gives
// 251. Zero, a negative value or NaN fails the comparison and gives 0, a deadline that is due at
// once.
std::int64_t delayMs(double seconds) {
    const double ms = std::ceil(seconds * 1000.0);
    return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

// A sum past the 64-bit range becomes the largest value instead of wrapping to a time in the past.
// The delay passed in comes from delayMs and is never negative, so the overflow can only be
// upward.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

}  // namespace

// The three generations are those captured when the handler was installed. They travel by value
// and are judged on the queue, where they can be compared with the state of that moment.
void SystemAudioRecorder::handleMicEngineConfigurationChange(std::int64_t engineGeneration,
                                                             std::int64_t halGeneration,
                                                             std::int64_t routeGeneration) {
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    queue->async([weak, engineGeneration, halGeneration, routeGeneration] {
        if (auto self = weak.lock())
            self->observeMicEngineConfigurationChange(engineGeneration, halGeneration,
                                                      routeGeneration);
    });
}

void SystemAudioRecorder::observeMicEngineConfigurationChange(std::int64_t engineGeneration,
                                                              std::int64_t halGeneration,
                                                              std::int64_t routeGeneration) {
    platform::dispatchPreconditionOnQueue(*queue);
    // A notification from a replaced engine, HAL start or route fails one of these checks, as does
    // one that arrives during a suspend, a lid-sleep hold or a stop. It is dropped here before it
    // is counted or touches the probe window.
    if (!micEngineGeneration.accepts(engineGeneration) || suspendFence.isActive() ||
        lidSleepHold.isActive() ||
        micHALStartCoordinator.configurationDisposition(halGeneration, routeGeneration) !=
            MicHALConfigurationDisposition::current ||
        routeGeneration != micRouteGeneration || coreState.isStopping())
        return;
    // The incumbent's target configuration changed: a candidate waits for it to settle.
    noteMicTargetConfigurationChange(nullptr);
    // The episode is a local copy, so the recorded change reaches the core state through the
    // replace call below. The copy also supplies the count for the log and the activity checks
    // further down.
    auto episode = coreState.microphoneRecovery();
    episode.recordConfigurationChange();
    coreState.replaceMicrophoneRecovery(episode);
    coreState.recordMicrophoneConfigurationChange();
    const std::string count = std::to_string(episode.configurationChangeCount());
    // While the startup coordinator claims these changes, this one is counted and logged but opens
    // no window and leaves micRestartPending alone.
    if (coreAudioStartupCoordinator.shouldCoalesceMicrophoneConfigurationChange()) {
        log("audio_input_configuration_changed count=" + count +
            " coalesced=true owner=startup-hal");
        return;
    }
    // The audio accepted so far is read before the window opens. The later decision compares
    // against this baseline, so taking it after the delay would hide frames that arrived
    // meanwhile.
    const std::int64_t accepted =
        std::max<std::int64_t>(coreState.microphoneEvidence().acceptedDurationMs(), 0);
    const std::int64_t at = std::max<std::int64_t>(captureDriver.monotonicNowMs(), 0);
    const MicConfigurationChangeProbe probe(accepted, at, true);
    // A window is already open, so the notification is folded into it without a new deadline. The
    // pending probe asks the window for its readiness and reschedules itself if it still has to
    // wait.
    if (!episode.isActive() && micConfigurationProbeWindow.baseline()) {
        (void)micConfigurationProbeWindow.record(probe);
        log("audio_input_configuration_changed count=" + count + " coalesced=true");
        return;
    }
    // Past the branch above, an inactive episode implies that no baseline exists. What can still
    // block a new probe is an active recovery or a restart that is already pending.
    const bool startProbe =
        !episode.isActive() && !micConfigurationProbeWindow.baseline() && !micRestartPending;
    log("audio_input_configuration_changed count=" + count +
        " coalesced=" + (startProbe ? "false" : "true"));
    if (!startProbe) return;
    (void)micConfigurationProbeWindow.record(probe);
    // Stays set through waiting and confirmation, and is cleared where runMicConfigurationProbe
    // ends: on stop, idle, healthy frames or recovery.
    micRestartPending = true;
    scheduleMicConfigurationProbe(MicConfigurationChangeProbeWindow::settleDelay);
}

void SystemAudioRecorder::scheduleMicConfigurationProbe(double afterSeconds) {
    platform::dispatchPreconditionOnQueue(*queue);
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    scheduleLifecycleDeadline(LifecycleDeadlineKey::micConfigurationProbe(),
                              saturatingAdd(captureDriver.monotonicNowMs(), delayMs(afterSeconds)),
                              [weak] {
                                  auto self = weak.lock();
                                  if (!self) return;
                                  // The deadline's block does not run the probe itself but posts
                                  // it, because runMicConfigurationProbe requires the recorder
                                  // queue. The recorder is held weakly across both hops.
                                  self->queue->async([weak] {
                                      if (auto recorder = weak.lock())
                                          recorder->runMicConfigurationProbe();
                                  });
                              });
}

void SystemAudioRecorder::runMicConfigurationProbe() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (coreState.isStopping()) {
        micConfigurationProbeWindow.cancel();
        micRestartPending = false;
        return;
    }
    // One clock reading serves both the readiness and the decision, so the window and the age of
    // the last frame are measured at the same instant.
    const std::int64_t now = captureDriver.monotonicNowMs();
    const auto readiness = micConfigurationProbeWindow.readiness(now);
    switch (readiness.kind()) {
        case MicConfigurationChangeProbeReadiness::Kind::wait:
            // The remaining wait goes back as seconds: 250 ms becomes 0.25, which delayMs turns
            // into 250 again. The pending flag stays set.
            scheduleMicConfigurationProbe(readiness.milliseconds() / 1000.0);
            return;
        case MicConfigurationChangeProbeReadiness::Kind::idle:
            micRestartPending = false;
            return;
        case MicConfigurationChangeProbeReadiness::Kind::ready:
            break;
    }
    const auto decision = readiness.probe()->decision(
        coreState.microphoneEvidence().acceptedDurationMs(), micLastFrameMonotonicAtMs, now);
    // Healthy frames end the probe only if the window asks for no confirmation. The same decision
    // with confirmation required falls through to the next branch and opens a second window.
    if (decision == MicConfigurationChangeDecision::keepCurrentEngine &&
        !readiness.requiresConfirmation()) {
        micRestartPending = false;
        log("audio_input_configuration_change_healthy_frames_continued");
        return;
    }
    if (decision != MicConfigurationChangeDecision::recover) {
        continueMicConfigurationProbe(now);
        return;
    }
    // The change is now handed to recovery. The flag is cleared and the continuity and error code
    // are stored before writeStatus() runs.
    micRestartPending = false;
    auto continuity = coreState.continuity();
    continuity.beginMicRecovery();
    coreState.replaceContinuity(continuity);
    micLastErrorCode = "configuration-change";
    writeStatus();
    const auto& active = coreState.microphoneTransaction().active();
    // Recovery progress is counted from the frames the writer has already accepted; without an
    // active transaction the count starts at 0.
    micAuthorityRecoveryBaselineAcceptedFrames = active ? active->writerAcceptedRealFrames : 0;
    requestMicInputAuthorityRefresh(
        MicInputAuthorityObservationTrigger::activeConfigurationChanged);
}

// Starts the next window from the time at which the decision was made, clamped to zero or later.
// micRestartPending is left set, so the probe still counts as running until a later pass ends it.
void SystemAudioRecorder::continueMicConfigurationProbe(std::int64_t atMs) {
    platform::dispatchPreconditionOnQueue(*queue);
    const std::int64_t at = std::max<std::int64_t>(atMs, 0);
    const std::int64_t accepted =
        std::max<std::int64_t>(coreState.microphoneEvidence().acceptedDurationMs(), 0);
    // Without a baseline this opens a window that cannot be confirmed again; with one (a
    // notification came meanwhile) it only moves the latest notification time.
    (void)micConfigurationProbeWindow.record(MicConfigurationChangeProbe(accepted, at, false));
    scheduleMicConfigurationProbe(MicConfigurationChangeProbeWindow::settleDelay);
}

}  // namespace zelvar::audio
