// The renderer's errors, raw scratch files, decoding of a range, sample buffers, the writer of
// the cancellation track and the helpers the render's steps share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>

#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRendererInternal.h"

namespace zelvar::audio {

using namespace echo_renderer_internal;

namespace {

// What a decode reads beyond its range on either side, at 16 kHz (50 ms).
constexpr std::int64_t kDecodeMarginFrames = 800;

// Samples of one decoded buffer as mono 32-bit floats (channels averaged); none when the buffer
// is not float PCM or its data does not match its frame count.
std::optional<std::vector<float>> monoSamples(const media::SampleBuffer& buffer) {
    // A missing description is refused here, so the caller may read the sample rate from it once
    // this function has returned samples.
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
        // Planar audio keeps one buffer per channel, while interleaved audio has a single buffer
        // for all of them.
        if (buffer.buffers.size() != channels) return std::nullopt;
        for (std::size_t c = 0; c < channels; ++c) {
            const auto& bytes = buffer.buffers[c];
            // The size must match the frame count exactly, since the loop below reads that many
            // floats without a further check. For 480 frames a channel holds 1920 bytes.
            if (bytes.empty() || bytes.size() % 4 != 0 || bytes.size() / 4 != frames) {
                return std::nullopt;
            }
            const float* samples = reinterpret_cast<const float*>(bytes.data());
            for (std::size_t i = 0; i < frames; ++i) out[i] += samples[i];
        }
    } else {
        if (buffer.buffers.size() != 1) return std::nullopt;
        const auto& bytes = buffer.buffers[0];
        // Interleaved frames hold one float per channel side by side: 480 stereo frames make 960
        // floats or 3840 bytes.
        if (bytes.empty() || bytes.size() % 4 != 0 || bytes.size() / 4 != frames * channels) {
            return std::nullopt;
        }
        const float* samples = reinterpret_cast<const float*>(bytes.data());
        for (std::size_t i = 0; i < frames; ++i) {
            for (std::size_t c = 0; c < channels; ++c) out[i] += samples[i * channels + c];
        }
    }
    if (channels > 1) {
        // The channels have been summed up to here; scaling by their number gives the mean, so 0.5
        // and 0.1 become 0.3. Mono skips this and keeps its samples bit for bit.
        const float scale = 1.0f / static_cast<float>(channels);
        for (float& s : out) s *= scale;
    }
    return out;
}

// Windowed-sinc kernel for converting a source rate to 16 kHz: `phases` + 1 fractional offsets
// of 2·halfWidth + 1 taps each, low-pass at the lower of the two Nyquist frequencies.
struct ResamplingKernel {
    // Steps into which the distance between two source samples is divided. Positions in between
    // are rounded to the nearest step, not interpolated.
    static constexpr int phases = 512;
    int halfWidth = 0;
    std::vector<float> taps;

    explicit ResamplingKernel(double sourceRate) {
        // The cutoff is a fraction of the source's Nyquist frequency. When the rate goes down it
        // must fall so that content above 8 kHz does not alias, and the kernel widens to match. A
        // 48 kHz source gives 1/3 and a half width of 48, so 97 taps; an 8 kHz source gives 1 and
        // a half width of 16.
        const double cutoff = std::min(1.0, kSampleRate / sourceRate);
        halfWidth = static_cast<int>(std::ceil(16.0 / cutoff));
        const int width = 2 * halfWidth + 1;
        taps.resize(static_cast<std::size_t>((phases + 1) * width));
        // The row for p = phases, a full sample's offset, is stored too. A fraction just under 1
        // can then round up to it without moving on to the next centre sample.
        for (int p = 0; p <= phases; ++p) {
            const double fraction = static_cast<double>(p) / phases;
            for (int j = -halfWidth; j <= halfWidth; ++j) {
                // Distance of this tap from the output's position, in source samples.
                const double x = j - fraction;
                const double arg = cutoff * x;
                // The sinc is 0/0 at its centre, where its limit of 1 is used instead.
                const double sinc =
                    arg == 0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
                // A Hann window that reaches zero at halfWidth + 1, one sample beyond the
                // outermost tap, so the taps fade out without a step.
                const double w = std::fabs(x) >= halfWidth + 1
                                     ? 0.0
                                     : 0.5 + 0.5 * std::cos(std::numbers::pi * x / (halfWidth + 1));
                // The factor cutoff offsets the wider sinc, so a constant signal keeps roughly its
                // level.
                taps[static_cast<std::size_t>(p * width + (j + halfWidth))] =
                    static_cast<float>(cutoff * sinc * w);
            }
        }
    }
};

// The kernel for a source rate, built once per rate and kept for the process's life (a few
// rates at most, about 200 KB each).
const ResamplingKernel& resamplingKernel(double sourceRate) {
    static std::mutex mutex;
    static std::map<double, std::unique_ptr<const ResamplingKernel>> kernels;
    // The lock is held while a kernel is built, so two threads asking for a new rate do not build
    // it twice. The reference returned stays valid after the lock is released, since the kernel
    // sits behind its own pointer and entries are not removed.
    const std::lock_guard lock(mutex);
    // The first request for a rate inserts a null entry, which the next line fills.
    auto& kernel = kernels[sourceRate];
    if (!kernel) kernel = std::make_unique<const ResamplingKernel>(sourceRate);
    return *kernel;
}

}  // namespace

