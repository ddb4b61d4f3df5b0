// The microphone append path: a device buffer is converted to the canonical microphone format
// (16 kHz mono float), placed on the shared media timeline, appended to the writer's microphone
// input, and accounted for: counters, cursors, frame times, levels, clock-sync evidence,
// warm-up, the end of a recovery episode and the paired-sync samples. Also the accepted-frame
// watchdog that starts a recovery when accepted microphone frames stop arriving.
//
// Everything here runs on the recorder's serial state queue.
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "ZelvarAudio/MicMonoConverter.h"
#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudio/SystemAudioRecorderUtilities.h"
#include "ZelvarAudioSupport/MicAcceptedFrameGapWatchdogPolicy.h"
#include "ZelvarAudioSupport/MicVoiceProcessingGain.h"
#include "ZelvarAudioSupport/RecorderLifecyclePolicy.h"

namespace zelvar::audio {

using platform::audio::AudioConverter;
using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;
using platform::media::AssetWriterStatus;
using platform::media::MediaTime;

namespace {

constexpr std::int32_t kHostTimescale = 1'000'000'000;  // host time is in nanoseconds

std::string oneDecimal(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string writerErrorText(const platform::media::AssetWriter& writer) {
    auto error = writer.error();
    return error ? error->description : std::string("unknown");
}

// The whole frames of a canonical buffer that lie before `placed`, the writer time it goes to,
// when its own time is `own`: what the track already holds of it. Less than one frame is left
// in place, so the buffer stays within a frame of its own time without any hole.
std::int64_t framesAlreadyWritten(const MediaTime& own, const MediaTime& placed, double rate) {
    if (!(placed > own)) return 0;
    // At 16 kHz, a buffer whose own time is 1.000 s but which is placed at 1.010 s overlaps by 160
    // frames. The small addition before the floor keeps a rounding error such as 159.9999999 from
    // yielding 159.
    const double frames = (placed - own).seconds() * rate;
    if (!std::isfinite(frames)) return 0;
    return static_cast<std::int64_t>(std::floor(frames + 1e-6));
}

// `buffer` without its first `frames` frames.
std::shared_ptr<PCMBuffer> withoutLeadingFrames(const PCMBuffer& buffer, std::uint32_t frames) {
    // The subtraction is unsigned, so `frames` must not exceed the buffer's length.
    // appendMicBuffer meets this by refusing a completely overlapped buffer before it calls here.
    const std::uint32_t remaining = buffer.frameLength() - frames;
    auto trimmed = PCMBuffer::make(buffer.format(), remaining);
    if (!trimmed || !buffer.floatChannelData() || !trimmed->floatChannelData()) return nullptr;
    trimmed->setFrameLength(remaining);
    for (std::uint32_t c = 0; c < buffer.format().channelCount(); ++c)
        std::copy_n(buffer.floatChannelData()[c] + frames, remaining,
                    trimmed->floatChannelData()[c]);
    return trimmed;
}

}  // namespace

// Returns true only once the writer has taken the audio. The order matters: convert, place on the
// timeline, cut the overlap, append, and only then move the cursors and counters. A refusal after
// placement puts the timeline back.
bool SystemAudioRecorder::appendMicBuffer(const PCMBuffer& buffer,
                                          const platform::audio::AudioTime& time,
                                          std::optional<MediaTime> rawPTSOverride,
                                          std::optional<std::int64_t> acceptedAtMsOverride,
                                          std::shared_ptr<AudioConverter> converterOverride,
                                          bool allowUnavailableForCandidate, bool candidateProof) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (captureStoppedAtMs) return false;
    // An unavailable microphone accepts no ordinary buffers; a source candidate has to pass
    // allowUnavailableForCandidate to get its audio through.
    if (coreState.continuity().mic == AudioTrackState::unavailable && !allowUnavailableForCandidate)
        return false;
    if (!writer || !micInput || !micCanonicalFormat) return false;
    if (writer->status() == AssetWriterStatus::failed) {
        log("mic append: writer failed: " + writerErrorText(*writer));
        return false;
    }

