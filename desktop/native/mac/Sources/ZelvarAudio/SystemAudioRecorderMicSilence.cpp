// Silence of the microphone track: gap silence that closes a short hole, the mux that keeps the
// microphone track moving with synthetic silence while system audio arrives and the microphone
// does not, the tail that closes the rest of such an outage when the microphone returns, and the
// gate of these synthetic appends. Silence is counted in whole frames and written in chunks of
// at most one second, so no call holds the state queue for long.
#include <cmath>
#include <cstdio>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudio/SystemAudioRecorderUtilities.h"

namespace zelvar::audio {

using platform::media::AssetWriterStatus;
using platform::media::MediaTime;

namespace {

// A zero-filled buffer of `frames` frames whose length equals its capacity.
std::shared_ptr<platform::audio::PCMBuffer> silenceBuffer(
    const platform::audio::AudioFormat& format, std::uint32_t frames) {
    // Gives null when the allocation fails or the format has no float channels, so callers must
    // check before appending.
    auto buffer = platform::audio::PCMBuffer::make(format, frames);
    if (!buffer || !buffer->floatChannelData()) return nullptr;
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount(); ++c)
        std::fill_n(buffer->floatChannelData()[c], frames, 0.0f);
    return buffer;
}

}  // namespace

// Fills a gap from the given time and returns true when it is closed or there was nothing to fill.
// A failure part way keeps the chunks already accepted, and nextExpectedMicPTS then points to the
// end of the last one.
bool SystemAudioRecorder::appendMicSilence(const MediaTime& duration, const MediaTime& at) {
    if (!micCanonicalFormat) {
        markMicUnavailable("canonical-format-unavailable", false, false);
        return false;
    }
    const double requested = duration.isNumeric() ? duration.seconds() : std::nan("");
    // A non-numeric duration has become NaN and is treated like an empty or negative gap: success
    // without writing.
    if (!std::isfinite(requested) || requested <= 0) return true;
    if (requested > kMaximumGapSilenceSeconds) {
        log("mic gap: rejected unbounded silence reason=gap duration=" + secondsText(requested) +
            "s");
        return false;
    }
    const auto rate = static_cast<std::int32_t>(std::lround(micCanonicalFormat->sampleRate()));
    if (rate <= 0) {
        markMicUnavailable("canonical-format-unavailable", false, false);
        return false;
    }
    // A gap shorter than a frame still gets one frame. At 48000 Hz a gap of 2.5 s is 120000
    // frames, written as 48000, 48000 and 24000.
    const std::int64_t totalFrames = std::max<std::int64_t>(duration.convertScale(rate).value, 1);
    std::int64_t written = 0;
    while (written < totalFrames) {
        const auto frames =
            static_cast<std::uint32_t>(std::min<std::int64_t>(totalFrames - written, rate));
        auto silence = silenceBuffer(*micCanonicalFormat, frames);
        if (!silence) {
            markMicUnavailable("silence-allocation-failed", false, false);
            return false;
        }
        // Each position is computed from the start and the whole frame count, so no rounding error
        // builds up from chunk to chunk.
        const MediaTime cursor = at + MediaTime::make(written, rate);
        if (!appendCanonicalMicBuffer(*silence, cursor, MicSampleAppendOwner::capture))
            return false;
        written += frames;
        nextExpectedMicPTS = at + MediaTime::make(written, rate);
    }
    if (micSilenceLogged <= 9) {
        log("mic gap: inserted " + secondsText(static_cast<double>(written) / rate) + "s silence");
        ++micSilenceLogged;
    }
    return true;
}

// Closes the rest of an outage from the mux's cursor and returns the time at which real audio can
// follow. It returns nullopt when the tail is refused or not yet finished; accepted chunks remain
// recorded in micMuxProgress, so a later call has to continue from its nextPTS, as any other start
// is rejected.
std::optional<MediaTime> SystemAudioRecorder::appendMicMuxTailSilence(const MediaTime& duration,
                                                                      const MediaTime& at) {
    if (!micCanonicalFormat || !micMuxProgress.nextPTS || at != *micMuxProgress.nextPTS)
        return std::nullopt;
    const double requested = duration.isNumeric() ? duration.seconds() : std::nan("");
    if (!std::isfinite(requested)) return std::nullopt;
    if (requested <= 0) return at;
    if (requested > kMaximumGapSilenceSeconds) return std::nullopt;
    const auto rate = static_cast<std::int32_t>(std::lround(micCanonicalFormat->sampleRate()));
    if (rate <= 0) return std::nullopt;
    // The tail ends at a whole frame: its length is rounded up to the track's rate.
    const MediaTime scaled = duration.convertScale(rate);
    std::int64_t totalFrames = scaled.value;
    // Conversion to the track's rate may round down. A length of 4800.048 frames becomes 4800,
    // which is shorter than asked, so one frame is added and the tail ends at 4801.
    if (MediaTime::make(totalFrames, rate) < duration) ++totalFrames;
    const MediaTime end = at + MediaTime::make(totalFrames, rate);

    MediaTime cursor = at;
    for (int chunk = 0;
         chunk < MicMuxProgressPolicy::maximumRecoveryTailChunksPerInvocation && cursor < end;
         ++chunk) {
        // Asked before every chunk, because the previous append can leave the input unable to take
        // more.
        if (!canAttemptMicContainerMaintenanceAppend()) return std::nullopt;
        const std::int64_t remaining = (end - cursor).convertScale(rate).value;
        const std::int64_t frames = std::min<std::int64_t>(remaining, rate);
        auto silence = frames > 0
                           ? silenceBuffer(*micCanonicalFormat, static_cast<std::uint32_t>(frames))
                           : nullptr;
        if (!silence) {
            if (micMuxAllocationWarningsLogged <= 2) {
                log("mic mux tail: silence allocation failed frames=" + std::to_string(frames));
                ++micMuxAllocationWarningsLogged;
            }
            return std::nullopt;
        }
        if (!appendCanonicalMicBuffer(*silence, cursor, MicSampleAppendOwner::mux))
            return std::nullopt;
        const MediaTime bufferEnd = cursor + MediaTime::make(silence->frameLength(), rate);
        // The writer already holds this chunk and it cannot be taken back. If the cursor refuses
        // it, the two no longer agree and the recording is failed.
        if (!micMuxProgress.recordAccepted(cursor, bufferEnd)) {
            markRecordingError(
                NativeRecordingFailure("mic mux tail: accepted cursor discontinuity"));
            return std::nullopt;
        }
        cursor = bufferEnd;
    }
    // The chunk limit was reached before the end. Progress was made, but real audio must not
    // follow yet.
    if (cursor < end) return std::nullopt;
    return cursor;
}

