#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>

#include "ZelvarAudioSupport/EchoVectorMath.h"

namespace zelvar::audio {

namespace media = platform::media;
using platform::PlatformError;

namespace {

constexpr double kSampleRate = 16000.0;
constexpr std::int32_t kTimescale = 16000;
// 2^63 as a double: the first value that no longer fits a signed 64-bit integer.
constexpr double kTwoPow63 = 9223372036854775808.0;

std::unexpected<PlatformError> rendererFailure(RendererError error) {
    return std::unexpected(makeRendererError(error));
}

// Round half away from zero.
double roundHalfAway(double x) { return std::round(x); }

// The seconds-to-time conversion at timescale 16000, as a frame count; 0 when negative, not
// finite or out of range.
std::int64_t framesOf(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return 0;
    const media::MediaTime t = media::MediaTime::fromSeconds(seconds, kTimescale);
    if (!t.isNumeric() || t.value < 0) return 0;
    return t.value;
}

media::MediaTime secondsTime(double seconds) {
    return media::MediaTime::fromSeconds(seconds, kTimescale);
}

media::MediaTime framesTime(std::int64_t frames) {
    return media::MediaTime::make(frames, kTimescale);
}

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string correlationBucket(float correlation) {
    const float c = std::fabs(correlation);
    if (c < 0.12f) return "lt012";
    if (c < 0.25f) return "lt025";
    if (c < 0.5f) return "lt050";
    return "gte050";
}

std::string powerBucket(float meanSquare) {
    if (meanSquare < 1e-6f) return "lt1e6";
    if (meanSquare < 1e-4f) return "lt1e4";
    if (meanSquare < 0.01f) return "lt1e2";
    return "gte1e2";
}

std::string gainBucket(float gainDb) {
    if (gainDb < -40) return "ltm40";
    if (gainDb < -25) return "ltm25";
    if (gainDb < -15) return "ltm15";
    return "gtem15";
}

std::string positionBucket(double seconds) {
    if (seconds < 10) return "lt10";
    if (seconds < 60) return "lt60";
    if (seconds < 300) return "lt300";
    if (seconds < 900) return "lt900";
    return "gte900";
}

std::string lengthBucket(double seconds) {
    if (seconds < 10) return "lt10";
    if (seconds < 30) return "lt30";
    if (seconds < 60) return "lt60";
    return "gte60";
}

std::string delayText(std::int64_t baseDelaySamples) {
    return formatted("%.2f", static_cast<double>(baseDelaySamples + 128) * 1000.0 / kSampleRate);
}

std::string driftText(double driftPPM) {
    return std::to_string(static_cast<long long>(roundHalfAway(driftPPM / 10.0) * 10.0));
}

int reasonPriority(AcousticEchoCancellationRejectionReason reason) {
    using R = AcousticEchoCancellationRejectionReason;
    switch (reason) {
        case R::noEligibleWindow:
            return 0;
        case R::insufficientAlignedDuration:
            return 1;
        case R::referenceBelowPower:
            return 2;
        case R::correlationBelowThreshold:
            return 3;
        case R::firNonPositiveDefinite:
        case R::firNonfiniteSolution:
            return 4;
        case R::gainBelowSafeMinimum:
        case R::gainAboveSafeMaximum:
            return 5;
        case R::heldOutValidationFailed:
            return 6;
    }
    return 0;
}

// Milliseconds elapsed on the task's clock since `startMs`.
std::chrono::duration<double, std::milli> since(const AcousticEchoCancellationTask& task,
                                                std::int64_t startMs) {
    return std::chrono::duration<double, std::milli>(static_cast<double>(task.nowMs() - startMs));
}

// Removes a directory tree when it goes out of scope.
class ScratchDirectory {
public:
    explicit ScratchDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    ~ScratchDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A random (version 4) UUID in its upper-case 36-character form.
std::expected<std::string, PlatformError> newUUIDString() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PlatformError::fromErrno(errno, "getrandom"));
        }
        got += static_cast<std::size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0f]);
    }
    return text;
}

// Samples of one decoded buffer as mono 32-bit floats (channels averaged); none when the buffer
// is not float PCM or its data does not match its frame count.
std::optional<std::vector<float>> monoSamples(const media::SampleBuffer& buffer) {
    if (!buffer.formatDescription || !buffer.formatDescription->audioStreamDescription) {
        return std::nullopt;
    }
    const auto& d = *buffer.formatDescription->audioStreamDescription;
    if (!d.isLinearPCM() || (d.formatFlags & media::pcm_flags::kIsFloat) == 0 ||
        d.bitsPerChannel != 32 || d.channelsPerFrame == 0 || buffer.frameCount <= 0) {
        return std::nullopt;
    }
    const auto frames = static_cast<std::size_t>(buffer.frameCount);
    const std::size_t channels = d.channelsPerFrame;
    std::vector<float> out(frames, 0.0f);
    const bool planar = (d.formatFlags & media::pcm_flags::kIsNonInterleaved) != 0;
    if (planar) {
        if (buffer.buffers.size() != channels) return std::nullopt;
        for (std::size_t c = 0; c < channels; ++c) {
            const auto& bytes = buffer.buffers[c];
            if (bytes.empty() || bytes.size() % 4 != 0 || bytes.size() / 4 != frames) {
                return std::nullopt;
            }
            const float* samples = reinterpret_cast<const float*>(bytes.data());
            for (std::size_t i = 0; i < frames; ++i) out[i] += samples[i];
        }
    } else {
        if (buffer.buffers.size() != 1) return std::nullopt;
        const auto& bytes = buffer.buffers[0];
        if (bytes.empty() || bytes.size() % 4 != 0 || bytes.size() / 4 != frames * channels) {
            return std::nullopt;
        }
        const float* samples = reinterpret_cast<const float*>(bytes.data());
        for (std::size_t i = 0; i < frames; ++i) {
            for (std::size_t c = 0; c < channels; ++c) out[i] += samples[i * channels + c];
        }
    }
    if (channels > 1) {
        const float scale = 1.0f / static_cast<float>(channels);
        for (float& s : out) s *= scale;
    }
    return out;
}

// Windowed-sinc kernel for converting a source rate to 16 kHz: `phases` + 1 fractional offsets
// of 2·halfWidth + 1 taps each, low-pass at the lower of the two Nyquist frequencies.
struct ResamplingKernel {
    static constexpr int phases = 512;
    int halfWidth = 0;
    std::vector<float> taps;

    explicit ResamplingKernel(double sourceRate) {
        const double cutoff = std::min(1.0, kSampleRate / sourceRate);
        halfWidth = static_cast<int>(std::ceil(16.0 / cutoff));
        const int width = 2 * halfWidth + 1;
        taps.resize(static_cast<std::size_t>((phases + 1) * width));
        for (int p = 0; p <= phases; ++p) {
            const double fraction = static_cast<double>(p) / phases;
            for (int j = -halfWidth; j <= halfWidth; ++j) {
                const double x = j - fraction;
                const double arg = cutoff * x;
                const double sinc =
                    arg == 0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
                const double w = std::fabs(x) >= halfWidth + 1
                                     ? 0.0
                                     : 0.5 + 0.5 * std::cos(std::numbers::pi * x / (halfWidth + 1));
                taps[static_cast<std::size_t>(p * width + (j + halfWidth))] =
                    static_cast<float>(cutoff * sinc * w);
            }
        }
    }
};

// Writes blocks of the cancellation track through the CAF writer, waiting for the input as the
// caller's rules say.
struct TrackWriter {
    std::unique_ptr<media::CAFFileWriter> writer;
    media::CAFFileWriter::Input* input = nullptr;
};

enum class WaitRule { linear, adaptive };

AcousticEchoCancellationRenderer::Result<TrackWriter> openTrackWriter(
    const std::filesystem::path& output, std::optional<std::int64_t> deadlineMs,
    const AcousticEchoCancellationTask& task) {
    const auto& hint = AcousticEchoCancellationRenderer::trackFormatDescription();
    if (!hint.audioStreamDescription) return rendererFailure(RendererError::sampleBufferFailed);
    auto writer = media::CAFFileWriter::make(output);
    if (!writer) return std::unexpected(writer.error());
    TrackWriter track{std::move(*writer), nullptr};
    const auto& settings = AcousticEchoCancellationRenderer::linearPCMSettings();
    if (deadlineMs) {
        if (auto ok = task.checkDeadline(*deadlineMs); !ok) return std::unexpected(ok.error());
    }
    if (!track.writer->canAddInput(settings, hint)) {
        return rendererFailure(RendererError::cannotAddWriterInput);
    }
    track.input = track.writer->addInput(settings, hint);
    if (!track.input) return rendererFailure(RendererError::cannotAddWriterInput);
    track.input->expectsMediaDataInRealTime = false;
    if (!track.writer->startWriting()) {
        if (auto e = track.writer->error()) return std::unexpected(*e);
        return rendererFailure(RendererError::writerFailed);
    }
    track.writer->startSession(media::MediaTime::zero());
    return track;
}