    auto converted = convertMicBufferToCanonical(buffer, converterOverride);
    if (!converted) {
        // Counts each way the conversion can yield nothing, including a converter that produced
        // zero frames for this input.
        ++micPipelineCounters.conversionRejected;
        return false;
    }
    // The gain is applied in place before the levels are computed, so the logged and displayed
    // levels describe the audio as it is written.
    if (micVoiceProcessingGainActive && converted->floatChannelData())
        MicVoiceProcessingGainPolicy::apply(MicVoiceProcessingGainPolicy::linearGain,
                                            converted->floatChannelData()[0],
                                            converted->frameLength());

    MediaTime rawPTS;
    // The pair stays at -1 over 0 when the buffer has neither an override nor a valid host time.
    // The sync observation further down then does not receive the substitute clock reading as if
    // it were the device's own time.
    AudioClockTicks hostTicks{-1, 0};
    if (rawPTSOverride) {
        rawPTS = *rawPTSOverride;
        hostTicks = {rawPTSOverride->value, rawPTSOverride->timescale};
    } else if (time.isHostTimeValid()) {
        rawPTS = MediaTime::make(static_cast<std::int64_t>(*time.hostTime), kHostTimescale);
        hostTicks = {rawPTS.value, rawPTS.timescale};
    } else {
        log("mic timing: AVAudioTime hostTime invalid; falling back to current host clock");
        rawPTS = hostClockNow();
    }
    const std::int64_t acceptedAtMs = acceptedAtMsOverride.value_or(captureDriver.monotonicNowMs());

    // Taken before the gap is reconciled, as that step can move the shared timeline. A buffer that
    // is refused later is then undone by restoring this snapshot.
    const TimelineSnapshot snapshot = timelineSnapshot();
    const auto placed = reconcileMicGap(rawPTS, acceptedAtMs);
    if (!placed) {
        restoreTimeline(snapshot);
        return false;
    }
    const MediaTime pts = *placed;
    // A buffer placed after its own time overlaps audio the track already holds (from the
    // previous buffer, an incumbent device or synthetic silence): that part is cut from its
    // head, so nothing is written twice and the microphone stays at its capture time.
    const std::int64_t overlapFrames =
        framesAlreadyWritten(rawPTS - micPresentationOffset, pts, converted->format().sampleRate());
    // A 320-frame buffer placed 20 ms after its own time is already covered in full and is
    // dropped. Placed 5 ms late, it loses its first 80 frames and 240 remain.
    if (overlapFrames >= converted->frameLength()) {
        restoreTimeline(snapshot);
        return false;
    }
    if (overlapFrames > 0) {
        converted = withoutLeadingFrames(*converted, static_cast<std::uint32_t>(overlapFrames));
        if (!converted) {
            restoreTimeline(snapshot);
            return false;
        }
    }

    // Measured after the cut, so samples that are not written do not affect the levels.
    const AudioBufferLevels levels = computeLevels(*converted);
    // Logging stops for good once the counter reaches 50, which keeps a long recording from
    // filling the log with a line per buffer.
    if (micFramesLogged <= 49) {
        log("mic-frame " + std::to_string(micFramesLogged) +
            ": frames=" + std::to_string(converted->frameLength()) +
            " sr=" + std::to_string(static_cast<std::int64_t>(converted->format().sampleRate())) +
            " ch=" + std::to_string(converted->format().channelCount()) +
            " rms=" + oneDecimal(levels.rms) + "dB");
        ++micFramesLogged;
    }
    // Warm-up figures are gathered before the append, so a buffer the writer refuses still counts
    // towards them.
    if (micWarmupActive) {
        ++micWarmupFrames;
        micWarmupMaxRMS = std::max(micWarmupMaxRMS, levels.rms);
    }
    ensureSessionStarted(pts);
    if (!appendCanonicalMicBuffer(*converted, pts, MicSampleAppendOwner::capture)) {
        ++micPipelineCounters.writerAppendRejected;
        restoreTimeline(snapshot);
        return false;
    }

