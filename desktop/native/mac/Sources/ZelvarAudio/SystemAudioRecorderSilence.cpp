// Gap silence of the system track and the sample append it goes through: a short hole in
// system audio is closed with zero samples in chunks of at most one second, and a fill longer
// than five seconds is refused so no admission holds the state queue for long.
#include <cmath>
#include <cstdio>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudio/SystemAudioRecorderUtilities.h"
#include "ZelvarAudioSupport/RecorderLifecyclePolicy.h"

namespace zelvar::audio {

using platform::media::AssetWriterStatus;
using platform::media::MediaTime;

// Silence and other system samples share one append path, which checks stop state, source fence
// and writer status before handing a sample to the writer input. A silence fill is cut into chunks
// whose times come from the running frame count, and it returns the time where the silence ends. A
// rejected append goes straight to the failure decision, a not-ready input first uses up a drop
// budget. That decision either fails the recording or fences the system source and leaves the
// microphone running. Stop fills skip both and record a recording error. The failure handlers must
// run on the state queue.
std::optional<MediaTime> SystemAudioRecorder::appendSystemSilence(const MediaTime& duration,
                                                                  const MediaTime& at,
                                                                  const std::string& reason,
                                                                  SystemSampleAppendOwner owner) {
    if (!systemAudioFormat) {
        markRecordingError(NativeRecordingFailure("system gap: audio format unavailable"));
        return std::nullopt;
    }
    const double requested = duration.seconds();
    // A duration that is zero, negative or not a number counts as nothing to fill: the caller gets
    // `at` back and can go on from there. An empty result is kept for fills that were not
    // completed.
    if (!duration.isNumeric() || !std::isfinite(requested) || requested <= 0) return at;
    // A refused fill is only logged and does not fail the recording, unlike the format and
    // allocation errors. A duration exactly at the limit still passes.
    if (requested > kMaximumGapSilenceSeconds) {
        log("system gap: rejected unbounded silence reason=" + reason +
            " duration=" + secondsText(requested) + "s");
        return std::nullopt;
    }

    // The silence is counted in whole frames: the total is the duration at the track's rate,
    // cut into chunks of at most one second. Summing floating-point chunk lengths instead
    // would let long fills drift from the frame count.
    const auto rate = static_cast<std::int32_t>(std::lround(systemAudioFormat->sampleRate()));
    // The rate is also the chunk size and a divisor. At 0 each chunk would hold no frames and the
    // loop would never end.
    if (rate <= 0) {
        markRecordingError(NativeRecordingFailure("system gap: audio format unavailable"));
        return std::nullopt;
    }
    // At 48000 Hz a gap of 2.5 s gives 120000 frames, written as 48000, 48000 and 24000. A
    // positive duration that converts to 0 frames is raised to 1, so the cursor still advances.
    const std::int64_t totalFrames = std::max<std::int64_t>(duration.convertScale(rate).value, 1);
    std::int64_t written = 0;
    MediaTime cursor = at;
    while (written < totalFrames) {
        const auto frames =
            static_cast<std::uint32_t>(std::min<std::int64_t>(totalFrames - written, rate));
        auto silence = platform::audio::PCMBuffer::make(*systemAudioFormat, frames);
        if (!silence) {
            markRecordingError(
                NativeRecordingFailure("system gap: cannot allocate silence buffer"));
            return std::nullopt;
        }
        silence->setFrameLength(frames);
        for (std::uint32_t c = 0; c < systemAudioFormat->channelCount(); ++c)
            std::fill_n(silence->floatChannelData()[c], frames, 0.0f);
        auto sample = makeSystemSampleBuffer(*silence, cursor);
        if (!sample) {
            markRecordingError(
                NativeRecordingFailure("system gap: cannot create silence sample buffer"));
            return std::nullopt;
        }
        // When a chunk is refused, the earlier ones stay in the track, so an empty result does not
        // mean that nothing was written. Passing false means that during a stop only a stop fill
        // gets through.
        if (!appendSystemSample(*sample, owner, false)) return std::nullopt;
        written += frames;
        cursor = at + MediaTime::make(written, rate);
        // Moved after each accepted chunk, so it matches what the writer holds even if a later
        // chunk fails.
        nextExpectedSystemPTS = cursor;
    }
    if (systemSilenceLogged <= 9) {
        log("system gap: inserted " + secondsText(static_cast<double>(written) / rate) +
            "s silence reason=" + reason);
        ++systemSilenceLogged;
    }
    return cursor;
}

// True means the writer input took the sample. False covers a refusal, a drop and a failure alike,
// so the caller cannot tell them apart from the result.
bool SystemAudioRecorder::appendSystemSample(const platform::media::SampleBuffer& sample,
                                             SystemSampleAppendOwner owner,
                                             bool admittedBeforeStopFence) {
    const bool stopFill = owner == SystemSampleAppendOwner::stopFill;
    if (captureStoppedAtMs || systemSourceAppendFence.isFenced()) return false;
    // Once a stop has begun, an ordinary sample passes only if it was admitted before the stop
    // fence. The check above it has no such exception and holds for stop fills too.
    if (!stopFill && coreState.isStopping() && !admittedBeforeStopFence) return false;
    if (!writer || !systemInput) return false;
    if (writer->status() != AssetWriterStatus::writing || writer->error()) {
        std::string message = stopFill ? "system stop fill: writer-global-or-ambiguous"
                                       : "system append: writer-global-or-ambiguous";
        // The writer encodes and writes on its own thread, so a failure there (a full disk) is
        // often first seen here, by the track that appends next: its cause goes with it.
        if (auto error = writer->error()) message += ": " + error->description;
        markRecordingError(NativeRecordingFailure(std::move(message)));
        return false;
    }
    // The session has to start before the first append. The failure check follows because a
    // failure recorded by now must keep the sample out.
    ensureSessionStarted(sample.presentationTime);
    if (recordingFailure.value) return false;

    if (systemInput->isReadyForMoreMediaData()) {
        if (systemInput->append(sample)) {
            const MediaTime& pts = sample.presentationTime;
            // This keeps the smallest time, not the first to arrive: after 10.0 s, a sample at 9.8
            // s lowers it to 9.8.
            if (pts.isNumeric() && (!firstPersistedMediaPTS || pts < *firstPersistedMediaPTS))
                firstPersistedMediaPTS = pts;
            platform::dispatchPreconditionOnQueue(*queue);
            if (!echoCancellationFirstPersistedSystemPTS ||
                pts < *echoCancellationFirstPersistedSystemPTS)
                echoCancellationFirstPersistedSystemPTS = pts;
            systemBackpressure.noteAccepted();
            return true;
        }
        if (stopFill)
            markRecordingError(NativeRecordingFailure("system stop fill: writer append rejected"));
        else
            handleSystemSourceAppendFailure(SystemSourceAppendFailureSignal::writerAppendRejected);
        return false;
    }
    if (stopFill) {
        markRecordingError(NativeRecordingFailure("system stop fill: input not ready"));
    } else if (noteSystemInputNotReady() == SystemSourceAppendHandlingResult::droppedWithinBudget) {
        log("system append: input not ready; bounded drop count=" +
            std::to_string(systemBackpressure.totalDrops()));
    }
    return false;
}

// Drops while fenced or stopping return before the budget is touched, so they do not count against
// it. When `noteNotReady` returns false the budget is spent, and the single drop becomes a source
// failure.
SystemAudioRecorder::SystemSourceAppendHandlingResult
SystemAudioRecorder::noteSystemInputNotReady() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (systemSourceAppendFence.isFenced()) return SystemSourceAppendHandlingResult::alreadyFenced;
    if (coreState.isStopping() || captureStoppedAtMs)
        return SystemSourceAppendHandlingResult::ignoredWhileStopping;
    if (systemBackpressure.noteNotReady())
        return SystemSourceAppendHandlingResult::droppedWithinBudget;
    return handleSystemSourceAppendFailure(SystemSourceAppendFailureSignal::backpressureExhausted);
}