// Appends one block at track frame `frame`. The wait for the input backs off from 1 ms to 50 ms
// and gives up after 5 s of sleeping; the adaptive path also ends it at the deadline.
AcousticEchoCancellationRenderer::Result<void> appendBlock(
    TrackWriter& track, std::span<const float> samples, std::int64_t frame, WaitRule rule,
    std::int64_t deadlineMs, const AcousticEchoCancellationTask& task) {
    if (rule == WaitRule::adaptive) {
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
    }
    const auto buffer = AcousticEchoCancellationRenderer::makeSampleBuffer(
        samples, framesTime(frame), AcousticEchoCancellationRenderer::trackFormatDescription());
    if (!buffer) return rendererFailure(RendererError::sampleBufferFailed);
    using namespace std::chrono_literals;
    std::chrono::milliseconds interval = 1ms;
    std::chrono::milliseconds slept = 0ms;
    constexpr std::chrono::milliseconds kLimit = 5000ms;
    while (!track.input->isReadyForMoreMediaData()) {
        if (track.writer->status() != media::CAFWriterStatus::writing) break;
        if (rule == WaitRule::adaptive) {
            if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        } else if (auto ok = task.checkCancellation(); !ok) {
            return std::unexpected(ok.error());
        }
        if (slept >= kLimit) return rendererFailure(RendererError::writerBackpressureTimedOut);
        const auto step = std::min(interval, kLimit - slept);
        if (!task.sleep(step)) return std::unexpected(makeCancellationError());
        slept += step;
        interval = std::min(interval * 2, std::chrono::milliseconds(50));
    }
    if (!track.input->append(*buffer)) {
        if (auto e = track.writer->error()) return std::unexpected(*e);
        return rendererFailure(RendererError::writerFailed);
    }
    return {};
}

AcousticEchoCancellationRenderer::Result<void> appendSilence(
    TrackWriter& track, std::int64_t& cursor, std::int64_t untilFrame, WaitRule rule,
    std::int64_t deadlineMs, const AcousticEchoCancellationTask& task) {
    std::vector<float> zeros;
    while (cursor < untilFrame) {
        const std::int64_t n =
            std::min(untilFrame - cursor, AcousticEchoCancellationRenderer::blockFrames);
        zeros.assign(static_cast<std::size_t>(n), 0.0f);
        if (auto ok = appendBlock(track, zeros, cursor, rule, deadlineMs, task); !ok) return ok;
        cursor += n;
    }
    return {};
}

bool isAdaptiveDuplicate(const std::vector<AcousticEchoCancellationEpochModel>& models,
                         const EchoCancellationEpoch& routeEpoch) {
    return std::ranges::any_of(models, [&](const AcousticEchoCancellationEpochModel& m) {
        return m.routeEpoch == routeEpoch &&
               m.processingMode ==
                   AcousticEchoCancellationEpochModel::ProcessingMode::adaptiveNeural;
    });
}

}  // namespace

platform::PlatformError makeRendererError(RendererError error) {
    static constexpr const char* kTexts[] = {
        "the reader refused its output",
        "the writer refused its input",
        "reading failed",
        "writing failed",
        "the writer stayed busy too long",
        "a sample buffer could not be made",
    };
    const auto code = static_cast<std::int64_t>(error);
    return PlatformError(kRendererErrorDomain, code, kTexts[code]);
}

bool isRendererError(const platform::PlatformError& error, RendererError which) {
    return error.domain == kRendererErrorDomain && error.code == static_cast<std::int64_t>(which);
}

RawSampleFile& RawSampleFile::operator=(RawSampleFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RawSampleFile::~RawSampleFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, platform::PlatformError> RawSampleFile::synchronize() const {
    if (::fsync(fd_) != 0) return std::unexpected(PlatformError::fromErrno(errno, "fsync"));
    return {};
}

// ----- Scratch space -----

std::optional<std::int64_t> AcousticEchoCancellationRenderer::requiredScratchBytes(
    double durationSeconds, std::int64_t sourceBytes) {
    if (!std::isfinite(durationSeconds) || !(durationSeconds > 0) ||
        durationSeconds > 36028797018963.97) {
        return std::nullopt;
    }
    if (sourceBytes < 0 || sourceBytes >= 4611686018393833472LL) return std::nullopt;
    const double streams = std::ceil(durationSeconds * static_cast<double>(scratchBytesPerSecond));
    // At the duration's upper bound the product reaches 2^63: such an input has no size.
    if (!(streams < kTwoPow63)) return std::nullopt;
    const std::int64_t source = std::max(2 * sourceBytes, scratchFloorBytes);
    std::int64_t total = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(streams), source, &total) ||
        __builtin_add_overflow(total, scratchReserveBytes, &total)) {
        return std::nullopt;
    }
    return total;
}

bool AcousticEchoCancellationRenderer::hasScratchCapacity(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack,
    const std::filesystem::path& cancellationURL, const Logger& logger) const {
    const auto range = systemTrack->loadTimeRange();
    if (!range) {
        logger("echo-cancel: skipped reason=scratch-capacity-unknown");
        return false;
    }
    const double duration = range->duration.seconds();
    std::int64_t sourceBytes = 0;
    if (const auto url = asset->url()) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(*url, ec);
        if (!ec && size <= static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())) {
            sourceBytes = static_cast<std::int64_t>(size);
        }
    }
    const auto required = requiredScratchBytes(duration, sourceBytes);
    if (!required) {
        logger("echo-cancel: skipped reason=scratch-capacity-invalid");
        return false;
    }
    const auto directory = cancellationURL.parent_path().empty() ? std::filesystem::path(".")
                                                                 : cancellationURL.parent_path();
    std::optional<std::int64_t> available;
    if (availableCapacity) {
        available = availableCapacity(directory);
    } else {
        struct statvfs info {};
        if (::statvfs(directory.c_str(), &info) == 0) {
            const auto bytes = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
            available = static_cast<std::int64_t>(std::min<unsigned __int128>(
                bytes, static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())));
        }
    }
    if (!available) {
        logger("echo-cancel: skipped reason=scratch-capacity-unknown");
        return false;
    }
    if (*available >= *required) return true;
    logger("echo-cancel: skipped reason=insufficient-disk requiredMiB=" +
           std::to_string(*required / 1048576) +
           " availableMiB=" + std::to_string(*available / 1048576));
    return false;
}

// ----- Shared helpers -----

const media::LinearPCMSettings& AcousticEchoCancellationRenderer::linearPCMSettings() {
    static const media::LinearPCMSettings settings{
        media::formats::kLinearPCM, kSampleRate, 1, 32, true, false, false};
    return settings;
}

const media::FormatDescription& AcousticEchoCancellationRenderer::trackFormatDescription() {
    static const media::FormatDescription description{media::AudioStreamBasicDescription{
        kSampleRate, media::formats::kLinearPCM,
        media::pcm_flags::kIsFloat | media::pcm_flags::kIsPacked, 4, 1, 4, 1, 32}};
    return description;
}

