// Measurements of every system buffer the writer accepted: the monotonic anchors that liveness,
// gap reconciliation and the stop path read, the accepted-frame evidence, the level meter, and
// a 16 kHz mono copy of the audio for the clock-sync comparison of the two tracks. Nothing here
// changes what is written to the file.
#include <cmath>
#include <cstring>

#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

using platform::media::MediaTime;
namespace pcm_flags = platform::media::pcm_flags;

namespace {

constexpr float kAudibleAmplitude = 0.0017782794f;  // -55 dBFS

// Zero has no logarithm, so it is reported as -120 dB. That value is not a floor: an amplitude of
// 0.1 gives -20 dB, and a positive amplitude under 0.000001 still comes out below -120.
float decibels(double amplitude) {
    return amplitude > 0 ? static_cast<float>(20.0 * std::log10(amplitude)) : -120.0f;
}

bool isFloatPCM(const platform::audio::AudioStreamBasicDescription& format) {
    return format.isLinearPCM() && (format.formatFlags & pcm_flags::kIsFloat) != 0;
}

}  // namespace

// Two clocks meet here. The anchors are monotonic milliseconds taken from acceptedAtMs, while the
// evidence and the level meter use wall-clock seconds, so the two kinds of value must not be
// compared.
void SystemAudioRecorder::updateAcceptedSystemTrackMeasurements(
    const platform::audio::AudioBufferList& list,
    const platform::audio::AudioStreamBasicDescription& format, std::int64_t frameCount,
    std::int64_t acceptedAtMs) {
    const double wall = captureDriver.wallNowMs() / 1000.0;
    const bool isFirst = !systemFirstFrameMonotonicAtMs;
    if (isFirst) {
        systemFirstFrameMonotonicAtMs = acceptedAtMs;
        // Shared with the microphone path: whichever track has a buffer accepted first sets it,
        // and the other leaves it alone.
        if (!encoderAcceptedAtMs) encoderAcceptedAtMs = acceptedAtMs;
    }

    const double durationMs = static_cast<double>(frameCount) / format.sampleRate * 1000.0;
    const double ceiling = std::ceil(durationMs);
    std::int64_t endMs = 0;
    // The duration is rounded up to whole milliseconds, with a minimum of 1. For 1024 frames at 48
    // kHz it is 21.33 ms, so the span is 22 and a buffer accepted at 1000 ends at 1022. A zero or
    // non-finite duration counts as 1; -1 marks one too large for the integer.
    const std::int64_t span = std::isfinite(ceiling) && ceiling >= 1
                                  ? (ceiling < 9.2e18 ? static_cast<std::int64_t>(ceiling) : -1)
                                  : 1;
    // When the end cannot be represented the anchor is cleared, so that readers do not take the
    // previous buffer's end for this one's.
    if (span >= 0 && !__builtin_add_overflow(acceptedAtMs, span, &endMs))
        systemLastAcceptedFrameEndMonotonicAtMs = endMs;
    else
        systemLastAcceptedFrameEndMonotonicAtMs.reset();
    systemLastAcceptedFrameMonotonicAtMs = acceptedAtMs;

    // This is a copy, so the new record takes effect only when it is put back into the core state.
    auto evidence = coreState.systemEvidence();
    evidence.record(wall, frameCount, durationMs);
    coreState.replaceSystemEvidence(evidence);
    if (isFirst) writeStatus();

    // Buffers that are not float have their anchors and evidence updated above, but take no part
    // in the level figures.
    if (!isFloatPCM(format)) return;
    float peak = 0;
    std::int64_t audible = 0;
    double sumAbsolute = 0;
    double sumSquares = 0;
    std::int64_t n = 0;
    for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) {
        const auto& buffer = list.mBuffers[b];
        if (!buffer.mData) continue;
        const auto* samples = static_cast<const float*>(buffer.mData);
        const std::size_t count = buffer.mDataByteSize / sizeof(float);
        for (std::size_t i = 0; i < count; ++i) {
            const float magnitude = std::fabs(samples[i]);
            peak = std::max(peak, magnitude);
            if (magnitude >= kAudibleAmplitude) ++audible;
            sumAbsolute += magnitude;
            sumSquares += static_cast<double>(samples[i]) * samples[i];
        }
        n += static_cast<std::int64_t>(count);
    }
    // A list without any samples would otherwise divide by zero below.
    if (n == 0) return;
    const float rmsDb = decibels(std::sqrt(sumSquares / n));
    const float peakDb = decibels(peak);
    systemSignalEvidence.record(static_cast<float>(sumAbsolute / n), peak, n, audible);
    // The signal evidence takes in this buffer either way; the displayed levels change at most
    // once per half second. A buffer 0.2 s after the last update is recorded but not displayed.
    if (wall - lastSystemLevelAt >= 0.5) {
        lastSystemLevelAt = wall;
        systemRMSDb = rmsDb;
        systemPeakDb = peakDb;
    }
}

