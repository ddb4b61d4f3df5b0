// Canonical formats, the two-track writer, the microphone converter and the silent system track
// that keeps a microphone-only recording's container holding both tracks.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "ZelvarAudio/StartupProfile.h"
#include "ZelvarAudio/SystemAudioRecorder.h"
#include "zelvar/platform/os_version.h"

namespace zelvar::audio {

using platform::PlatformError;
using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using platform::media::AACInputSettings;
using platform::media::AssetWriterStatus;
using platform::media::MediaTime;

namespace {

// The same constants feed the canonical PCM formats and the AAC track settings, so a change here
// moves both sides together: 48000 Hz stereo for the system track, 16000 Hz mono for the
// microphone.
constexpr double kSystemSampleRate = 48000;
constexpr std::uint32_t kSystemChannels = 2;
constexpr double kMicSampleRate = 16000;
constexpr std::uint32_t kMicChannels = 1;

PlatformError recorderError(std::int64_t code, std::string description) {
    return PlatformError(kRecorderErrorDomain, code, std::move(description));
}

// A format description made from a canonical format's stream description (no channel layout,
// no magic cookie, no extensions): none when the description is not linear PCM.
std::optional<platform::media::FormatDescription> formatDescription(const AudioFormat& format) {
    // A rate of zero or less, or a channel count of zero, also gives none, so both setup methods
    // can treat a missing description as a failed format.
    auto asbd = format.streamDescription();
    if (!asbd.isLinearPCM() || asbd.sampleRate <= 0 || asbd.channelsPerFrame == 0)
        return std::nullopt;
    return platform::media::FormatDescription{asbd};
}

}  // namespace

// Has to run before setupWriter when a microphone track is wanted, because setupWriter adds that
// track only if micFormatDescription is set. Both members are stored after the last check, so a
// throw leaves them as they were.
void SystemAudioRecorder::setupMicWriterFormat() {
    auto format = AudioFormat::make(CommonFormat::float32, kMicSampleRate, kMicChannels, false);
    if (!format) throw recorderError(9, "cannot create canonical mic format");
    auto description = formatDescription(*format);
    if (!description) throw recorderError(6, "mic format description failed: -1");
    micCanonicalFormat = *format;
    micFormatDescription = *description;
}

// The version is tested before anything is built, and the three members are stored last, so a
// failure leaves no half-set system format behind.
void SystemAudioRecorder::setupSystemWriterFormat() {
    if (platform::operatingSystemVersionProvider().operatingSystemVersion() <
        platform::OperatingSystemVersion{14, 4, 0})
        throw recorderError(7, "audio-only system capture requires macOS 14.4 or newer");
    // Non-interleaved, with one plane per channel: makeSystemSampleBuffer refuses interleaved
    // buffers, and the silence loop fills plane by plane.
    auto format =
        AudioFormat::make(CommonFormat::float32, kSystemSampleRate, kSystemChannels, false);
    if (!format) throw recorderError(8, "cannot create canonical system format");
    auto description = formatDescription(*format);
    if (!description)
        throw PlatformError(kOSStatusErrorDomain, -1, "system format description failed: -1");
    systemFormatDescription = *description;
    systemStreamDescription = format->streamDescription();
    systemAudioFormat = *format;
}

// Builds the writer in a fixed order: clear the output path, create, add inputs, publish the
// writer, start the session. The system input is mandatory and its absence throws; the microphone
// input is optional and its absence only marks the microphone unavailable.
void SystemAudioRecorder::setupWriter() {
    // A leftover file has to go first, since AVAssetWriter does not overwrite one. The error_code
    // overload keeps a failed removal from throwing here.
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    StartupProfile::mark("writerBegin", captureDriver.monotonicNowMs());

    // A refused system input is reported under the same stage as a failed creation, with the
    // encoder not yet created. A failed session start below has its own stage and error code.
    auto classifyCreation = [](const PlatformError& error) {
        return NativeRecordingStartupError::classify(
            error, NativeRecordingStartupStage::avassetwriterCreate,
            NativeRecordingStartupErrorCode::unknownError,
            NativeRecordingStartupEncoderState::notCreated, true);
    };
    auto created = writerFactory(output);
    if (!created) throw classifyCreation(created.error());
    // Held locally until the inputs are in place, so a throw before then destroys it and leaves
    // the writer member unchanged.
    std::unique_ptr<platform::media::AssetWriter> newWriter = std::move(*created);
    StartupProfile::mark("writerCreated", captureDriver.monotonicNowMs());

    const AACInputSettings systemSettings{kSystemSampleRate, kSystemChannels, 96000};
    // A refusal by canAddInput and a null from addInput both end as nullptr, so one check covers
    // the two.
    platform::media::AssetWriterInput* newSystemInput =
        newWriter->canAddInput(systemSettings) ? newWriter->addInput(systemSettings) : nullptr;
    if (!newSystemInput) throw classifyCreation(recorderError(1, "cannot add system-audio input"));
    systemInput = newSystemInput;

    if (micFormatDescription) {
        const AACInputSettings micSettings{kMicSampleRate, kMicChannels, 32000};
        micInput = newWriter->canAddInput(micSettings) ? newWriter->addInput(micSettings) : nullptr;
        if (!micInput) markMicUnavailable("writer-input-unavailable", false, false);
    }
    writer = std::move(newWriter);
    StartupProfile::mark("inputsAdded", captureDriver.monotonicNowMs());

    try {
        // Comes after the inputs because AVAssetWriter accepts no new ones once writing has
        // started. The session begins at the host clock's present time, not at zero.
        startWriterSession(hostClockNow());
    } catch (const PlatformError& error) {
        throw NativeRecordingStartupError::classify(
            error, NativeRecordingStartupStage::avassetwriterStartSession,
            NativeRecordingStartupErrorCode::writerStartFailed,
            NativeRecordingStartupEncoderState::preparing, false);
    }
}

// Copies the PCM planes into a new sample buffer whose first frame is stamped with the given time,
// so the result does not depend on the source buffer's memory. An empty buffer or a missing system
// format gives none without a log line; an unreadable layout is logged.
std::optional<platform::media::SampleBuffer> SystemAudioRecorder::makeSystemSampleBuffer(
    const platform::audio::PCMBuffer& buffer, const MediaTime& at) const {
    const auto& format = buffer.format();
    const float* const* channels = buffer.floatChannelData();
    if (!systemFormatDescription || buffer.frameLength() == 0) return std::nullopt;
    if (!channels || format.isInterleaved()) {
        log("system silence: CMSampleBufferCreate failed: -12731");
        return std::nullopt;
    }
    auto sample = platform::media::SampleBuffer::makeFloat32(
        at, buffer.frameLength(), format.sampleRate(), format.channelCount());
    for (std::uint32_t c = 0; c < format.channelCount(); ++c)
        std::copy_n(channels[c], buffer.frameLength(), sample.floatChannel(c));
    return sample;
}

// The run length is read before this drop is counted, so 0 marks the first drop of a run, which is
// logged. In the stop phase each drop is logged. The printed count is the total, not the length of
// the run.
void SystemAudioRecorder::noteSystemMuxBackpressure(const std::string& phase) {
    const std::int64_t previousRun = systemMuxBackpressure.consecutiveDrops();
    systemMuxBackpressure.noteNotReady();
    if (phase == "stop" || previousRun == 0 ||
        previousRun == systemMuxBackpressure.maximumConsecutiveDrops())
        log("system_mux_progress_skipped reason=input-not-ready phase=" + phase +
            " count=" + std::to_string(systemMuxBackpressure.totalDrops()));
}

// Returns true only when the writer took the sample, so a caller must not move its cursor on
// false. An input that is not ready is counted as backpressure and can be tried again later; a
// rejected append or a failed writer marks the whole recording as failed.
bool SystemAudioRecorder::appendSystemMuxSample(const platform::media::SampleBuffer& sample,
                                                const std::string& phase) {
    // A recorded failure closes this gate, as does the capture stop time, so any catch-up at stop
    // has to run before captureStoppedMonotonicAtMs is set.
    if (systemSourceAppendFence.isFenced() || captureStoppedMonotonicAtMs || !sessionStarted ||
        recordingFailure.value || !writer || !systemInput)
        return false;
    switch (writer->status()) {
        case AssetWriterStatus::writing:
            // Asked before the append because AVAssetWriterInput raises an exception when media is
            // appended while it is not ready.
            if (!systemInput->isReadyForMoreMediaData()) {
                noteSystemMuxBackpressure(phase);
                return false;
            }
            if (!systemInput->append(sample)) {
                markRecordingError(NativeRecordingFailure("system mux: writer append rejected",
                                                          std::nullopt, std::nullopt));
                log("system_mux_progress_skipped reason=writer-append-rejected phase=" + phase);
                return false;
            }
            // First times are stored after a successful append and never replaced, so they name
            // media the writer accepted. A non-numeric time is not stored.
            if (sample.presentationTime.isNumeric()) {
                if (!firstPersistedMediaPTS) firstPersistedMediaPTS = sample.presentationTime;
                if (!echoCancellationFirstPersistedSystemPTS)
                    echoCancellationFirstPersistedSystemPTS = sample.presentationTime;
            }
            systemMuxBackpressure.noteAccepted();
            return true;
        case AssetWriterStatus::failed:
            markRecordingError(NativeRecordingFailure("system mux: writer failed"));
            log("system_mux_progress_skipped reason=writer-failed phase=" + phase);
            return false;
        default:
            return false;
    }
}

// Fills the system track with silence from its cursor up to the given time, while the microphone
// has delivered and the system source has not. The work per call is bounded in chunks: a live call
// leaves the rest for a later one, while a stop call treats a rest as failure.
void SystemAudioRecorder::advanceSystemMuxForMicOnlyArtifactIfNeeded(std::optional<MediaTime> to,
                                                                     const std::string& reason) {
    if (systemSourceAppendFence.isFenced()) return;
    const bool isStop = reason == "stop";
    // A live call can be held back here; a stop call skips the hold because it has to catch up.
    if (!isStop && systemMuxProgress.holdsSyntheticProgress(captureDriver.monotonicNowMs(), 5000))
        return;
    if (!writer || writer->status() != AssetWriterStatus::writing) return;
    // Once a real system frame has been accepted, no more silence is made, as it could overlap
    // real audio.
    if (coreState.systemEvidence().acceptedSampleFrames != 0) return;
    if (coreState.microphoneEvidence().acceptedSampleFrames <= 0 || !to) return;

    const bool firstSyntheticAppend = !systemMuxProgress.nextPTS.has_value();
    // The first call starts at the session start; later ones resume where the last accepted chunk
    // ended.
    std::optional<MediaTime> start =
        systemMuxProgress.nextPTS ? systemMuxProgress.nextPTS : sessionStartPTS;
    if (!start || !systemAudioFormat || !systemInput) return;
    if (!systemInput->isReadyForMoreMediaData()) {
        noteSystemMuxBackpressure(reason);
        return;
    }
    double remaining = (*to - *start).seconds();
    // An invalid time can give a value that is not finite, and zero or less means the silence
    // already reaches the target.
    if (!std::isfinite(remaining) || remaining <= 0) return;

    const double rate = systemAudioFormat->sampleRate();
    const int maximumChunks = isStop ? SystemMuxProgressPolicy::maximumStopChunksPerInvocation
                                     : SystemMuxProgressPolicy::maximumLiveChunksPerInvocation;
    double appendedSeconds = 0;
    bool appendFailed = false;
    for (int chunk = 0; chunk < maximumChunks && remaining > 0; ++chunk) {
        const double chunkSeconds =
            std::min(remaining, SystemMuxProgressPolicy::maximumChunkSeconds);
        // At 48000 Hz a chunk of 0.25 s gives 12000 frames. A rest of 0.00001 s gives 0.48,
        // floored to 0 and raised to 1, because makeSystemSampleBuffer returns none for an empty
        // buffer.
        const auto frames =
            static_cast<std::uint32_t>(std::max(1.0, std::floor(rate * chunkSeconds)));
        auto silence = platform::audio::PCMBuffer::make(*systemAudioFormat, frames);
        if (!silence) {
            appendFailed = true;
            break;
        }
        silence->setFrameLength(frames);
        // Silence is written as zero samples, never as whatever the allocation held.
        for (std::uint32_t c = 0; c < systemAudioFormat->channelCount(); ++c)
            std::fill_n(silence->floatChannelData()[c], frames, 0.0f);
        auto sample = makeSystemSampleBuffer(*silence, *start);
        if (!sample || !appendSystemMuxSample(*sample, reason)) {
            appendFailed = true;
            break;
        }
        // The cursor moves by whole frames over the sample rate, not by the rounded seconds, and
        // only after the append, so a failed chunk leaves it at the end of the last accepted one.
        start = *start + MediaTime::make(frames, static_cast<std::int32_t>(rate));
        systemMuxProgress.nextPTS = start;
        systemSyntheticMux.add(frames, rate);
        appendedSeconds += frames / rate;
        remaining -= frames / rate;
    }
    if (appendFailed) return;
    // Flooring can leave less than one frame, about 0.00002 s at 48000 Hz, which the 1 ms
    // tolerance ignores. A larger rest means the chunk limit was reached: 0.25 s is logged as
    // durationMs=250.
    if (isStop && remaining > 0.001) {
        markRecordingError(NativeRecordingFailure("system mux: bounded stop catch-up exceeded",
                                                  std::nullopt, std::nullopt));
        log("system_mux_progress_skipped reason=bounded-stop-catch-up-exceeded phase=stop "
            "durationMs=" +
            std::to_string(static_cast<std::int64_t>(std::ceil(remaining * 1000))));
    } else if (firstSyntheticAppend || isStop) {
        log("system_mux_progress_appended reason=mic-only-container-preservation phase=" + reason +
            " durationMs=" +
            std::to_string(static_cast<std::int64_t>(std::round(appendedSeconds * 1000))) +
            " sourceProof=false");
    }
}

}  // namespace zelvar::audio
