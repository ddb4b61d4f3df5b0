// Internals shared by the files of the offline echo cancellation's renderer (entry, model
// selection, linear and adaptive rendering, helpers): constants, time conversions and the
// writer of the cancellation track. Not part of the renderer's interface.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "zelvar/platform/media/caf_file.h"
#include "zelvar/platform/media/media_time.h"

namespace zelvar::audio::echo_renderer_internal {

namespace media = platform::media;
using platform::PlatformError;

inline constexpr double kSampleRate = 16000.0;
inline constexpr std::int32_t kTimescale = 16000;
// 2^63 as a double: the first value that no longer fits a signed 64-bit integer.
inline constexpr double kTwoPow63 = 9223372036854775808.0;

inline std::unexpected<PlatformError> rendererFailure(RendererError error) {
    return std::unexpected(makeRendererError(error));
}

// Round half away from zero.
inline double roundHalfAway(double x) { return std::round(x); }

// The seconds-to-time conversion at timescale 16000, as a frame count; 0 when negative, not
// finite or out of range.
inline std::int64_t framesOf(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return 0;
    const media::MediaTime t = media::MediaTime::fromSeconds(seconds, kTimescale);
    if (!t.isNumeric() || t.value < 0) return 0;
    return t.value;
}

inline media::MediaTime secondsTime(double seconds) {
    return media::MediaTime::fromSeconds(seconds, kTimescale);
}

inline media::MediaTime framesTime(std::int64_t frames) {
    return media::MediaTime::make(frames, kTimescale);
}

// Milliseconds elapsed on the task's clock since `startMs`.
inline std::chrono::duration<double, std::milli> since(const AcousticEchoCancellationTask& task,
                                                       std::int64_t startMs) {
    return std::chrono::duration<double, std::milli>(static_cast<double>(task.nowMs() - startMs));
}

// Writes blocks of the cancellation track through the CAF writer, waiting for the input as the
// caller's rules say.
struct TrackWriter {
    std::unique_ptr<media::CAFFileWriter> writer;
    media::CAFFileWriter::Input* input = nullptr;
};

enum class WaitRule { linear, adaptive };

AcousticEchoCancellationRenderer::Result<TrackWriter> openTrackWriter(
    const std::filesystem::path& output, std::optional<std::int64_t> deadlineMs,
    const AcousticEchoCancellationTask& task);

// Appends one block at track frame `frame`. The wait for the input backs off from 1 ms to 50 ms
// and gives up after 5 s of sleeping; the adaptive path also ends it at the deadline.
AcousticEchoCancellationRenderer::Result<void> appendBlock(
    TrackWriter& track, std::span<const float> samples, std::int64_t frame, WaitRule rule,
    std::int64_t deadlineMs, const AcousticEchoCancellationTask& task);

AcousticEchoCancellationRenderer::Result<void> appendSilence(
    TrackWriter& track, std::int64_t& cursor, std::int64_t untilFrame, WaitRule rule,
    std::int64_t deadlineMs, const AcousticEchoCancellationTask& task);

}  // namespace zelvar::audio::echo_renderer_internal