// The guards are repeated here because a rejected append arrives without passing
// `noteSystemInputNotReady`. Once the fence is claimed, later failures return `alreadyFenced`, so
// the teardown runs once.
SystemAudioRecorder::SystemSourceAppendHandlingResult
SystemAudioRecorder::handleSystemSourceAppendFailure(SystemSourceAppendFailureSignal signal) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (systemSourceAppendFence.isFenced()) return SystemSourceAppendHandlingResult::alreadyFenced;
    if (coreState.isStopping() || captureStoppedAtMs)
        return SystemSourceAppendHandlingResult::ignoredWhileStopping;
    const auto decision = RecorderLifecyclePolicy::systemSourceAppendFailureDecision(
        signal, writer ? writer->status() : AssetWriterStatus::unknown,
        writer && writer->error().has_value(), coreState.continuity().mic,
        coreState.microphoneEvidence().acceptedSampleFrames);
    const std::string signalText(rawValue(signal));
    if (decision.kind() == SystemSourceAppendFailureDecision::Kind::failRecording) {
        markRecordingError(NativeRecordingFailure(
            "system append: writer-global-or-ambiguous signal=" + signalText));
        return SystemSourceAppendHandlingResult::failedRecording;
    }
    // Fence the system source off; the microphone goes on alone.
    systemSourceAppendFence.claimSourceFailure(signal);
    cancelSystemCaptureDeadlines(systemPhysicalStartInFlightGenerations);
    coreAudioStartupCoordinator.stop();
    stopOutputRouteMonitoring();
    stepSystemRecovery([](auto& policy) { return policy.stop(); });
    // The keys are copied first, since retiring a tap may change `systemTaps` while it is being
    // iterated.
    std::vector<SystemAudioTapGeneration> generations;
    for (const auto& [generation, tap] : systemTaps) generations.push_back(generation);
    for (auto generation : generations) retireSystemTap(generation);
    systemMuxProgress = SystemMuxProgressState{};
    auto continuity = coreState.continuity();
    continuity.markSystemUnavailable();
    coreState.replaceContinuity(continuity);
    systemLastErrorCode = signalText;
    // The claim guards `markAsFinished`, so that the input is not finished a second time from
    // another path.
    if (systemInput && systemSourceAppendFence.claimWriterInputFinish())
        systemInput->markAsFinished();
    evaluateAggregateSourceLiveness();
    log("system_audio_failed_continue_mic reason=" + signalText +
        " phase=append writerStatus=writing micProof=true");
    writeStatus();
    return SystemSourceAppendHandlingResult::fencedSystemSource;
}

// Logs at most one line, and calls with a context other than "stop" do not use it up. A delta of
// 1500 ms is printed as 1.5 seconds.
void SystemAudioRecorder::logSystemStopFillSkippedIfNeeded(SystemStopFillSkipReason reason,
                                                           std::optional<std::int64_t> deltaMs,
                                                           const std::string& context) {
    if (context != "stop" || systemStopFillSkipLogged) return;
    systemStopFillSkipLogged = true;
    std::string line = "system timing: stop fill skipped reason=" + std::string(rawValue(reason));
    if (deltaMs) line += " delta=" + secondsText(*deltaMs / 1000.0) + "s";
    log(line);
}

}  // namespace zelvar::audio