    // The audio is in the writer from this point, so nothing below restores the timeline; the
    // steps that follow only account for it.
    ++micPipelineCounters.acceptedBuffers;
    if (!echoCancellationFirstPersistedMicPTS) echoCancellationFirstPersistedMicPTS = pts;
    // The cursor uses the length after the cut: 240 frames at 16 kHz move it 15 ms past pts.
    nextExpectedMicPTS = pts + duration(*converted);
    micInputRetainedForPhysicalRouteRearm = false;
    // Read before the reset clears it. A cursor here means that mux progress was under way until
    // this buffer, and the return of real audio then calls for a fresh echo cancellation setup and
    // a status write.
    const bool hadMuxCursor = micMuxProgress.nextPTS.has_value();
    micMuxProgress.reset();
    if (hadMuxCursor) {
        refreshEchoCancellationForCurrentRoutes();
        writeStatus();
    }
    // Remembered before the anchor is set on the next line, because the status write and the end
    // of warm-up below still need to know.
    const bool isFirstFrame = !micFirstFrameMonotonicAtMs;
    if (!micFirstFrameMonotonicAtMs) micFirstFrameMonotonicAtMs = acceptedAtMs;
    micLastFrameMonotonicAtMs = acceptedAtMs;
    if (!encoderAcceptedAtMs) encoderAcceptedAtMs = acceptedAtMs;

    const double durationMs =
        static_cast<double>(converted->frameLength()) / converted->format().sampleRate() * 1000.0;
    // Rounded up to at least 1 ms, as for the system track: 240 frames last 15 ms, so acceptance
    // at 1000 gives an end of 1015. A duration that is too large or not a number fails the range
    // test below, and the anchor is cleared instead of keeping an old end.
    const double span = std::max(std::ceil(durationMs), 1.0);
    std::int64_t endMs = 0;
    if (span < 9.2e18 &&
        !__builtin_add_overflow(acceptedAtMs, static_cast<std::int64_t>(span), &endMs))
        micLastAcceptedFrameEndMonotonicAtMs = endMs;
    else
        micLastAcceptedFrameEndMonotonicAtMs.reset();

    auto evidence = coreState.microphoneEvidence();
    evidence.record(captureDriver.wallNowMs() / 1000.0, converted->frameLength(), durationMs);
    coreState.replaceMicrophoneEvidence(evidence);
    // Pairs the capture clock reading with the place the buffer took on the writer's timeline. The
    // two can differ after gap reconciliation or a cut.
    coreState.observeAcceptedRealFrameSync(RecorderSourceKind::microphone, hostTicks,
                                           AudioClockTicks{pts.value, pts.timescale}, acceptedAtMs);
    submitPairedMicrophoneSyncEvidence(*converted, pts);
    // The system track's target is kept 250 ms behind the microphone: a buffer at 2.000 s passes
    // on 1.750 s.
    advanceSystemMuxForMicOnlyArtifactIfNeeded(pts - MediaTime::make(250, 1000), "mic-progress");
    if (isFirstFrame) writeStatus();

    // Unlike the system meter, these values change with each accepted buffer.
    micRMSDb = levels.rms;
    micPeakDb = levels.peak;
    micSignalEvidence.record(levels.meanAmplitude, levels.maxPeak, levels.sampleCount,
                             levels.audibleSampleCount);
    // Warm-up ends with the first accepted frame, whatever its level. A silent outcome is logged
    // and the microphone carries on, since silence alone does not prove a failed device.
    if (isFirstFrame && micWarmupActive) {
        micWarmupActive = false;
        log("mic-warmup: frames=" + std::to_string(micWarmupFrames) +
            " maxRMS=" + oneDecimal(micWarmupMaxRMS) + "dB");
        if (RecorderLifecyclePolicy::micWarmupDecision(micWarmupFrames, micWarmupMaxRMS).kind() ==
            MicWarmupDecision::Kind::silentButAvailable)
            log("mic-warmup: silent frames observed; continuing");
    }
    // A buffer the writer accepted is the proof of health: it clears the unavailable or recovering
    // state and the last error with it.
    auto continuity = coreState.continuity();
    continuity.markMicHealthy();
    coreState.replaceContinuity(continuity);
    micLastErrorCode.reset();
    if (resolveBoundedInitialSystemPrepareIfMicProven()) writeStatus();
    // A candidate's proving buffer stops here. It must not end a recovery episode or add to the
    // active source's accepted frames, both of which are handled below.
    if (candidateProof) return true;