AcousticEchoCancellationRenderer::Result<std::vector<float>>
AcousticEchoCancellationRenderer::decodeRange(const std::shared_ptr<media::Asset>& asset,
                                              const std::shared_ptr<media::AssetTrack>& track,
                                              const media::MediaTimeRange& timeRange,
                                              std::int64_t maximumFrames,
                                              std::optional<std::int64_t> deadlineMs,
                                              const Task& task) {
    auto checkDeadline = [&]() -> Result<void> {
        if (!deadlineMs) return {};
        return task.checkDeadline(*deadlineMs);
    };
    if (auto ok = checkDeadline(); !ok) return std::unexpected(ok.error());

    auto reader = asset->makeReader();
    if (!reader) return std::unexpected(reader.error());
    if (!(*reader)->addTrackOutput(track,
                                   media::LinearPCMOutputSettings::float32NonInterleaved())) {
        return rendererFailure(RendererError::cannotAddReaderOutput);
    }
    if (!(*reader)->startReading()) {
        if (auto e = (*reader)->error()) return std::unexpected(*e);
        return rendererFailure(RendererError::readerFailed);
    }

    const double rangeStart = timeRange.start.seconds();
    const double wanted = std::ceil(timeRange.duration.seconds() * kSampleRate);
    if (maximumFrames <= 0 || !std::isfinite(wanted) || !(wanted > 0) ||
        !std::isfinite(rangeStart)) {
        (*reader)->cancelReading();
        return rendererFailure(RendererError::sampleBufferFailed);
    }
    const std::int64_t budget = wanted >= static_cast<double>(maximumFrames)
                                    ? maximumFrames
                                    : static_cast<std::int64_t>(wanted);
    std::vector<float> result(static_cast<std::size_t>(budget), 0.0f);
    std::int64_t highest = -1;

    // Audio at another rate is collected at its own rate around the range, then converted.
    std::optional<double> sourceRate;
    std::optional<ResamplingKernel> kernel;
    std::int64_t sourceFirst = 0;  // source index of sourceSamples[0]
    std::vector<float> sourceSamples;
    std::vector<char> sourceDelivered;
    std::int64_t sourceHighest = std::numeric_limits<std::int64_t>::min();
    std::int64_t sourceNeededLast = 0;

    while (auto buffer = (*reader)->copyNextSampleBuffer()) {
        if (auto ok = checkDeadline(); !ok) {
            (*reader)->cancelReading();
            return std::unexpected(ok.error());
        }
        auto samples = monoSamples(*buffer);
        if (!samples || samples->empty()) {
            (*reader)->cancelReading();
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const double rate = buffer->formatDescription->audioStreamDescription->sampleRate;
        if (!(rate > 0) || !std::isfinite(rate)) {
            (*reader)->cancelReading();
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const double offsetSeconds =
            media::subtract(buffer->presentationTime, timeRange.start).seconds();
        if (rate == kSampleRate) {
            const double position = roundHalfAway(offsetSeconds * kSampleRate);
            if (!std::isfinite(position)) {
                (*reader)->cancelReading();
                return rendererFailure(RendererError::sampleBufferFailed);
            }
            const auto count = static_cast<std::int64_t>(samples->size());
            if (position >= static_cast<double>(budget) || position + count <= 0) continue;
            const auto pos = static_cast<std::int64_t>(position);
            const std::int64_t from = std::max<std::int64_t>(0, -pos);
            const std::int64_t to = std::min(count, budget - pos);
            std::copy(samples->begin() + from, samples->begin() + to,
                      result.begin() + (pos + from));
            highest = std::max(highest, pos + to - 1);
            if (highest >= budget - 1) break;
            continue;
        }

        if (!sourceRate) {
            sourceRate = rate;
            kernel.emplace(rate);
            const double first = std::floor(rangeStart * rate) - kernel->halfWidth - 1;
            const double last =
                std::ceil((rangeStart + static_cast<double>(budget - 1) / kSampleRate) * rate) +
                kernel->halfWidth + 1;
            if (!std::isfinite(first) || !std::isfinite(last) || last - first > 4e9) {
                (*reader)->cancelReading();
                return rendererFailure(RendererError::sampleBufferFailed);
            }
            sourceFirst = static_cast<std::int64_t>(first);
            sourceNeededLast = static_cast<std::int64_t>(last);
            sourceSamples.assign(static_cast<std::size_t>(sourceNeededLast - sourceFirst + 1), 0);
            sourceDelivered.assign(sourceSamples.size(), 0);
        } else if (rate != *sourceRate) {
            (*reader)->cancelReading();
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const double position = roundHalfAway(buffer->presentationTime.seconds() * rate);
        if (!std::isfinite(position)) {
            (*reader)->cancelReading();
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const auto pos = static_cast<std::int64_t>(position) - sourceFirst;
        const auto count = static_cast<std::int64_t>(samples->size());
        const auto size = static_cast<std::int64_t>(sourceSamples.size());
        if (pos >= size || pos + count <= 0) {
            if (pos >= size) break;
            continue;
        }
        const std::int64_t from = std::max<std::int64_t>(0, -pos);
        const std::int64_t to = std::min(count, size - pos);
        std::copy(samples->begin() + from, samples->begin() + to,
                  sourceSamples.begin() + (pos + from));
        std::fill(sourceDelivered.begin() + (pos + from), sourceDelivered.begin() + (pos + to), 1);
        sourceHighest = std::max(sourceHighest, sourceFirst + pos + to - 1);
        if (sourceHighest >= sourceNeededLast) break;
    }
    if ((*reader)->status() == media::AssetReaderStatus::failed) {
        if (auto e = (*reader)->error()) return std::unexpected(*e);
        return rendererFailure(RendererError::readerFailed);
    }
    (*reader)->cancelReading();

    if (sourceRate) {
        const int width = 2 * kernel->halfWidth + 1;
        const auto size = static_cast<std::int64_t>(sourceSamples.size());
        for (std::int64_t i = 0; i < budget; ++i) {
            const double t = (rangeStart + static_cast<double>(i) / kSampleRate) * *sourceRate -
                             static_cast<double>(sourceFirst);
            const double base = std::floor(t);
            const auto center = static_cast<std::int64_t>(base);
            const auto nearest = static_cast<std::int64_t>(roundHalfAway(t));
            if (nearest < 0 || nearest >= size || !sourceDelivered[nearest]) continue;
            const int phase =
                static_cast<int>(roundHalfAway((t - base) * ResamplingKernel::phases));
            const float* taps = kernel->taps.data() + static_cast<std::size_t>(phase * width);
            float sum = 0.0f;
            for (int j = -kernel->halfWidth; j <= kernel->halfWidth; ++j) {
                const std::int64_t k = center + j;
                if (k < 0 || k >= size) continue;
                sum += taps[j + kernel->halfWidth] * sourceSamples[static_cast<std::size_t>(k)];
            }
            result[static_cast<std::size_t>(i)] = sum;
            highest = std::max(highest, i);
        }
    }
    if (highest < 0) return std::vector<float>{};
    return result;
}

std::optional<media::SampleBuffer> AcousticEchoCancellationRenderer::makeSampleBuffer(
    std::span<const float> samples, const media::MediaTime& presentationTimeStamp,
    const media::FormatDescription& formatDescription) {
    if (samples.empty() || !presentationTimeStamp.isNumeric()) return std::nullopt;
    if (!formatDescription.audioStreamDescription) return std::nullopt;
    const auto& d = *formatDescription.audioStreamDescription;
    if (!d.isLinearPCM() || d.channelsPerFrame != 1 || d.bitsPerChannel != 32 ||
        (d.formatFlags & media::pcm_flags::kIsFloat) == 0 || d.bytesPerFrame != 4) {
        return std::nullopt;
    }
    media::SampleBuffer buffer;
    buffer.presentationTime = presentationTimeStamp;
    buffer.frameCount = static_cast<std::int64_t>(samples.size());
    buffer.formatDescription = formatDescription;
    buffer.buffers.resize(1);
    buffer.buffers[0].resize(samples.size() * sizeof(float));
    std::memcpy(buffer.buffers[0].data(), samples.data(), samples.size() * sizeof(float));
    return buffer;
}

AcousticEchoCancellationRenderer::Result<RawSampleFile>
AcousticEchoCancellationRenderer::createSecureRawFile(const std::filesystem::path& at) {
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return rendererFailure(RendererError::writerFailed);
    RawSampleFile file(fd);
    if (::fchmod(fd, 0600) != 0) return rendererFailure(RendererError::writerFailed);
    return file;
}

AcousticEchoCancellationRenderer::Result<void> AcousticEchoCancellationRenderer::appendRawSamples(
    std::span<const float> samples, const RawSampleFile& to) {
    static_assert(std::endian::native == std::endian::little);
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size_bytes();
    while (left > 0) {
        const ssize_t n = ::write(to.fd(), bytes, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PlatformError::fromErrno(errno, "write raw samples"));
        }
        if (n == 0) return rendererFailure(RendererError::writerFailed);
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::int64_t AcousticEchoCancellationRenderer::affineReferenceSafeOutputFrameCount(
    std::int64_t epochFrameCount, double sourceFramesPerOutputFrame) {
    if (epochFrameCount <= 0 || !std::isfinite(sourceFramesPerOutputFrame) ||
        !(sourceFramesPerOutputFrame > 0)) {
        return 0;
    }
    const double n =
        std::floor(static_cast<double>(epochFrameCount - 1) / sourceFramesPerOutputFrame) + 1;
    if (!std::isfinite(n) || !(n < kTwoPow63)) return 0;
    return std::min(epochFrameCount, static_cast<std::int64_t>(n));
}

std::optional<EchoCancellationEpoch> AcousticEchoCancellationRenderer::clippedEpoch(
    double startSeconds, double endSeconds) {
    if (!std::isfinite(startSeconds) || startSeconds < 0 || !std::isfinite(endSeconds) ||
        !(startSeconds < endSeconds) || endSeconds > 9223372036854776.0) {
        return std::nullopt;
    }
    const double start = std::ceil(startSeconds * 1000.0);
    const double end = std::floor(endSeconds * 1000.0);
    // Near the upper bound the milliseconds no longer fit a signed 64-bit integer.
    if (!(start < kTwoPow63) || !(end < kTwoPow63)) return std::nullopt;
    const auto startMs = static_cast<std::int64_t>(start);
    const auto endMs = static_cast<std::int64_t>(end);
    if (!(startMs < endMs)) return std::nullopt;
    return EchoCancellationEpoch{startMs, endMs};
}

std::optional<AcousticEchoCancellationEpochModel>
AcousticEchoCancellationRenderer::adaptiveSafeModel(const Model& model,
                                                    double systemDestinationStartSeconds) {
    if (!model.clockAlignment) return std::nullopt;
    const auto& clock = *model.clockAlignment;
    const double u = 1.0 - clock.driftPPM / 1e6;
    if (!std::isfinite(u) || !(u > 0)) return std::nullopt;
    const double a = static_cast<double>(model.estimate.baseDelaySamples + 128) / kSampleRate;
    if (!std::isfinite(a)) return std::nullopt;
    const double e = clock.epochStartSeconds;
    const double x = systemDestinationStartSeconds;
    const double s = static_cast<double>(model.routeEpoch.startMs) / 1000.0;
    const double f = static_cast<double>(model.routeEpoch.endMs) / 1000.0;
    if (!(f > s)) return std::nullopt;
    const double lower = (a + e) + ((s - x) - (e - x)) / u;
    const double upper = a + e + ((f - x) - (e - x) - 0.0000625) / u;
    const auto epoch =
        clippedEpoch(std::max(static_cast<double>(model.epoch.startMs) / 1000.0, lower),
                     std::min(upper, static_cast<double>(model.epoch.endMs) / 1000.0));
    if (!epoch) return std::nullopt;
    Model safe = model;
    safe.epoch = *epoch;
    safe.processingMode = Mode::adaptiveNeural;
    return safe;
}

std::string_view AcousticEchoCancellationRenderer::durationBucket(
    std::chrono::duration<double, std::milli> duration) {
    const double ms = duration.count();
    if (ms < 10) return "lt10";
    if (ms < 50) return "lt50";
    if (ms < 250) return "lt250";
    if (ms < 1000) return "lt1000";
    if (ms < 5000) return "lt5000";
    return "gte5000";
}

// ----- Model selection -----

std::expected<AcousticEchoCancellationEstimate, AcousticEchoCancellationRejectionReason>
AcousticEchoCancellationRenderer::estimateResultForBackend(
    std::span<const float> system, std::span<const float> microphone,
    const std::optional<AcousticEchoClockModel>& clockAlignment) {
    constexpr std::int64_t kRate = 16000;
    if (clockAlignment) {
        const double hint =
            clockAlignment->lagAtEpochStartSeconds / (1.0 - clockAlignment->driftPPM / 1e6);
        const auto seed =
            AcousticEchoCancellation::correlationSeedResult(system, microphone, kRate, hint);
        if (!seed) return std::unexpected(seed.error());
        return AcousticEchoCancellationEstimate{seed->baseDelay, {}, seed->correlation, 0.0f};
    }

    const auto seed =
        AcousticEchoCancellation::correlationSeedResult(system, microphone, kRate, std::nullopt);
    if (!seed) return std::unexpected(seed.error());
    auto taps = AcousticEchoCancellation::fitFIR(seed->system, seed->microphone, seed->baseDelay,
                                                 firLength);
    if (!taps) return std::unexpected(taps.error());
    const float energy = echo_math::dotProduct(taps->data(), taps->data(), taps->size());
    const float norm = std::sqrt(std::max(energy, 0.0f));
    if (!std::isfinite(norm)) return std::unexpected(Reason::firNonfiniteSolution);
    if (norm < minimumFilterNorm) return std::unexpected(Reason::gainBelowSafeMinimum);
    if (norm > maximumFilterNorm) return std::unexpected(Reason::gainAboveSafeMaximum);
    const float gainDb = 20.0f * std::log10(std::max(norm, 1e-6f));
    return AcousticEchoCancellationEstimate{seed->baseDelay, std::move(*taps), seed->correlation,
                                            gainDb};
}

std::vector<AcousticEchoCancellationAnalysisInterval>
AcousticEchoCancellationRenderer::analysisIntervals(
    const std::vector<EchoCancellationEpoch>& epochs, double systemDestinationStartSeconds,
    double systemDurationSeconds, double microphoneDestinationStartSeconds,
    double microphoneDurationSeconds) {
    std::vector<AcousticEchoCancellationAnalysisInterval> intervals;
    for (double v : {systemDestinationStartSeconds, systemDurationSeconds,
                     microphoneDestinationStartSeconds, microphoneDurationSeconds}) {
        if (!std::isfinite(v) || v < 0) return intervals;
    }
    const double commonStart =
        std::max(systemDestinationStartSeconds, microphoneDestinationStartSeconds);
    const double commonEnd =
        std::min(systemDestinationStartSeconds + systemDurationSeconds,
                 microphoneDestinationStartSeconds + microphoneDurationSeconds);
    for (const auto& epoch : epochs) {
        if (epoch.startMs < 0 || !(epoch.startMs < epoch.endMs)) continue;
        const double start = std::max(static_cast<double>(epoch.startMs) / 1000.0, commonStart);
        const double end = std::min(static_cast<double>(epoch.endMs) / 1000.0, commonEnd);
        const auto clipped = clippedEpoch(start, end);
        if (!clipped) continue;
        const double startSeconds = static_cast<double>(clipped->startMs) / 1000.0;
        intervals.push_back({*clipped, startSeconds - systemDestinationStartSeconds,
                             startSeconds - microphoneDestinationStartSeconds,
                             static_cast<double>(clipped->endMs - clipped->startMs) / 1000.0});
    }
    return intervals;
}

std::vector<AcousticEchoCancellationCandidate> AcousticEchoCancellationRenderer::probeCandidates(
    const std::vector<AcousticEchoCancellationAnalysisInterval>& intervals,
    std::int64_t maximumCount, double durationSeconds) {
    std::vector<AcousticEchoCancellationCandidate> candidates;
    if (maximumCount < 1 || !std::isfinite(durationSeconds) || durationSeconds < 0.1) {
        return candidates;
    }
    std::vector<AcousticEchoCancellationAnalysisInterval> taken;
    for (const auto& interval : intervals) {
        if (framesOf(interval.durationSeconds) >= 51200) taken.push_back(interval);
    }
    std::ranges::stable_sort(taken, [](const auto& a, const auto& b) {
        if (a.durationSeconds != b.durationSeconds) return a.durationSeconds > b.durationSeconds;
        return a.systemOffsetSeconds < b.systemOffsetSeconds;
    });
    if (static_cast<std::int64_t>(taken.size()) > maximumCount) {
        taken.resize(static_cast<std::size_t>(maximumCount));
    }
    std::vector<std::int64_t> windows(taken.size(), 1);
    for (auto remaining = maximumCount - static_cast<std::int64_t>(taken.size());
         remaining > 0 && !taken.empty(); --remaining) {
        std::size_t best = 0;
        double bestShare = -1;
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const double share = taken[i].durationSeconds / static_cast<double>(windows[i] + 1);
            if (share > bestShare) {
                bestShare = share;
                best = i;
            }
        }
        ++windows[best];
    }
    const std::int64_t windowFrames = framesOf(durationSeconds);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto& interval = taken[i];
        const std::int64_t frames = framesOf(interval.durationSeconds);
        const std::int64_t count = windows[i];
        if (frames < windowFrames + 49600) {
            const double m = std::min(interval.durationSeconds - 3.0, 0.1);
            for (std::int64_t w = 0; w < count; ++w) {
                candidates.push_back({interval, interval.durationSeconds - m, m});
            }
            continue;
        }
        const double length = std::min(interval.durationSeconds, durationSeconds);
        const double span = static_cast<double>(frames - windowFrames) / kSampleRate;
        for (std::int64_t w = 0; w < count; ++w) {
            const double offset =
                count == 1 ? span : static_cast<double>(w) * span / static_cast<double>(count - 1);
            candidates.push_back({interval, offset, length});
        }
    }
    std::ranges::stable_sort(candidates, [](const auto& a, const auto& b) {
        const auto fa = framesOf(a.interval.systemOffsetSeconds + a.offsetSeconds);
        const auto fb = framesOf(b.interval.systemOffsetSeconds + b.offsetSeconds);
        if (fa != fb) return fa < fb;
        return a.interval.durationSeconds > b.interval.durationSeconds;
    });
    return candidates;
}

std::optional<AcousticEchoCancellationCandidate> AcousticEchoCancellationRenderer::fullFitCandidate(
    const AcousticEchoCancellationCandidate& candidate) {
    constexpr std::int64_t kMargin = 49600;
    constexpr std::int64_t kLongest = 608000;
    const std::int64_t total = framesOf(candidate.interval.durationSeconds);
    const std::int64_t before = framesOf(candidate.offsetSeconds);
    const std::int64_t length = framesOf(candidate.durationSeconds);
    const std::int64_t after = total - before - length;
    if (before >= kMargin && before >= std::max<std::int64_t>(after, 0)) {
        const std::int64_t fit = std::min(kLongest, before);
        return AcousticEchoCancellationCandidate{candidate.interval,
                                                 static_cast<double>(before - fit) / kSampleRate,
                                                 static_cast<double>(fit) / kSampleRate};
    }
    if (after >= kMargin) {
        const std::int64_t fit = std::min(kLongest, after);
        return AcousticEchoCancellationCandidate{candidate.interval,
                                                 static_cast<double>(before + length) / kSampleRate,
                                                 static_cast<double>(fit) / kSampleRate};
    }
    return std::nullopt;
}

std::pair<std::int64_t, std::int64_t> AcousticEchoCancellationRenderer::fitWindowIdentity(
    double startSeconds, double endSeconds) {
    return {framesOf(startSeconds), framesOf(endSeconds)};
}

AcousticEchoCancellationRenderer::Result<AcousticEchoCancellationRenderer::SignalPair>
AcousticEchoCancellationRenderer::decodePair(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack, const media::MediaTime& systemTrackStart,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack,
    const media::MediaTime& microphoneTrackStart,
    const AcousticEchoCancellationCandidate& candidate, std::int64_t maximumFrames,
    const std::optional<AcousticEchoClockModel>& clockAlignment, std::int64_t deadlineMs,
    const Task& task) {
    const double rate = clockAlignment ? 1.0 - clockAlignment->driftPPM / 1e6 : 1.0;
    if (!std::isfinite(rate) || !(rate > 0))
        return rendererFailure(RendererError::sampleBufferFailed);
    const std::int64_t limit = std::min(framesOf(candidate.durationSeconds), maximumFrames);
    std::int64_t microphoneSpan = limit;
    std::int64_t systemSpan = limit;
    double systemOffset = candidate.offsetSeconds;
    if (clockAlignment) {
        const double available = std::floor(
            (candidate.interval.durationSeconds - rate * candidate.offsetSeconds) * kSampleRate);
        if (!std::isfinite(available) || !(available > 0) || !(available < kTwoPow63)) {
            return SignalPair{};
        }
        const std::int64_t count = std::min(
            affineReferenceSafeOutputFrameCount(static_cast<std::int64_t>(available), rate), limit);
        if (count <= 0) return SignalPair{};
        microphoneSpan = count;
        systemSpan =
            static_cast<std::int64_t>(std::ceil(rate * static_cast<double>(count - 1))) + 1;
        systemOffset = rate * candidate.offsetSeconds;
    }
    if (microphoneSpan <= 0 || systemSpan <= 0) return SignalPair{};
    auto system = decodeRange(
        asset, systemTrack,
        media::MediaTimeRange{
            systemTrackStart + secondsTime(candidate.interval.systemOffsetSeconds + systemOffset),
            framesTime(systemSpan)},
        std::min<std::int64_t>(systemSpan, 976000), deadlineMs, task);
    if (!system) return std::unexpected(system.error());
    auto microphone = decodeRange(
        asset, microphoneTrack,
        media::MediaTimeRange{
            microphoneTrackStart +
                secondsTime(candidate.interval.microphoneOffsetSeconds + candidate.offsetSeconds),
            framesTime(microphoneSpan)},
        maximumFrames, deadlineMs, task);
    if (!microphone) return std::unexpected(microphone.error());
    if (microphone->empty()) return SignalPair{};
    if (!clockAlignment) {
        const auto n = std::min(
            {static_cast<std::size_t>(microphoneSpan), microphone->size(), system->size()});
        system->resize(n);
        microphone->resize(n);
        return SignalPair{std::move(*system), std::move(*microphone)};
    }
    const auto n = std::min(static_cast<std::size_t>(microphoneSpan), microphone->size());
    if (!AcousticEchoClockAlignment::resampleReferenceInPlace(*system, static_cast<std::int64_t>(n),
                                                              rate, 0.0)) {
        return rendererFailure(RendererError::sampleBufferFailed);
    }
    microphone->resize(n);
    return SignalPair{std::move(*system), std::move(*microphone)};
}

std::optional<AcousticEchoCancellationEpochModel>
AcousticEchoCancellationRenderer::fallbackAdaptiveModel(
    const EchoCancellationEpoch& epoch, const AcousticEchoCancellationEstimate& estimate,
    Reason trigger) {
    if (trigger != Reason::gainAboveSafeMaximum && trigger != Reason::heldOutValidationFailed) {
        return std::nullopt;
    }
    if (!std::isfinite(estimate.correlation) || std::fabs(estimate.correlation) < 0.12f) {
        return std::nullopt;
    }
    const double h = static_cast<double>(estimate.baseDelaySamples + 128) / kSampleRate;
    if (!std::isfinite(h) || std::fabs(h) > 2.0) return std::nullopt;
    return Model{
        epoch, epoch, estimate,
        AcousticEchoClockModel{static_cast<double>(epoch.startMs) / 1000.0, h, 0.0, 0.0, 0},
        Mode::adaptiveNeural};
}

AcousticEchoCancellationRejectionReason AcousticEchoCancellationRenderer::preferredReason(
    Reason a, Reason b) {
    const int pa = reasonPriority(a);
    const int pb = reasonPriority(b);
    if (pa != pb) return pa > pb ? a : b;
    return rawValue(a) <= rawValue(b) ? a : b;
}

AcousticEchoCancellationRenderer::Result<AcousticEchoCancellationRenderer::Selection>
AcousticEchoCancellationRenderer::selectModels(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack, const media::MediaTimeRange& systemRange,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack,
    const media::MediaTimeRange& microphoneRange, double systemDestinationStartSeconds,
    double microphoneDestinationStartSeconds, const std::vector<EchoCancellationEpoch>& epochs,
    const Logger& logger, std::int64_t deadlineMs, const Task& task) {
    Selection selection;
    const auto intervals =
        analysisIntervals(epochs, systemDestinationStartSeconds, systemRange.duration.seconds(),
                          microphoneDestinationStartSeconds, microphoneRange.duration.seconds());
    if (intervals.empty()) return selection;
    selection.hadIntervals = true;
    Reason& best = selection.bestReason;
    auto& models = selection.models;

    const std::int64_t selectorStart = task.nowMs();
    const auto candidates = probeCandidates(intervals, maximumProbeWindows, probeWindowSeconds);
    const std::size_t probed = std::min<std::size_t>(candidates.size(), maximumProbeWindows);

    using Probed = std::pair<AcousticEchoCancellationCandidate, AcousticEchoCancellationProbe>;
    using Observed = std::pair<AcousticEchoCancellationCandidate, AcousticEchoClockObservation>;
    std::vector<Probed> probes;
    std::vector<Observed> observations;

    for (std::size_t i = 0; i < probed; ++i) {
        const auto& candidate = candidates[i];
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        const double window = candidate.durationSeconds;
        const std::int64_t cap = static_cast<std::int64_t>(std::ceil(window * kSampleRate));
        const std::int64_t frames = std::min(framesOf(window), cap);
        std::vector<float> system;
        std::vector<float> microphone;
        if (frames > 0) {
            auto s = decodeRange(
                asset, systemTrack,
                {systemRange.start +
                     secondsTime(candidate.interval.systemOffsetSeconds + candidate.offsetSeconds),
                 framesTime(frames)},
                std::min<std::int64_t>(frames, 976000), deadlineMs, task);
            if (!s) return std::unexpected(s.error());
            auto m = decodeRange(
                asset, microphoneTrack,
                {microphoneRange.start + secondsTime(candidate.interval.microphoneOffsetSeconds +
                                                     candidate.offsetSeconds),
                 framesTime(frames)},
                cap, deadlineMs, task);
            if (!m) return std::unexpected(m.error());
            if (!m->empty()) {
                const auto n = std::min({static_cast<std::size_t>(frames), s->size(), m->size()});
                s->resize(n);
                m->resize(n);
                system = std::move(*s);
                microphone = std::move(*m);
            }
        }
        const bool longWindow = window >= probeWindowSeconds;
        if (longWindow) {
            if (const auto lag =
                    AcousticEchoClockAlignment::measureLag(system, microphone, sampleRate)) {
                observations.push_back(
                    {candidate,
                     {static_cast<double>(candidate.interval.epoch.startMs) / 1000.0 +
                          candidate.offsetSeconds + window / 2.0,
                      lag->lagSeconds, lag->correlation, lag->referenceMeanSquare}});
            }
        }
        const auto probe =
            longWindow ? AcousticEchoCancellation::probe(system, microphone, sampleRate)
                       : AcousticEchoCancellation::powerOnlyProbe(system, microphone, sampleRate);
        if (probe) {
            probes.push_back({candidate, *probe});
        } else {
            best = preferredReason(best, probe.error());
        }
    }

    // Clock models per interval, then one refinement pass each.
    std::vector<std::pair<EchoCancellationEpoch, AcousticEchoClockModel>> clocks;
    for (const auto& interval : intervals) {
        std::vector<AcousticEchoClockObservation> own;
        for (const auto& [candidate, observation] : observations) {
            if (candidate.interval.epoch == interval.epoch) own.push_back(observation);
        }
        if (const auto model = AcousticEchoClockAlignment::estimate(
                own, static_cast<double>(interval.epoch.startMs) / 1000.0)) {
            clocks.push_back({interval.epoch, *model});
        }
    }
    for (auto& [epoch, model] : clocks) {
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        std::vector<AcousticEchoClockObservation> refined;
        for (const auto& [candidate, observation] : observations) {
            if (candidate.interval.epoch != epoch) continue;
            if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
            auto pair = decodePair(
                asset, systemTrack, systemRange.start, microphoneTrack, microphoneRange.start,
                candidate,
                static_cast<std::int64_t>(std::ceil(candidate.durationSeconds * kSampleRate)),
                model, deadlineMs, task);
            if (!pair) return std::unexpected(pair.error());
            if (const auto lag = AcousticEchoClockAlignment::measureLag(
                    pair->system, pair->microphone, sampleRate)) {
                refined.push_back({observation.timelineSeconds, lag->lagSeconds, lag->correlation,
                                   lag->referenceMeanSquare});
            }
        }
        if (const auto again =
                AcousticEchoClockAlignment::estimate(refined, model.epochStartSeconds)) {
            if (const auto combined = AcousticEchoClockAlignment::refining(model, *again)) {
                model = *combined;
            }
        }
    }
    auto clockOf =
        [&](const EchoCancellationEpoch& epoch) -> std::optional<AcousticEchoClockModel> {
        for (const auto& [e, model] : clocks) {
            if (e == epoch) return model;
        }
        return std::nullopt;
    };
    for (const auto& [candidate, observation] : observations) {
        if (!clockOf(candidate.interval.epoch)) continue;
        const bool present =
            std::ranges::any_of(probes, [&](const Probed& p) { return p.first == candidate; });
        if (!present) {
            probes.push_back(
                {candidate, {observation.correlation, observation.referenceMeanSquare}});
        }
    }
    std::ranges::stable_sort(probes, [](const Probed& a, const Probed& b) {
        const double la = a.first.durationSeconds;
        const double lb = b.first.durationSeconds;
        if (std::fabs(la - lb) > 0.001) return la > lb;
        const float ca = std::fabs(a.second.correlation);
        const float cb = std::fabs(b.second.correlation);
        if (ca != cb) return ca > cb;
        if (a.second.referenceMeanSquare != b.second.referenceMeanSquare) {
            return a.second.referenceMeanSquare > b.second.referenceMeanSquare;
        }
        return a.first.offsetSeconds < b.first.offsetSeconds;
    });
    const auto selectorTime = since(task, selectorStart);

    std::chrono::duration<double, std::milli> modelTime{0};
    std::chrono::duration<double, std::milli> validationTime{0};
    std::int64_t fits = 0;
    std::vector<std::tuple<EchoCancellationEpoch, std::int64_t, std::int64_t>> tried;
    for (const auto& [candidate, probe] : probes) {
        if (fits >= 2) break;
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        const auto fit = fullFitCandidate(candidate);
        if (!fit) {
            best = preferredReason(best, Reason::insufficientAlignedDuration);
            continue;
        }
        const auto& interval = candidate.interval;
        const std::int64_t midpoint =
            interval.epoch.startMs +
            static_cast<std::int64_t>(
                roundHalfAway((fit->offsetSeconds + fit->durationSeconds / 2.0) * 1000.0));
        const bool covered = std::ranges::any_of(models, [&](const Model& m) {
            return m.epoch.startMs <= midpoint && midpoint < m.epoch.endMs;
        });
        if (covered) continue;
        const auto [startFrame, endFrame] =
            fitWindowIdentity(fit->offsetSeconds, fit->offsetSeconds + fit->durationSeconds);
        const auto identity = std::make_tuple(interval.epoch, startFrame, endFrame);
        if (std::ranges::find(tried, identity) != tried.end()) continue;
        tried.push_back(identity);
        ++fits;
        const auto clock = clockOf(interval.epoch);

        const std::int64_t decodeStart = task.nowMs();
        auto pair = decodePair(asset, systemTrack, systemRange.start, microphoneTrack,
                               microphoneRange.start, *fit, 960000, clock, deadlineMs, task);
        modelTime += since(task, decodeStart);
        if (!pair) return std::unexpected(pair.error());
        const std::int64_t n =
            static_cast<std::int64_t>(std::min(pair->system.size(), pair->microphone.size()));
        std::int64_t heldOut = 0;
        if (n >= 144000) {
            heldOut = 96000;
        } else if (n >= 51200) {
            heldOut = 3200;
        } else if (n >= 49600) {
            heldOut = n - 48000;
        } else {
            best = preferredReason(best, Reason::insufficientAlignedDuration);
            continue;
        }
        const auto fitCount = static_cast<std::size_t>(n - heldOut);
        const std::span<const float> fitSystem(pair->system.data(), fitCount);
        const std::span<const float> fitMicrophone(pair->microphone.data(), fitCount);
        const std::int64_t estimateStart = task.nowMs();
        const auto estimate = estimateResultForBackend(fitSystem, fitMicrophone, clock);
        modelTime += since(task, estimateStart);
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());

        if (estimate && clock) {
            if (isAdaptiveDuplicate(models, interval.epoch)) continue;
            models.push_back(
                {interval.epoch, interval.epoch, *estimate, clock, Mode::adaptiveNeural});
            logger("echo-cancel: model backend=adaptive-neural correlationBucket=" +
                   correlationBucket(estimate->correlation) +
                   " delayMs=" + delayText(estimate->baseDelaySamples) +
                   " driftPpmBucket=" + driftText(clock->driftPPM) +
                   " clockWindows=" + std::to_string(clock->observationCount));
            continue;
        }
        if (estimate) {
            const std::int64_t validationStart = task.nowMs();
            const std::span<const float> allSystem(pair->system.data(),
                                                   static_cast<std::size_t>(n));
            const std::span<const float> allMicrophone(pair->microphone.data(),
                                                       static_cast<std::size_t>(n));
            const bool passed = AcousticEchoCancellation::validatesHeldOutPath(
                allSystem, allMicrophone, n - heldOut, *estimate);
            validationTime += since(task, validationStart);
            if (passed) {
                const double start = static_cast<double>(interval.epoch.startMs) / 1000.0;
                const auto epoch = clippedEpoch(start, start + interval.durationSeconds);
                if (!epoch) {
                    best = preferredReason(best, Reason::heldOutValidationFailed);
                    continue;
                }
                models.push_back(
                    {*epoch, interval.epoch, *estimate, std::nullopt, Mode::linearFIR});
                const double intervalStart = static_cast<double>(interval.epoch.startMs) / 1000.0;
                const double intervalEnd = static_cast<double>(interval.epoch.endMs) / 1000.0;
                logger("echo-cancel: model correlationBucket=" +
                       correlationBucket(estimate->correlation) +
                       " referencePowerBucket=" + powerBucket(probe.referenceMeanSquare) +
                       " gainBucket=" + gainBucket(estimate->echoGainDb) +
                       " delayMs=" + delayText(estimate->baseDelaySamples) +
                       " driftPpmBucket=none clockWindows=0 distributedValidation=0of0" +
                       " applicationStartBucket=" + positionBucket(intervalStart) +
                       " applicationEndBucket=" + positionBucket(intervalEnd) +
                       " selectedOffsetBucket=" +
                       positionBucket(interval.systemOffsetSeconds + candidate.offsetSeconds) +
                       " selectedDurationBucket=" + lengthBucket(fit->durationSeconds));
                continue;
            }
            const auto fallback =
                fallbackAdaptiveModel(interval.epoch, *estimate, Reason::heldOutValidationFailed);
            if (!fallback) {
                best = preferredReason(best, Reason::heldOutValidationFailed);
                continue;
            }
            if (isAdaptiveDuplicate(models, interval.epoch)) continue;
            models.push_back(*fallback);
            logger(
                "echo-cancel: model backend=adaptive-neural alignment=single-fit-zero-drift "
                "trigger=held-out-validation-failed correlationBucket=" +
                correlationBucket(estimate->correlation) +
                " delayMs=" + delayText(estimate->baseDelaySamples) + " clockWindows=0");
            continue;
        }
        if (estimate.error() == Reason::gainAboveSafeMaximum) {
            const auto seed = AcousticEchoCancellation::correlationSeedResult(
                fitSystem, fitMicrophone, sampleRate, std::nullopt);
            std::optional<Model> fallback;
            if (seed) {
                fallback = fallbackAdaptiveModel(
                    interval.epoch,
                    AcousticEchoCancellationEstimate{seed->baseDelay, {}, seed->correlation, 0.0f},
                    Reason::gainAboveSafeMaximum);
            }
            if (!fallback) {
                best = preferredReason(best, Reason::gainAboveSafeMaximum);
                continue;
            }
            if (isAdaptiveDuplicate(models, interval.epoch)) continue;
            models.push_back(*fallback);
            logger(
                "echo-cancel: model backend=adaptive-neural alignment=single-fit-zero-drift "
                "trigger=gain-above-safe-maximum correlationBucket=" +
                correlationBucket(seed->correlation) + " delayMs=" + delayText(seed->baseDelay) +
                " clockWindows=0");
            continue;
        }
        best = preferredReason(best, estimate.error());
    }

    logger("echo-cancel: selection eligibleEpochs=" + std::to_string(intervals.size()) +
           " probes=" + std::to_string(probed) + " fits=" + std::to_string(fits) +
           " selectorMsBucket=" + std::string(durationBucket(selectorTime)) +
           " modelMsBucket=" + std::string(durationBucket(modelTime)) +
           " validationMsBucket=" + std::string(durationBucket(validationTime)));
    return selection;
}

// ----- Linear rendering -----

AcousticEchoCancellationRenderer::Result<void>
AcousticEchoCancellationRenderer::renderInvertedReference(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack, double systemDestinationStartSeconds,
    const std::vector<Model>& models, const std::filesystem::path& output, std::int64_t deadlineMs,
    const Task& task) {
    const auto range = systemTrack->loadTimeRange();
    if (!range) return std::unexpected(range.error());
    auto track = openTrackWriter(output, std::nullopt, task);
    if (!track) return std::unexpected(track.error());

    std::vector<Model> sorted = models;
    std::ranges::stable_sort(
        sorted, [](const Model& a, const Model& b) { return a.epoch.startMs < b.epoch.startMs; });
    std::int64_t cursor = 0;
    for (const auto& model : sorted) {
        if (model.epoch.startMs < model.routeEpoch.startMs ||
            model.epoch.endMs > model.routeEpoch.endMs) {
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const double epochStart = static_cast<double>(model.epoch.startMs) / 1000.0;
        const double startFrameValue =
            roundHalfAway((epochStart - systemDestinationStartSeconds) * kSampleRate);
        const double durationFrames = std::floor(
            static_cast<double>(model.epoch.endMs - model.epoch.startMs) / 1000.0 * kSampleRate);
        const double rate = model.clockAlignment ? 1.0 - model.clockAlignment->driftPPM / 1e6 : 1.0;
        const double sourceStart =
            model.clockAlignment
                ? (model.clockAlignment->epochStartSeconds - systemDestinationStartSeconds) +
                      rate * (epochStart - model.clockAlignment->epochStartSeconds)
                : epochStart - systemDestinationStartSeconds;
        const double available = std::floor((static_cast<double>(model.routeEpoch.endMs) / 1000.0 -
                                             systemDestinationStartSeconds - sourceStart) *
                                            kSampleRate);
        if (!std::isfinite(startFrameValue) || startFrameValue < 0 ||
            !(startFrameValue < kTwoPow63) || !(durationFrames > 0) ||
            !(durationFrames < kTwoPow63) || !std::isfinite(rate) || !(rate > 0) ||
            !std::isfinite(sourceStart) || sourceStart < 0 || !(available >= 1) ||
            !(available < kTwoPow63)) {
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const auto startFrame = static_cast<std::int64_t>(startFrameValue);
        const auto availableFrames = static_cast<std::int64_t>(available);
        const std::int64_t outputFrames =
            std::min(static_cast<std::int64_t>(durationFrames),
                     affineReferenceSafeOutputFrameCount(availableFrames, rate));
        if (outputFrames < 1) return rendererFailure(RendererError::sampleBufferFailed);

        if (auto ok = appendSilence(*track, cursor, startFrame, WaitRule::linear, deadlineMs, task);
            !ok) {
            return ok;
        }
        StreamingEchoReferenceFilter filter(model.estimate.coefficients);
        for (std::int64_t k = 0; k < outputFrames;) {
            if (auto ok = task.checkCancellation(); !ok) return ok;
            const std::int64_t n = std::min(outputFrames - k, blockFrames);
            const double position = static_cast<double>(k) * rate;
            const double s = std::floor(position);
            const double phi = position - s;
            const auto last = static_cast<std::int64_t>(
                std::ceil(static_cast<double>(std::max<std::int64_t>(n - 1, 0)) * rate + phi));
            auto reference = decodeRange(
                asset, systemTrack,
                {range->start + secondsTime(s / kSampleRate + sourceStart), framesTime(last + 1)},
                last + 1, deadlineMs, task);
            if (!reference) return std::unexpected(reference.error());
            if (!AcousticEchoClockAlignment::resampleReferenceInPlace(*reference, n, rate, phi)) {
                return rendererFailure(RendererError::sampleBufferFailed);
            }
            auto block = filter.process(*reference);
            for (float& sample : block) sample = -sample;
            if (auto ok =
                    appendBlock(*track, block, startFrame + k, WaitRule::linear, deadlineMs, task);
                !ok) {
                return ok;
            }
            k += n;
            cursor = startFrame + k;
        }
    }
    track->input->markAsFinished();
    track->writer->finishWriting();
    if (track->writer->status() != media::CAFWriterStatus::completed) {
        if (auto e = track->writer->error()) return std::unexpected(*e);
        return rendererFailure(RendererError::writerFailed);
    }
    return {};
}

// ----- Adaptive rendering -----

float AcousticEchoCancellationRenderer::passthroughGain(
    std::span<const AdaptiveEchoCancellationPassthroughRange> ranges, std::int64_t frame) {
    if (ranges.empty()) return 1.0f;
    float minimum = 1.0f;
    constexpr std::int64_t kRamp = 160;
    for (const auto& r : ranges) {
        if (r.startFrame < 0 || !(r.startFrame < r.endFrame)) return 0.0f;
        if (r.startFrame <= frame && frame < r.endFrame) return 0.0f;
        if (r.startFrame - kRamp <= frame && frame < r.startFrame) {
            minimum = std::min(minimum, static_cast<float>(r.startFrame - frame) / 160.0f);
        } else if (r.endFrame <= frame && frame < r.endFrame + kRamp) {
            minimum = std::min(minimum, static_cast<float>(frame - r.endFrame) / 160.0f);
        }
    }
    return std::clamp(minimum, 0.0f, 1.0f);
}

AcousticEchoCancellationRenderer::Result<std::int64_t>
AcousticEchoCancellationRenderer::writeAdaptiveInputs(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack, const media::MediaTimeRange& systemRange,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack,
    const media::MediaTimeRange& microphoneRange, double systemDestinationStartSeconds,
    double microphoneDestinationStartSeconds, const Model& model,
    const std::filesystem::path& microphoneURL, const std::filesystem::path& referenceURL,
    std::int64_t deadlineMs, const Task& task) {
    const double frames = std::floor(static_cast<double>(model.epoch.endMs - model.epoch.startMs) /
                                     1000.0 * kSampleRate);
    if (!model.clockAlignment || !std::isfinite(frames) || frames < 1 || !(frames < kTwoPow63)) {
        return rendererFailure(RendererError::sampleBufferFailed);
    }
    const auto total = static_cast<std::int64_t>(frames);
    const double rate = 1.0 - model.clockAlignment->driftPPM / 1e6;
    const double lag = static_cast<double>(model.estimate.baseDelaySamples + 128) / kSampleRate;
    const double anchor = model.clockAlignment->epochStartSeconds;
    const double epochStart = static_cast<double>(model.epoch.startMs) / 1000.0;

    auto microphoneFile = createSecureRawFile(microphoneURL);
    if (!microphoneFile) return std::unexpected(microphoneFile.error());
    auto referenceFile = createSecureRawFile(referenceURL);
    if (!referenceFile) return std::unexpected(referenceFile.error());

    for (std::int64_t k = 0; k < total;) {
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        const std::int64_t n = std::min(total - k, blockFrames);
        const double t = epochStart + static_cast<double>(k) / kSampleRate;
        auto microphone =
            decodeRange(asset, microphoneTrack,
                        {microphoneRange.start + secondsTime(t - microphoneDestinationStartSeconds),
                         framesTime(n)},
                        n, deadlineMs, task);
        if (!microphone) return std::unexpected(microphone.error());
        const auto referenceLength =
            static_cast<std::int64_t>(
                std::ceil(static_cast<double>(std::max<std::int64_t>(n - 1, 0)) * rate)) +
            1;
        auto reference = decodeRange(
            asset, systemTrack,
            {systemRange.start +
                 secondsTime((t - anchor - lag) * rate + anchor - systemDestinationStartSeconds),
             framesTime(referenceLength)},
            referenceLength, deadlineMs, task);
        if (!reference) return std::unexpected(reference.error());
        if (static_cast<std::int64_t>(microphone->size()) != n) {
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        if (!AcousticEchoClockAlignment::resampleReferenceInPlace(*reference, n, rate, 0.0) ||
            static_cast<std::int64_t>(reference->size()) != n) {
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        if (auto ok = appendRawSamples(*microphone, *microphoneFile); !ok)
            return std::unexpected(ok.error());
        if (auto ok = appendRawSamples(*reference, *referenceFile); !ok)
            return std::unexpected(ok.error());
        k += n;
    }
    if (auto ok = microphoneFile->synchronize(); !ok) return std::unexpected(ok.error());
    if (auto ok = referenceFile->synchronize(); !ok) return std::unexpected(ok.error());
    return total;
}

namespace {

struct PreparedAdaptiveCancellation {
    AcousticEchoCancellationEpochModel model;
    std::filesystem::path microphoneURL;
    std::filesystem::path processedURL;
    std::int64_t outputStartFrame = 0;
    std::int64_t frameCount = 0;
    AdaptiveEchoCancellationValidation validation;
};

}  // namespace

AcousticEchoCancellationRenderer::Result<std::vector<AcousticEchoCancellationEpochModel>>
AcousticEchoCancellationRenderer::renderAdaptiveCancellation(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack, double systemDestinationStartSeconds,
    double microphoneDestinationStartSeconds, const std::vector<Model>& models,
    const std::filesystem::path& output, const Logger& logger, std::int64_t deadlineMs,
    const Task& task, const std::optional<std::filesystem::path>& workerExecutable) {
    if (models.empty() || std::ranges::any_of(models, [](const Model& m) {
            return m.processingMode != Mode::adaptiveNeural || !m.clockAlignment;
        })) {
        return rendererFailure(RendererError::sampleBufferFailed);
    }
    const auto uuid = newUUIDString();
    if (!uuid) return std::unexpected(uuid.error());
    const auto parent =
        output.parent_path().empty() ? std::filesystem::path(".") : output.parent_path();
    const auto scratchPath = parent / (".aec-work-" + *uuid);
    if (::mkdir(scratchPath.c_str(), 0700) != 0) {
        return std::unexpected(PlatformError::fromErrno(errno, "mkdir " + scratchPath.string()));
    }
    const ScratchDirectory scratch(scratchPath);
    if (::chmod(scratchPath.c_str(), 0700) != 0) {
        return std::unexpected(PlatformError::fromErrno(errno, "chmod " + scratchPath.string()));
    }

    const auto systemRange = systemTrack->loadTimeRange();
    if (!systemRange) return std::unexpected(systemRange.error());
    const auto microphoneRange = microphoneTrack->loadTimeRange();
    if (!microphoneRange) return std::unexpected(microphoneRange.error());

    std::vector<Model> sorted = models;
    std::ranges::stable_sort(
        sorted, [](const Model& a, const Model& b) { return a.epoch.startMs < b.epoch.startMs; });
    std::vector<PreparedAdaptiveCancellation> prepared;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (auto ok = task.checkCancellation(); !ok) return std::unexpected(ok.error());
        const auto safe = adaptiveSafeModel(sorted[i], systemDestinationStartSeconds);
        if (!safe) return std::unexpected(makeWorkerError(WorkerError::validationFailed));
        const auto index = std::to_string(i);
        const auto microphoneURL = scratch.path() / ("mic-" + index + ".f32");
        const auto referenceURL = scratch.path() / ("ref-" + index + ".f32");
        const auto workerURL = scratch.path() / ("out-" + index + ".f32");
        const auto projectedURL = scratch.path() / ("projected-" + index + ".f32");
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        const auto frames =
            writeAdaptiveInputs(asset, systemTrack, *systemRange, microphoneTrack, *microphoneRange,
                                systemDestinationStartSeconds, microphoneDestinationStartSeconds,
                                *safe, microphoneURL, referenceURL, deadlineMs, task);
        if (!frames) return std::unexpected(frames.error());
        if (auto ok = AdaptiveEchoCancellationWorker::process(microphoneURL, referenceURL,
                                                              workerURL, *frames, deadlineMs,
                                                              workerExecutable, task);
            !ok) {
            return std::unexpected(ok.error());
        }
        if (auto ok = AdaptiveEchoCancellationWorker::projectCancellationOntoReference(
                microphoneURL, referenceURL, workerURL, projectedURL, *frames, sampleRate,
                deadlineMs, task);
            !ok) {
            return std::unexpected(ok.error());
        }
        auto validation = AdaptiveEchoCancellationWorker::validate(
            microphoneURL, referenceURL, projectedURL, *frames, sampleRate, 1200, deadlineMs, task);
        if (!validation) return std::unexpected(validation.error());
        const double startFrame = roundHalfAway(
            (static_cast<double>(safe->epoch.startMs) / 1000.0 - systemDestinationStartSeconds) *
            kSampleRate);
        if (!std::isfinite(startFrame) || startFrame < 0 || !(startFrame < kTwoPow63)) {
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const auto& v = *validation;
        prepared.push_back({*safe, microphoneURL, projectedURL,
                            static_cast<std::int64_t>(startFrame), *frames, v});
        logger("echo-cancel: adaptive-validation candidateReduction=" +
               std::to_string(v.echoReductionPasses) + "of" +
               std::to_string(v.activeReferenceWindows) +
               " doubleTalkProofs=" + std::to_string(v.doubleTalkProofs) +
               " doubleTalkCandidates=" + std::to_string(v.doubleTalkCandidates) +
               " doubleTalkUnsafe=" + std::to_string(v.doubleTalkUnsafeWindows) +
               " passthrough=" + std::to_string(v.passthroughRanges.size()) + " coverage=" +
               std::to_string(v.coverageWindows) + " nearEnd=" + std::to_string(v.nearEndPasses) +
               "of" + std::to_string(v.nearEndWindows));
        std::error_code ec;
        std::filesystem::remove(referenceURL, ec);
    }
    for (std::size_t i = 1; i < prepared.size(); ++i) {
        if (prepared[i].outputStartFrame <
            prepared[i - 1].outputStartFrame + prepared[i - 1].frameCount) {
            return std::unexpected(makeWorkerError(WorkerError::validationFailed));
        }
    }

    auto track = openTrackWriter(output, deadlineMs, task);
    if (!track) return std::unexpected(track.error());
    std::int64_t cursor = 0;
    for (const auto& p : prepared) {
        if (auto ok = appendSilence(*track, cursor, p.outputStartFrame, WaitRule::adaptive,
                                    deadlineMs, task);
            !ok) {
            return std::unexpected(ok.error());
        }
        for (std::int64_t k = 0; k < p.frameCount;) {
            if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
            const std::int64_t n = std::min(p.frameCount - k, blockFrames);
            auto microphone = AdaptiveEchoCancellationWorker::readSamples(p.microphoneURL, k, n);
            if (!microphone) return std::unexpected(microphone.error());
            auto projected = AdaptiveEchoCancellationWorker::readSamples(p.processedURL, k, n);
            if (!projected) return std::unexpected(projected.error());
            if (static_cast<std::int64_t>(microphone->size()) != n ||
                static_cast<std::int64_t>(projected->size()) != n) {
                return rendererFailure(RendererError::sampleBufferFailed);
            }
            std::vector<float> block(static_cast<std::size_t>(n));
            for (std::int64_t j = 0; j < n; ++j) {
                const auto index = static_cast<std::size_t>(j);
                block[index] = (projected->at(index) - microphone->at(index)) *
                               passthroughGain(p.validation.passthroughRanges, k + j);
            }
            if (auto ok = appendBlock(*track, block, p.outputStartFrame + k, WaitRule::adaptive,
                                      deadlineMs, task);
                !ok) {
                return std::unexpected(ok.error());
            }
            k += n;
        }
        cursor = p.outputStartFrame + p.frameCount;
    }

    track->input->markAsFinished();
    track->writer->finishWriting();
    for (;;) {
        const auto status = track->writer->status();
        const bool cancelled = task.isCancelled();
        if (status == media::CAFWriterStatus::writing) {
            if (cancelled) {
                track->writer->cancelWriting();
                return std::unexpected(makeCancellationError());
            }
            if (!(task.nowMs() < deadlineMs)) {
                track->writer->cancelWriting();
                return std::unexpected(makeWorkerError(WorkerError::timedOut));
            }
            if (!task.sleep(std::chrono::milliseconds(25))) {
                return std::unexpected(makeCancellationError());
            }
            continue;
        }
        if (cancelled) return std::unexpected(makeCancellationError());
        if (!(task.nowMs() < deadlineMs)) {
            return std::unexpected(makeWorkerError(WorkerError::timedOut));
        }
        if (status != media::CAFWriterStatus::completed) {
            if (auto e = track->writer->error()) return std::unexpected(*e);
            return rendererFailure(RendererError::writerFailed);
        }
        break;
    }
    if (::chmod(output.c_str(), 0600) != 0) {
        return std::unexpected(PlatformError::fromErrno(errno, "chmod " + output.string()));
    }
    std::vector<Model> rendered;
    for (const auto& p : prepared) rendered.push_back(p.model);
    return rendered;
}

// ----- The render -----

namespace {

// The failure path: the partial track goes, the error's domain and code are logged.
std::optional<AcousticEchoCancellationRenderResult> renderFailed(
    const PlatformError& error, const std::filesystem::path& cancellationURL,
    const AcousticEchoCancellationRenderer::Logger& logger) {
    std::error_code ec;
    std::filesystem::remove(cancellationURL, ec);
    logger("echo-cancel: skipped reason=render-failed domain=" + error.domain +
           " code=" + std::to_string(error.code));
    return std::nullopt;
}

}  // namespace

std::optional<AcousticEchoCancellationRenderResult> AcousticEchoCancellationRenderer::render(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack, double systemDestinationStartSeconds,
    double microphoneDestinationStartSeconds,
    const std::vector<EchoCancellationEpoch>& eligibleEpochs,
    const std::filesystem::path& cancellationURL, const Logger& logger, std::stop_token stop) {
    const Task task(std::move(stop), *clock);
    logger("echo-cancel: attempt eligibleEpochs=" + std::to_string(eligibleEpochs.size()));
    const std::int64_t deadlineMs = task.nowMs() + renderDeadlineMs;

    auto failed = [&](const PlatformError& error) {
        return renderFailed(error, cancellationURL, logger);
    };
    if (auto ok = task.checkDeadline(deadlineMs); !ok) return failed(ok.error());

    const auto validated = EchoCancellationEpochEvidence::validate(eligibleEpochs);
    if (!validated || *validated != eligibleEpochs) {
        logger("echo-cancel: skipped reason=no-eligible-window");
        return std::nullopt;
    }
    if (!hasScratchCapacity(asset, systemTrack, cancellationURL, logger)) return std::nullopt;

    const auto systemRange = systemTrack->loadTimeRange();
    if (!systemRange) return failed(systemRange.error());
    const auto microphoneRange = microphoneTrack->loadTimeRange();
    if (!microphoneRange) return failed(microphoneRange.error());

    const auto selection =
        selectModels(asset, systemTrack, *systemRange, microphoneTrack, *microphoneRange,
                     systemDestinationStartSeconds, microphoneDestinationStartSeconds,
                     eligibleEpochs, logger, deadlineMs, task);
    if (!selection) return failed(selection.error());
    if (selection->models.empty()) {
        const Reason reason =
            selection->hadIntervals ? selection->bestReason : Reason::noEligibleWindow;
        logger("echo-cancel: skipped reason=" + std::string(rawValue(reason)));
        return std::nullopt;
    }
    return renderModels(asset, systemTrack, microphoneTrack, systemDestinationStartSeconds,
                        microphoneDestinationStartSeconds, selection->models, cancellationURL,
                        logger, deadlineMs, task);
}

std::optional<AcousticEchoCancellationRenderResult> AcousticEchoCancellationRenderer::renderModels(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack, double systemDestinationStartSeconds,
    double microphoneDestinationStartSeconds, std::vector<Model> models,
    const std::filesystem::path& cancellationURL, const Logger& logger, std::int64_t deadlineMs,
    const Task& task) const {
    auto failed = [&](const PlatformError& error) {
        return renderFailed(error, cancellationURL, logger);
    };
    if (models.empty()) return failed(makeRendererError(RendererError::sampleBufferFailed));
    std::vector<Model> byStart = models;
    std::ranges::stable_sort(
        byStart, [](const Model& a, const Model& b) { return a.epoch.startMs < b.epoch.startMs; });
    for (std::size_t i = 1; i < byStart.size(); ++i) {
        if (byStart[i].epoch.startMs < byStart[i - 1].epoch.endMs) {
            logger("echo-cancel: skipped reason=held-out-validation-failed");
            return std::nullopt;
        }
    }
    {
        std::error_code ec;
        std::filesystem::remove(cancellationURL, ec);
    }
    const std::int64_t renderStart = task.nowMs();
    const Mode mode = models.front().processingMode;
    if (!std::ranges::all_of(models, [&](const Model& m) { return m.processingMode == mode; })) {
        logger("echo-cancel: skipped reason=mixed-backend-unsupported backend=mixed-unsupported");
        return std::nullopt;
    }
    AcousticEchoCancellationRenderResult result{cancellationURL, {}};
    if (mode == Mode::linearFIR) {
        if (auto ok = renderInvertedReference(asset, systemTrack, systemDestinationStartSeconds,
                                              models, cancellationURL, deadlineMs, task);
            !ok) {
            return failed(ok.error());
        }
        result.models = std::move(models);
    } else {
        auto rendered = renderAdaptiveCancellation(
            asset, systemTrack, microphoneTrack, systemDestinationStartSeconds,
            microphoneDestinationStartSeconds, models, cancellationURL, logger, deadlineMs, task,
            workerExecutable);
        if (!rendered) return failed(rendered.error());
        result.models = std::move(*rendered);
    }
    logger("echo-cancel: timing renderMsBucket=" +
           std::string(durationBucket(since(task, renderStart))));
    return result;
}

}  // namespace zelvar::audio