platform::PlatformError makeRendererError(RendererError error) {
    // The table is indexed by the numeric value of the error, so its order must follow the
    // enumeration and a new error needs a text at its own position.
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

// The domain is compared as well as the code, because small code numbers can occur in other
// domains.
bool isRendererError(const platform::PlatformError& error, RendererError which) {
    return error.domain == kRendererErrorDomain && error.code == static_cast<std::int64_t>(which);
}

RawSampleFile& RawSampleFile::operator=(RawSampleFile&& other) noexcept {
    // Without this check a move onto itself would close the descriptor and then keep its stale
    // number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // The source is left with -1, so its destructor does not close the descriptor that has
        // just changed hands.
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

// ----- Shared helpers -----

const media::LinearPCMSettings& AcousticEchoCancellationRenderer::linearPCMSettings() {
    // Built on first use and shared from then on. It must describe the same mono 32-bit float
    // audio as trackFormatDescription, since openTrackWriter passes both to the writer.
    static const media::LinearPCMSettings settings{
        media::formats::kLinearPCM, kSampleRate, 1, 32, true, false, false};
    return settings;
}

const media::FormatDescription& AcousticEchoCancellationRenderer::trackFormatDescription() {
    // One frame per packet and one channel of 32 bits, hence 4 bytes per packet and per frame.
    // makeSampleBuffer refuses descriptions that depart from this layout.
    static const media::FormatDescription description{media::AudioStreamBasicDescription{
        kSampleRate, media::formats::kLinearPCM,
        media::pcm_flags::kIsFloat | media::pcm_flags::kIsPacked, 4, 1, 4, 1, 32}};
    return description;
}

// Opens nothing yet. The reader is made by the first decodeRange and kept for later ranges.
AcousticEchoCancellationRenderer::TrackDecoder::TrackDecoder(
    std::shared_ptr<media::Asset> asset, std::shared_ptr<media::AssetTrack> track)
    : asset_(std::move(asset)), track_(std::move(track)) {}

AcousticEchoCancellationRenderer::TrackDecoder::~TrackDecoder() = default;

// For a single range. The reader made for it is thrown away on return, so a loop over blocks
// should hold a TrackDecoder and call the other overload.
AcousticEchoCancellationRenderer::Result<std::vector<float>>
AcousticEchoCancellationRenderer::decodeRange(const std::shared_ptr<media::Asset>& asset,
                                              const std::shared_ptr<media::AssetTrack>& track,
                                              const media::MediaTimeRange& timeRange,
                                              std::int64_t maximumFrames,
                                              std::optional<std::int64_t> deadlineMs,
                                              const Task& task) {
    TrackDecoder decoder(asset, track);
    return decodeRange(decoder, timeRange, maximumFrames, deadlineMs, task);
}

// Returns the range as mono samples at 16 kHz. The result either has the full length, with zeros
// where the track had no audio, or is empty when nothing was delivered. Audio already at 16 kHz is
// copied into place; another rate is first collected in a window of source samples and then run
// through the kernel.
AcousticEchoCancellationRenderer::Result<std::vector<float>>
AcousticEchoCancellationRenderer::decodeRange(TrackDecoder& decoder,
                                              const media::MediaTimeRange& timeRange,
                                              std::int64_t maximumFrames,
                                              std::optional<std::int64_t> deadlineMs,
                                              const Task& task) {
    // Without a deadline this check does nothing.
    auto checkDeadline = [&]() -> Result<void> {
        if (!deadlineMs) return {};
        return task.checkDeadline(*deadlineMs);
    };
    if (auto ok = checkDeadline(); !ok) return std::unexpected(ok.error());

    // The reader decodes only the range, widened by the reach of the resampling kernel on either
    // side (at most 50 ms for any source rate above 360 Hz), so a block costs its own length to
    // decode wherever it lies in the track.
    std::optional<media::MediaTimeRange> readRange;
    if (timeRange.start.isNumeric() && timeRange.duration.isNumeric()) {
        const auto margin = media::MediaTime::make(kDecodeMarginFrames, kTimescale);
        // The start moves back by one margin, so the duration must grow by two to reach one margin
        // past the end. A range of 1 s from 2 s is read from 1.95 s to 3.05 s.
        const media::MediaTimeRange widened{
            media::subtract(timeRange.start, margin),
            media::add(timeRange.duration, media::add(margin, margin))};
        if (widened.isValid()) readRange = widened;
    }
    // An existing reader is moved to the new range if it accepts the reset. If there is none, or
    // no usable range, or the reset is refused, a new one is made.
    if (!decoder.reader_ || !readRange || !decoder.reader_->resetForReadingTimeRange(*readRange)) {
        decoder.reader_.reset();
        auto made = decoder.asset_->makeReader();
        if (!made) return std::unexpected(made.error());
        // monoSamples accepts nothing but 32-bit float PCM, so the reader is asked to convert to
        // it.
        if (!(*made)->addTrackOutput(decoder.track_,
                                     media::LinearPCMOutputSettings::float32NonInterleaved())) {
            return rendererFailure(RendererError::cannotAddReaderOutput);
        }
        (*made)->setSupportsRandomAccess(true);
        // The range has to be set before reading starts.
        if (readRange) (*made)->setTimeRange(*readRange);
        if (!(*made)->startReading()) {
            if (auto e = (*made)->error()) return std::unexpected(*e);
            return rendererFailure(RendererError::readerFailed);
        }
        // The reader is stored once it has started, so a failure above leaves the decoder without
        // one and the next call starts afresh.
        decoder.reader_ = std::move(*made);
    }
    media::AssetReader* const reader = decoder.reader_.get();
    // Any way out but success leaves no reader for the next range.
    auto abandon = [&decoder] {
        decoder.reader_->cancelReading();
        decoder.reader_.reset();
    };

    const double rangeStart = timeRange.start.seconds();
    // Rounded up so that a partial last frame is still covered; 0.5 s gives 8000 frames.
    const double wanted = std::ceil(timeRange.duration.seconds() * kSampleRate);
    if (maximumFrames <= 0 || !std::isfinite(wanted) || !(wanted > 0) ||
        !std::isfinite(rangeStart)) {
        abandon();
        return rendererFailure(RendererError::sampleBufferFailed);
    }
    // The comparison is made in floating point, so a huge duration is capped by maximumFrames
    // before it could overflow the cast. The result is the exact number of frames returned and
    // also bounds the allocation.
    const std::int64_t budget = wanted >= static_cast<double>(maximumFrames)
                                    ? maximumFrames
                                    : static_cast<std::int64_t>(wanted);
    std::vector<float> result(static_cast<std::size_t>(budget), 0.0f);
    // Index of the last output frame that received audio. If it is still -1 at the end, nothing
    // was delivered, which zeros in the result alone could not show.
    std::int64_t highest = -1;

    // Audio at another rate is collected at its own rate around the range, then converted.
    std::optional<double> sourceRate;
    const ResamplingKernel* kernel = nullptr;
    std::int64_t sourceFirst = 0;  // source index of sourceSamples[0]
    std::vector<float> sourceSamples;
    // Marks which source samples really arrived, since a zero in sourceSamples may be silence or a
    // gap.
    std::vector<char> sourceDelivered;
    std::int64_t sourceHighest = std::numeric_limits<std::int64_t>::min();
    std::int64_t sourceNeededLast = 0;

    while (auto buffer = reader->copyNextSampleBuffer()) {
        // Checked per buffer, so a long decode notices its deadline before the range is complete.
        if (auto ok = checkDeadline(); !ok) {
            abandon();
            return std::unexpected(ok.error());
        }
        auto samples = monoSamples(*buffer);
        if (!samples || samples->empty()) {
            abandon();
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const double rate = buffer->formatDescription->audioStreamDescription->sampleRate;
        if (!(rate > 0) || !std::isfinite(rate)) {
            abandon();
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        // Negative for a buffer that begins in the margin ahead of the range.
        const double offsetSeconds =
            media::subtract(buffer->presentationTime, timeRange.start).seconds();
        if (rate == kSampleRate) {
            const double position = roundHalfAway(offsetSeconds * kSampleRate);
            if (!std::isfinite(position)) {
                abandon();
                return rendererFailure(RendererError::sampleBufferFailed);
            }
            const auto count = static_cast<std::int64_t>(samples->size());
            // Buffers wholly before or after the range are skipped. The test is made on the
            // double, which keeps far-off positions away from the cast below.
            if (position >= static_cast<double>(budget) || position + count <= 0) continue;
            const auto pos = static_cast<std::int64_t>(position);
            // Clips the buffer to the range. With pos = -300, 1024 samples and a budget of 500,
            // from is 300 and to is min(1024, 800) = 800, so 500 samples go to result[0] onwards.
            const std::int64_t from = std::max<std::int64_t>(0, -pos);
            const std::int64_t to = std::min(count, budget - pos);
            std::copy(samples->begin() + from, samples->begin() + to,
                      result.begin() + (pos + from));
            highest = std::max(highest, pos + to - 1);
            // The last frame of the range has arrived, so the rest of the margin need not be
            // decoded.
            if (highest >= budget - 1) break;
            continue;
        }

        if (!sourceRate) {
            sourceRate = rate;
            kernel = &resamplingKernel(rate);
            // The window covers the source samples under the first and last output frame, plus the
            // kernel's reach and one spare on either side. At 48 kHz with a range starting at 1 s
            // it begins at 48000 - 48 - 1 = 47951.
            const double first = std::floor(rangeStart * rate) - kernel->halfWidth - 1;
            const double last =
                std::ceil((rangeStart + static_cast<double>(budget - 1) / kSampleRate) * rate) +
                kernel->halfWidth + 1;
            // Caps the window at about four billion samples before memory is reserved for it, and
            // rejects infinite bounds before they are cast.
            if (!std::isfinite(first) || !std::isfinite(last) || last - first > 4e9) {
                abandon();
                return rendererFailure(RendererError::sampleBufferFailed);
            }
            sourceFirst = static_cast<std::int64_t>(first);
            sourceNeededLast = static_cast<std::int64_t>(last);
            sourceSamples.assign(static_cast<std::size_t>(sourceNeededLast - sourceFirst + 1), 0);
            sourceDelivered.assign(sourceSamples.size(), 0);
        } else if (rate != *sourceRate) {
            // The kernel and the window's indices belong to one source rate, so a track that
            // changes its rate within the range is refused.
            abandon();
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        // Counted from the track's start in source samples, as sourceFirst is, and not from the
        // range's start as in the 16 kHz branch.
        const double position = roundHalfAway(buffer->presentationTime.seconds() * rate);
        if (!std::isfinite(position)) {
            abandon();
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const auto pos = static_cast<std::int64_t>(position) - sourceFirst;
        const auto count = static_cast<std::int64_t>(samples->size());
        const auto size = static_cast<std::int64_t>(sourceSamples.size());
        if (pos >= size || pos + count <= 0) {
            // A buffer past the window ends the reading, while one before it, from the early
            // margin, is skipped.
            if (pos >= size) break;
            continue;
        }
        // The same clipping as for 16 kHz audio, here against the collected window.
        const std::int64_t from = std::max<std::int64_t>(0, -pos);
        const std::int64_t to = std::min(count, size - pos);
        std::copy(samples->begin() + from, samples->begin() + to,
                  sourceSamples.begin() + (pos + from));
        std::fill(sourceDelivered.begin() + (pos + from), sourceDelivered.begin() + (pos + to), 1);
        sourceHighest = std::max(sourceHighest, sourceFirst + pos + to - 1);
        if (sourceHighest >= sourceNeededLast) break;
    }
    if (reader->status() == media::AssetReaderStatus::failed) {
        // The loop also ends when the reader fails, and the status is what tells that from the end
        // of the data. The error is fetched first because abandon destroys the reader it comes
        // from.
        auto e = reader->error();
        abandon();
        if (e) return std::unexpected(*e);
        return rendererFailure(RendererError::readerFailed);
    }

    if (sourceRate) {
        const int halfWidth = kernel->halfWidth;
        const int width = 2 * halfWidth + 1;
        const auto size = static_cast<std::int64_t>(sourceSamples.size());
        const float* source = sourceSamples.data();
        // Each output sample is its own sum over the kernel's taps in tap order, as a plain loop
        // gives it; the sums of neighbouring outputs run side by side so that they do not wait
        // on each other, and an output whose taps all lie inside the samples skips the bounds.
        constexpr std::int64_t kLanes = 8;
        // Outputs are computed in groups of eight.
        for (std::int64_t i0 = 0; i0 < budget; i0 += kLanes) {
            const std::int64_t lanes = std::min(kLanes, budget - i0);
            std::int64_t centers[kLanes] = {};
            const float* taps[kLanes] = {};
            bool used[kLanes] = {};
            // A last group of fewer than eight cannot take the path with fixed lanes and goes
            // through the bounded loop.
            bool interior = lanes == kLanes;
            for (std::int64_t l = 0; l < lanes; ++l) {
                const std::int64_t i = i0 + l;
                // Position of the output inside the window, in source samples. At 44.1 kHz with a
                // range from 1 s the window starts at 44054, so output 1 lies at 44102.75625 -
                // 44054 = 48.75625: centre 48, fraction 0.75625.
                const double t = (rangeStart + static_cast<double>(i) / kSampleRate) * *sourceRate -
                                 static_cast<double>(sourceFirst);
                const double base = std::floor(t);
                const auto center = static_cast<std::int64_t>(base);
                // Rounding half away from zero: t − base is exact, and so is the fraction
                // times a power of two.
                const std::int64_t nearest = t >= 0 ? center + (t - base >= 0.5 ? 1 : 0)
                                                    : static_cast<std::int64_t>(roundHalfAway(t));
                // An output whose nearest source sample did not arrive stays zero and does not
                // count as delivered, so the kernel does not smear audio across a gap.
                if (nearest < 0 || nearest >= size || !sourceDelivered[nearest]) continue;
                // Rounds the fraction to the nearest stored row: 0.75625 * 512 = 387.2 gives row
                // 387. A fraction of 0.9995 gives 511.7 and so row 512, the extra one.
                const double scaled = (t - base) * ResamplingKernel::phases;
                const double whole = std::floor(scaled);
                const int phase = static_cast<int>(whole) + (scaled - whole >= 0.5 ? 1 : 0);
                centers[l] = center;
                taps[l] = kernel->taps.data() + static_cast<std::size_t>(phase * width);
                used[l] = true;
                // One lane whose taps reach outside the window sends the whole group to the
                // bounded loop, because the fast one reads its full width unchecked.
                if (center - halfWidth < 0 || center + halfWidth >= size) interior = false;
            }
            if (interior) {
                for (std::int64_t l = 0; l < kLanes; ++l) {
                    if (used[l]) continue;
                    // A lane without output still reads samples: any in range will do.
                    taps[l] = kernel->taps.data();
                    // Centred here the lane reads samples 0 to 2 * halfWidth. The window has at
                    // least 2 * halfWidth + 3 samples, so that stays inside it.
                    centers[l] = halfWidth;
                }
                // The lanes are written out by hand, so changing kLanes means changing these
                // pointers, the sums and the loop as well.
                const float* t0 = taps[0];
                const float* t1 = taps[1];
                const float* t2 = taps[2];
                const float* t3 = taps[3];
                const float* t4 = taps[4];
                const float* t5 = taps[5];
                const float* t6 = taps[6];
                const float* t7 = taps[7];
                const float* x0 = source + (centers[0] - halfWidth);
                const float* x1 = source + (centers[1] - halfWidth);
                const float* x2 = source + (centers[2] - halfWidth);
                const float* x3 = source + (centers[3] - halfWidth);
                const float* x4 = source + (centers[4] - halfWidth);
                const float* x5 = source + (centers[5] - halfWidth);
                const float* x6 = source + (centers[6] - halfWidth);
                const float* x7 = source + (centers[7] - halfWidth);
                float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
                float s4 = 0.0f, s5 = 0.0f, s6 = 0.0f, s7 = 0.0f;
                for (int j = 0; j < width; ++j) {
                    s0 += t0[j] * x0[j];
                    s1 += t1[j] * x1[j];
                    s2 += t2[j] * x2[j];
                    s3 += t3[j] * x3[j];
                    s4 += t4[j] * x4[j];
                    s5 += t5[j] * x5[j];
                    s6 += t6[j] * x6[j];
                    s7 += t7[j] * x7[j];
                }
                const float sums[kLanes] = {s0, s1, s2, s3, s4, s5, s6, s7};
                for (std::int64_t l = 0; l < kLanes; ++l) {
                    // The sum of a lane without output is dropped, which leaves the zero in the
                    // result.
                    if (!used[l]) continue;
                    result[static_cast<std::size_t>(i0 + l)] = sums[l];
                    highest = std::max(highest, i0 + l);
                }
                continue;
            }
            for (std::int64_t l = 0; l < lanes; ++l) {
                if (!used[l]) continue;
                float sum = 0.0f;
                for (int j = -halfWidth; j <= halfWidth; ++j) {
                    const std::int64_t k = centers[l] + j;
                    // Taps beyond the window are left out, which counts the samples there as
                    // silence.
                    if (k < 0 || k >= size) continue;
                    sum += taps[l][j + halfWidth] * source[k];
                }
                result[static_cast<std::size_t>(i0 + l)] = sum;
                highest = std::max(highest, i0 + l);
            }
        }
    }
    // An empty vector tells the caller that the track had nothing here, as distinct from a
    // full-length block of zeros.
    if (highest < 0) return std::vector<float>{};
    return result;
}

// Wraps the samples in a buffer for the track writer. An empty span, a time that is not numeric or
// a format other than mono 32-bit float PCM gives no buffer.
std::optional<media::SampleBuffer> AcousticEchoCancellationRenderer::makeSampleBuffer(
    std::span<const float> samples, const media::MediaTime& presentationTimeStamp,
    const media::FormatDescription& formatDescription) {
    if (samples.empty() || !presentationTimeStamp.isNumeric()) return std::nullopt;
    if (!formatDescription.audioStreamDescription) return std::nullopt;
    const auto& d = *formatDescription.audioStreamDescription;
    // The samples are copied as raw bytes below, so the format has to match their layout in
    // memory.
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
    // The buffer holds its own copy, so the caller may reuse the memory behind the span, as the
    // block loops do.
    std::memcpy(buffer.buffers[0].data(), samples.data(), samples.size() * sizeof(float));
    return buffer;
}

AcousticEchoCancellationRenderer::Result<RawSampleFile>
AcousticEchoCancellationRenderer::createSecureRawFile(const std::filesystem::path& at) {
    // An existing file is emptied, and a symbolic link at the path is refused instead of being
    // followed.
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return rendererFailure(RendererError::writerFailed);
    // The object owns the descriptor from here on, so the failure path below closes it too.
    RawSampleFile file(fd);
    // The mode given to open applies to a newly created file and passes through the umask; this
    // sets it exactly for an existing file as well.
    if (::fchmod(fd, 0600) != 0) return rendererFailure(RendererError::writerFailed);
    return file;
}

AcousticEchoCancellationRenderer::Result<void> AcousticEchoCancellationRenderer::appendRawSamples(
    std::span<const float> samples, const RawSampleFile& to) {
    // The samples are written just as they lie in memory, so the raw files are little-endian. A
    // big-endian build stops here instead of producing files in the other byte order.
    static_assert(std::endian::native == std::endian::little);
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size_bytes();
    while (left > 0) {
        // write may take fewer bytes than offered, so the loop carries on from where it stopped. A
        // signal that interrupts it leads to another try.
        const ssize_t n = ::write(to.fd(), bytes, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PlatformError::fromErrno(errno, "write raw samples"));
        }
        // Without this a write that makes no progress would keep the loop running for ever.
        if (n == 0) return rendererFailure(RendererError::writerFailed);
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// Gives how many output frames can be read at the given step without passing the last of the
// epoch's source frames. Unusable arguments give 0.
std::int64_t AcousticEchoCancellationRenderer::affineReferenceSafeOutputFrameCount(
    std::int64_t epochFrameCount, double sourceFramesPerOutputFrame) {
    if (epochFrameCount <= 0 || !std::isfinite(sourceFramesPerOutputFrame) ||
        !(sourceFramesPerOutputFrame > 0)) {
        return 0;
    }
    // Output frame i reads source position i * step, so the last usable i is the floor of (count -
    // 1) / step. With 16000 frames and a step of 1.0001 that is 15997, so 15998 outputs.
    const double n =
        std::floor(static_cast<double>(epochFrameCount - 1) / sourceFramesPerOutputFrame) + 1;
    if (!std::isfinite(n) || !(n < kTwoPow63)) return 0;
    // A step below 1 would allow more outputs than the epoch has frames, so the count is capped at
    // the epoch's length.
    return std::min(epochFrameCount, static_cast<std::int64_t>(n));
}

// Turns a range in seconds into whole milliseconds that lie inside it, or nothing if none remains.
std::optional<EchoCancellationEpoch> AcousticEchoCancellationRenderer::clippedEpoch(
    double startSeconds, double endSeconds) {
    // The negated comparison and the finite tests also turn away NaN. The upper limit is about the
    // largest 64-bit millisecond count expressed in seconds.
    if (!std::isfinite(startSeconds) || startSeconds < 0 || !std::isfinite(endSeconds) ||
        !(startSeconds < endSeconds) || endSeconds > 9223372036854776.0) {
        return std::nullopt;
    }
    // The start is rounded up and the end down, so the epoch does not reach outside the range:
    // 1.2345 s to 2.3456 s becomes 1235 ms to 2345 ms.
    const double start = std::ceil(startSeconds * 1000.0);
    const double end = std::floor(endSeconds * 1000.0);
    // Near the upper bound the milliseconds no longer fit a signed 64-bit integer.
    if (!(start < kTwoPow63) || !(end < kTwoPow63)) return std::nullopt;
    const auto startMs = static_cast<std::int64_t>(start);
    const auto endMs = static_cast<std::int64_t>(end);
    // A range shorter than a millisecond can vanish in the rounding: 1.0002 s to 1.0008 s gives a
    // start of 1001 and an end of 1000.
    if (!(startMs < endMs)) return std::nullopt;
    return EchoCancellationEpoch{startMs, endMs};
}

// Narrows the model's epoch to the output times whose reference falls inside routeEpoch. This
// inverts the time mapping of writeAdaptiveInputs, so a change to one calls for the same change to
// the other. Returns nothing when the model has no clock alignment, its numbers are unusable or no
// whole millisecond is left.
std::optional<AcousticEchoCancellationEpochModel>
AcousticEchoCancellationRenderer::adaptiveSafeModel(const Model& model,
                                                    double systemDestinationStartSeconds) {
    if (!model.clockAlignment) return std::nullopt;
    const auto& clock = *model.clockAlignment;
    // The drift rate, by which the bounds are divided below, so it must be above zero.
    const double u = 1.0 - clock.driftPPM / 1e6;
    if (!std::isfinite(u) || !(u > 0)) return std::nullopt;
    const double a = static_cast<double>(model.estimate.baseDelaySamples + 128) / kSampleRate;
    if (!std::isfinite(a)) return std::nullopt;
    const double e = clock.epochStartSeconds;
    const double x = systemDestinationStartSeconds;
    const double s = static_cast<double>(model.routeEpoch.startMs) / 1000.0;
    const double f = static_cast<double>(model.routeEpoch.endMs) / 1000.0;
    if (!(f > s)) return std::nullopt;
    // writeAdaptiveInputs reads the reference at r = (t - e - a) * u + e. Solved for t this is a +
    // e + (r - e) / u, here with r = s for the lower bound; x cancels out. With e = 0, a = 0.1, u
    // = 1 and s = 5 the bound is 5.1 s.
    const double lower = (a + e) + ((s - x) - (e - x)) / u;
    // The same with r = f less 1/16000 s, one frame at 16 kHz, so that the last reference frame
    // read still lies before the end. With f = 10 and the values above the bound is 10.0999375 s.
    const double upper = a + e + ((f - x) - (e - x) - 0.0000625) / u;
    // The bounds can shrink the model's own epoch but not extend it.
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
    // Each limit belongs to the next bucket, so exactly 10 ms is "lt50". The views point to
    // literals and stay valid for the life of the process.
    const double ms = duration.count();
    if (ms < 10) return "lt10";
    if (ms < 50) return "lt50";
    if (ms < 250) return "lt250";
    if (ms < 1000) return "lt1000";
    if (ms < 5000) return "lt5000";
    return "gte5000";
}

// ----- The cancellation track -----

namespace echo_renderer_internal {

// Makes the writer, gives it its one input and starts it, in the order the writer needs. The
// caller gets a track ready for appendBlock and has to finish or cancel it. Without a deadline no
// time check is made.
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
    // The samples come from files and not from a live source, so the writer may make the caller
    // wait, which appendBlock handles.
    track.input->expectsMediaDataInRealTime = false;
    if (!track.writer->startWriting()) {
        if (auto e = track.writer->error()) return std::unexpected(*e);
        return rendererFailure(RendererError::writerFailed);
    }
    // The session begins at zero, so the frame numbers given to appendBlock are positions from the
    // start of the track.
    track.writer->startSession(media::MediaTime::zero());
    return track;
}

// Appends one block at a given frame, waiting while the input is busy. The wait ends with
// readiness, a stopped writer, cancellation, the deadline under the adaptive rule, or five seconds
// of sleep in total.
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
        // A writer that has stopped may not become ready again, so the loop is left and the append
        // below brings out its error.
        if (track.writer->status() != media::CAFWriterStatus::writing) break;
        if (rule == WaitRule::adaptive) {
            if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        } else if (auto ok = task.checkCancellation(); !ok) {
            // Under the other rule deadlineMs is not looked at; cancellation and the five-second
            // limit end the wait.
            return std::unexpected(ok.error());
        }
        if (slept >= kLimit) return rendererFailure(RendererError::writerBackpressureTimedOut);
        // The last sleep is cut to what is left. The steps run 1, 2, 4, 8, 16 and 32 ms, then 98
        // times 50 ms, which makes 4963 ms, and a final 37 ms brings the total to 5000.
        const auto step = std::min(interval, kLimit - slept);
        if (!task.sleep(step)) return std::unexpected(makeCancellationError());
        slept += step;
        // Short first steps keep a brief stall cheap, and the cap of 50 ms keeps the loop
        // responsive during a long one.
        interval = std::min(interval * 2, std::chrono::milliseconds(50));
    }
    if (!track.input->append(*buffer)) {
        if (auto e = track.writer->error()) return std::unexpected(*e);
        return rendererFailure(RendererError::writerFailed);
    }
    return {};
}

// Writes zeros from the cursor up to untilFrame, in blocks so that a long gap needs no large
// buffer. A cursor already at or past untilFrame writes nothing.
AcousticEchoCancellationRenderer::Result<void> appendSilence(
    TrackWriter& track, std::int64_t& cursor, std::int64_t untilFrame, WaitRule rule,
    std::int64_t deadlineMs, const AcousticEchoCancellationTask& task) {
    std::vector<float> zeros;
    while (cursor < untilFrame) {
        const std::int64_t n =
            std::min(untilFrame - cursor, AcousticEchoCancellationRenderer::blockFrames);
        zeros.assign(static_cast<std::size_t>(n), 0.0f);
        if (auto ok = appendBlock(track, zeros, cursor, rule, deadlineMs, task); !ok) return ok;
        // The cursor moves after a successful append, so on failure it still marks the end of what
        // was written.
        cursor += n;
    }
    return {};
}

}  // namespace echo_renderer_internal

}  // namespace zelvar::audio