    auto episode = coreState.microphoneRecovery();
    if (episode.isAwaitingFrames()) {
        // Read before noteFramesResumed acts on the episode, so that the log line reports the
        // attempt that worked.
        const std::int64_t attempts = episode.attemptCount();
        if (episode.noteFramesResumed()) {
            coreState.replaceMicrophoneRecovery(episode);
            // The paired-sync evidence starts over under a new generation, so samples from before
            // the recovery are not compared with those after it. At the largest integer the
            // increment would overflow, so collection is stopped instead.
            if (pairedSourceSyncRouteGeneration == std::numeric_limits<std::int64_t>::max()) {
                pairedSourceSyncEvidence->stop();
            } else {
                ++pairedSourceSyncRouteGeneration;
                pairedSourceSyncEvidence->reset(pairedSourceSyncRouteGeneration);
            }
            micPhysicalRouteRecovery.noteEpisodeRecovered();
            cancelMicRecoveryDeadlines();
            log("audio_input_restart_succeeded attempt=" + std::to_string(attempts));
            writeStatus();
        }
    } else if (resolveDeferredMicRecoveryAfterFrames()) {
        // Frames came back while an episode was active but not yet waiting for them, so the
        // planned attempt is dropped and the running input stays.
        log("audio_input_restart_superseded reason=frames-resumed-before-attempt");
        writeStatus();
    }
    // The frame-gap recovery takes this source's accepted-frame count as its baseline, and the
    // authority answer compares against it later. Without the update here, a source that had
    // recovered by itself would look stalled.
    if (const auto& active = coreState.microphoneTransaction().active()) {
        auto transaction = coreState.microphoneTransaction();
        (void)transaction.noteActiveWriterAcceptedRealFrame(active->generation);
        coreState.replaceMicrophoneTransaction(std::move(transaction));
    }
    return true;
}

std::shared_ptr<PCMBuffer> SystemAudioRecorder::convertMicBufferToCanonical(
    const PCMBuffer& buffer, const std::shared_ptr<AudioConverter>& converterOverride) {
    std::shared_ptr<AudioConverter> converter;
    if (converterOverride) {
        // A converter that was handed in is tied to its input format and is not rebuilt here, so a
        // buffer in another format is refused. The recorder's own converter, in contrast, is
        // replaced when the format changes.
        if (!formatsMatch(converterOverride->inputFormat(), buffer.format())) return nullptr;
        converter = converterOverride;
    } else {
        if (!ensureMicConverter(buffer.format()) || !micConverter) return nullptr;
        converter = micConverter;
    }
    if (!micCanonicalFormat) return nullptr;
    // The converter keeps its resampling state from one buffer to the next: it is never told
    // that the stream ended.
    auto converted = converter->convert(buffer);
    if (!converted) {
        log("mic convert: failed: unknown");
        return nullptr;
    }
    // A resampler can hold back a short input and return no frames yet; there is then nothing to
    // append.
    if (converted->frameLength() == 0) return nullptr;
    return converted;
}

// Keeps one converter for as long as the input format stays the same. A change, say from 48 kHz to
// 44.1 kHz, installs a new one that starts without the previous resampling state.
bool SystemAudioRecorder::ensureMicConverter(const AudioFormat& format) {
    if (!micCanonicalFormat) return false;
    if (micConverter && formatsMatch(micConverter->inputFormat(), format)) return true;
    // Written as a negated comparison so that a rate that is not a number is refused along with
    // zero and negative ones.
    if (!(format.sampleRate() > 0) || format.channelCount() == 0) {
        char rate[48];
        std::snprintf(rate, sizeof rate, "%g", format.sampleRate());
        log(std::string("mic convert: invalid input format sr=") + rate +
            " ch=" + std::to_string(format.channelCount()));
        return false;
    }
    std::shared_ptr<AudioConverter> converter =
        makeMicMonoConverter(format, *micCanonicalFormat, logWriter);
    // On failure the previous converter stays in place, but the false result keeps the caller from
    // using it on this buffer. If the old format returns, it is picked up again.
    if (!converter) {
        log("mic convert: cannot create converter from " + format.description() + " to " +
            micCanonicalFormat->description());
        return false;
    }
    micConverter = std::move(converter);
    log("mic convert: converter updated input sr=" +
        std::to_string(static_cast<std::int64_t>(format.sampleRate())) +
        " ch=" + std::to_string(format.channelCount()) + " canonical sr=16000 ch=1");
    return true;
}

// The last step for both owners: capture brings real device audio, mux brings container
// maintenance. The owner decides what a refusal costs, since maintenance that finds the input busy
// can simply be tried again, while a captured buffer is lost.
bool SystemAudioRecorder::appendCanonicalMicBuffer(const PCMBuffer& buffer, const MediaTime& at,
                                                   MicSampleAppendOwner owner) {
    if (captureStoppedAtMs || !writer || !micInput) return false;
    ensureSessionStarted(at);
    // Checked after the session start, so a failure recorded during that call also stops the
    // append.
    if (recordingFailure.value) return false;
    if (!micInput->isReadyForMoreMediaData()) {
        if (owner == MicSampleAppendOwner::mux) return false;
        micBackpressure.noteNotReady();
        // The comparison is strict: a run of drops equal to the maximum is still tolerated, and
        // the microphone is given up once the run exceeds it.
        if (micBackpressure.consecutiveDrops() > micBackpressure.maximumConsecutiveDrops())
            markMicUnavailable("encoder-backpressure-exhausted", false, false);
        else
            log("mic append: input not ready; bounded drop count=" +
                std::to_string(micBackpressure.totalDrops()));
        return false;
    }
    auto sample = makeMicSampleBuffer(buffer, at);
    if (!sample) return false;
    if (micInput->append(*sample)) {
        // Keeps the earliest time instead of the first one appended, because audio need not reach
        // the writer in time order across callers.
        if (at.isNumeric() && (!firstPersistedMediaPTS || at < *firstPersistedMediaPTS))
            firstPersistedMediaPTS = at;
        if (owner == MicSampleAppendOwner::capture) micBackpressure.noteAccepted();
        return true;
    }
    // A failed writer takes the whole recording with it, not just this track, so the failure is
    // recorded for the recording and not for the microphone.
    if (writer->status() == AssetWriterStatus::failed) {
        markRecordingError(NativeRecordingFailure(
            "mic append: writer failed: " + writerErrorText(*writer), std::nullopt, std::nullopt));
        return false;
    }
    if (owner == MicSampleAppendOwner::mux) {
        // The writer itself has not failed here, so the refusal may concern the microphone input
        // alone. The policy weighs the writer's error and the state of the system track, and
        // either ends the recording or gives up the microphone only.
        const auto decision = RecorderLifecyclePolicy::micMuxAppendFailureDecision(
            MicMuxAppendFailureSignal::writerAppendRejected, writer->status(),
            writer->error().has_value(), coreState.continuity().system,
            coreState.systemEvidence().acceptedSampleFrames);
        if (decision.kind() == MicMuxAppendFailureDecision::Kind::failRecording)
            markRecordingError(
                NativeRecordingFailure("mic container maintenance: writer-global-or-ambiguous",
                                       std::nullopt, std::nullopt));
        else
            markMicUnavailable("mux-writer-append-rejected", false, false);
        return false;
    }
    // With the writer still working, a refused capture buffer costs the microphone track and
    // leaves the recording running.
    markMicUnavailable("writer-append-failed", false, false);
    return false;
}

std::optional<platform::media::SampleBuffer> SystemAudioRecorder::makeMicSampleBuffer(
    const PCMBuffer& buffer, const MediaTime& pts) const {
    if (!micFormatDescription || buffer.frameLength() == 0) return std::nullopt;
    const auto& format = buffer.format();
    const float* const* channels = buffer.floatChannelData();
    // The copy below reads one array per channel, so interleaved audio is refused here.
    if (!channels || format.isInterleaved()) {
        log("mic append: CMSampleBufferCreate failed: -12731");
        return std::nullopt;
    }
    auto sample = platform::media::SampleBuffer::makeFloat32(
        pts, buffer.frameLength(), format.sampleRate(), format.channelCount());
    for (std::uint32_t c = 0; c < format.channelCount(); ++c)
        std::copy_n(channels[c], buffer.frameLength(), sample.floatChannel(c));
    return sample;
}

void SystemAudioRecorder::submitPairedMicrophoneSyncEvidence(const PCMBuffer& buffer,
                                                             const MediaTime& writerPTS) {
    if (!writerPTS.isNumeric() || !sessionStartPTS || !sessionStartPTS->isNumeric()) return;
    const MediaTime offset = writerPTS - *sessionStartPTS;
    if (!offset.isNumeric() || offset < MediaTime::zero()) return;
    const auto& format = buffer.format();
    // The evidence compares both tracks at 16 kHz mono. The canonical microphone format already
    // has that shape, so the samples are handed over without the averaging that the system track
    // needs.
    if (format.commonFormat() != platform::audio::CommonFormat::float32 ||
        format.channelCount() != 1 || std::lround(format.sampleRate()) != 16000)
        return;
    const MediaTime startFrame = offset.convertScale(16000);
    if (!startFrame.isNumeric() || startFrame.value < 0) return;
    const float* const* channels = buffer.floatChannelData();
    if (!channels || !channels[0]) return;
    // Reserved only after the checks have passed, so unlike the system path there is no exit that
    // would have to cancel it.
    auto reservation = pairedSourceSyncEvidence->reserve(RecorderSourceKind::microphone,
                                                         pairedSourceSyncRouteGeneration);
    if (!reservation) return;
    std::vector<float> samples(channels[0], channels[0] + buffer.frameLength());
    pairedSourceSyncEvidence->submit(*reservation, startFrame.value, std::move(samples));
}

bool SystemAudioRecorder::resolveDeferredMicRecoveryAfterFrames() {
    auto episode = coreState.microphoneRecovery();
    // An episode that awaits frames belongs to the other branch in appendMicBuffer, which counts
    // it as a successful restart. This one closes an episode whose replacement has not got that
    // far.
    if (!episode.isActive() || episode.isAwaitingFrames()) return false;
    (void)episode.resolveDeferredWithoutReplacement();
    coreState.replaceMicrophoneRecovery(episode);
    cancelMicRecoveryDeadlines();
    // Both marks are cleared with the episode; left set, they would still announce a restart that
    // is no longer wanted.
    micRestartPending = false;
    micRecoveryDeferredForSystemHAL = false;
    return true;
}

bool SystemAudioRecorder::admitMicFrameGapRecoveryIfNeeded(std::int64_t atMs) {
    platform::dispatchPreconditionOnQueue(*queue);
    // The watchdog holds back while capture is meant to be quiet (stop, suspend, closed lid) and
    // while other work may already be settling the input: a pending candidate, an authority read
    // or a configuration probe.
    if (!includeMic || coreState.isStopping() || suspendFence.isActive() ||
        lidSleepHold.isActive() || coreState.microphoneTransaction().candidate() ||
        micAuthorityReadInFlight || micConfigurationProbeWindow.baseline())
        return false;
    const std::int64_t triggerMs =
        RecorderCoreState::recorderSystemRecoveryConfiguration().watchdogTriggerMs();
    // The gap is judged from the end of the last accepted buffer, not its start, so a long buffer
    // does not count as silence. The last wake time is passed along so that time asleep can be
    // taken into account.
    const auto decision = MicAcceptedFrameGapWatchdogPolicy::decide(
        coreState.continuity().mic, coreState.microphoneEvidence().acceptedSampleFrames,
        micLastAcceptedFrameEndMonotonicAtMs, atMs, triggerMs, lastWakeMonotonicAtMs);
    if (decision != MicAcceptedFrameGapDecision::recover) return false;
    auto continuity = coreState.continuity();
    // Moving the track out of its healthy state also matters later: handleMicInputAuthorityAnswer
    // allows a lease only while the microphone is healthy.
    continuity.beginMicRecovery();
    coreState.replaceContinuity(continuity);
    micLastErrorCode = "accepted-frame-gap";
    const auto gap = MicAcceptedFrameGapWatchdogPolicy::observedGapMs(
        micLastAcceptedFrameEndMonotonicAtMs, atMs, lastWakeMonotonicAtMs);
    log("audio_input_frame_gap_recovery_started gapMs=" + std::to_string(gap.value_or(0)) +
        " thresholdMs=" + std::to_string(triggerMs));
    writeStatus();
    const auto& active = coreState.microphoneTransaction().active();
    // Must be set before the request, which may launch the read at once and copies this value into
    // it. If the count has grown by the time the answer arrives, the source has recovered and is
    // not replaced.
    micAuthorityRecoveryBaselineAcceptedFrames = active ? active->writerAcceptedRealFrames : 0;
    requestMicInputAuthorityRefresh(
        MicInputAuthorityObservationTrigger::activeConfigurationChanged);
    return true;
}

}  // namespace zelvar::audio