// Writes at most one chunk per call, so the track advances only as calls keep coming with newer
// times.
void SystemAudioRecorder::advanceMicMuxForSystemOnlyOutageIfNeeded(std::optional<MediaTime> to) {
    if (coreState.isStopping() || captureStoppedAtMs || recordingFailure.value || !writer) return;
    // An authority read, its recovery baseline or a candidate source means that the microphone may
    // be about to change; the policy is told so before it decides.
    const bool sourceChangePending = micAuthorityRecoveryBaselineAcceptedFrames.has_value() ||
                                     micAuthorityReadInFlight ||
                                     coreState.microphoneTransaction().candidate().has_value();
    const auto& episode = coreState.microphoneRecovery();
    const bool advance = MicMuxProgressPolicy::shouldAdvance(
        coreState.continuity().mic, episode.isActive(), episode.isRouteRearm(),
        micInputRetainedForPhysicalRouteRearm, sourceChangePending,
        coreState.microphoneEvidence().acceptedSampleFrames, coreState.continuity().system,
        coreState.systemEvidence().acceptedSampleFrames, nextExpectedMicPTS.has_value(),
        writer->status() == AssetWriterStatus::writing, writer->error().has_value());
    if (!advance || !to || !micCanonicalFormat || !nextExpectedMicPTS) return;

    const MediaTime target = *to - MediaTime::make(MicMuxProgressPolicy::liveLagMs, 1000);
    // The first chunk starts where the microphone's own audio was expected to continue, and later
    // ones follow the previous chunk.
    const MediaTime cursor = micMuxProgress.nextPTS ? *micMuxProgress.nextPTS : *nextExpectedMicPTS;
    // Only the presence of a duration matters here: the chunk below always has the policy's
    // maximum length. Silence is measured against a target that trails the given time by
    // liveLagMs.
    if (!MicMuxProgressPolicy::nextChunkDuration(target - cursor)) return;
    if (!canAttemptMicContainerMaintenanceAppend()) return;
    const double frames =
        std::round(micCanonicalFormat->sampleRate() * MicMuxProgressPolicy::maximumChunkSeconds);
    // Written as a negated comparison so that NaN is rejected along with anything below one frame.
    if (!(frames >= 1)) return;
    auto silence = silenceBuffer(*micCanonicalFormat, static_cast<std::uint32_t>(frames));
    if (!silence) return;
    // On failure the cursor has not moved, so the next call tries the same position again.
    if (!appendCanonicalMicBuffer(*silence, cursor, MicSampleAppendOwner::mux)) return;
    const MediaTime end = cursor + duration(*silence);
    // Read before recordAccepted, which records the start; afterwards the first chunk could not be
    // told from later ones.
    const bool firstChunk = !micMuxProgress.startPTS.has_value();
    if (!micMuxProgress.recordAccepted(cursor, end)) {
        markRecordingError(NativeRecordingFailure("mic mux: accepted cursor overflow"));
        return;
    }
    if (firstChunk) {
        refreshEchoCancellationForCurrentRoutes();
        writeStatus();
    }
}

// Gates the mux and tail appends. A recording that is closing or has no input gives a quiet false,
// and a healthy writer answers with its readiness, where false just means to try again later.
bool SystemAudioRecorder::canAttemptMicContainerMaintenanceAppend() {
    if (coreState.isStopping() || captureStoppedAtMs || recordingFailure.value || !writer ||
        !micInput)
        return false;
    if (writer->status() == AssetWriterStatus::writing && !writer->error())
        return micInput->isReadyForMoreMediaData();
    // An open recording whose writer is not writing or reports an error cannot be continued by
    // waiting, so this fails the whole recording and not only the microphone.
    markRecordingError(
        NativeRecordingFailure("mic container maintenance: writer-global-or-ambiguous"));
    return false;
}

}  // namespace zelvar::audio