void SystemAudioRecorder::submitPairedSystemSyncEvidence(
    const platform::audio::AudioBufferList& list,
    const platform::audio::AudioStreamBasicDescription& format, std::int64_t frameCount,
    const MediaTime& writerPTS) {
    if (!writerPTS.isNumeric() || !sessionStartPTS || !sessionStartPTS->isNumeric()) return;
    const MediaTime offset = writerPTS - *sessionStartPTS;
    if (!offset.isNumeric() || offset < MediaTime::zero()) return;
    // The position is counted in 16 kHz frames from the session start: a buffer written 0.5 s into
    // the session starts at frame 8000.
    const MediaTime startFrame = offset.convertScale(16000);
    if (!startFrame.isNumeric() || startFrame.value < 0 || frameCount <= 0) return;
    if (!isFloatPCM(format) || format.bitsPerChannel != 32 || format.channelsPerFrame < 1 ||
        std::lround(format.sampleRate) != 48000)
        return;

    auto reservation = pairedSourceSyncEvidence->reserve(RecorderSourceKind::system,
                                                         pairedSourceSyncRouteGeneration);
    // From here on each exit has to either submit or cancel the reservation.
    if (!reservation) return;
    if (list.mNumberBuffers == 0 || frameCount < 3) {
        pairedSourceSyncEvidence->cancel(*reservation);
        return;
    }
    const std::uint32_t used = std::min(list.mNumberBuffers, format.channelsPerFrame);
    for (std::uint32_t b = 0; b < used; ++b) {
        const auto& buffer = list.mBuffers[b];
        // The loop below reads up to frameCount floats from each buffer, so 480 frames need 1920
        // bytes. The product is formed in 64 bits so that it cannot wrap.
        if (!buffer.mData || static_cast<std::uint64_t>(buffer.mDataByteSize) <
                                 static_cast<std::uint64_t>(frameCount) * sizeof(float)) {
            pairedSourceSyncEvidence->cancel(*reservation);
            return;
        }
    }
    // Channels averaged to mono, every three samples averaged into one: 48 kHz to 16 kHz.
    const std::int64_t m = frameCount / 3;
    // Frames beyond the last full group of three are left out: 1024 frames give 341 samples and
    // drop one. Nothing is carried over, because the next buffer's position comes from its own
    // writer time.
    std::vector<float> samples(static_cast<std::size_t>(m), 0.0f);
    // With two buffers, six source samples are summed into one output sample, hence a divisor of
    // 6.
    const auto divisor = static_cast<float>(used * 3);
    for (std::uint32_t b = 0; b < used; ++b) {
        const auto* source = static_cast<const float*>(list.mBuffers[b].mData);
        for (std::int64_t j = 0; j < m; ++j)
            samples[j] += source[3 * j] + source[3 * j + 1] + source[3 * j + 2];
    }
    for (auto& sample : samples) sample /= divisor;
    pairedSourceSyncEvidence->submit(*reservation, startFrame.value, std::move(samples));
}

}  // namespace zelvar::audio
