// The M4A export session: decodes the composition's pieces through the asset readers, resamples
// them with libswresample, mixes in float and encodes through the AAC writer.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "ffmpeg_common.h"
#include "zelvar/platform/file_ops.h"
#include "zelvar/platform/media/asset_writer.h"
#include "zelvar/platform/media/export_session.h"

namespace zelvar::platform::media {

namespace {

constexpr std::int64_t kBlockFrames = 8192;
PlatformError exportError(int code, const std::string& what) {
    return PlatformError(domains::kAVFoundation, code, "export: " + what);
}

// Bends samples beyond ±0.9 smoothly towards ±1.0; continuous in value and slope at the knee.
inline float softLimit(float x) {
    // The bent part is 0.9 + 0.1 * tanh((a - 0.9) / 0.1). Its slope at the knee is 1, so it joins
    // the straight part without a corner. An input of 1.0 gives about 0.976 and 1.2 gives about
    // 0.9995. If either constant changes, knee + room must stay 1.0 to keep that ceiling.
    constexpr float knee = 0.9f;
    constexpr float room = 0.1f;
    const float a = std::fabs(x);
    if (a <= knee) return x;
    const float bent = knee + room * std::tanh((a - knee) / room);
    return x < 0 ? -bent : bent;
}

// Volume of one track for a block: a constant when nothing changes inside the block.
struct VolumeCurve {
    // Not owned. Null means the track has no mix parameters and plays at unity gain.
    const AudioMixInputParameters* parameters = nullptr;

    // Adds `gain(t) * src` into `dst` for the output frames [pos, pos + n).
    void mixInto(float* dst, const float* src, std::int64_t pos, std::int64_t n,
                 double rate) const {
        if (!parameters || parameters->changes().empty()) {
            for (std::int64_t k = 0; k < n; ++k) dst[k] += src[k];
            return;
        }
        const double from = static_cast<double>(pos) / rate;
        const double to = static_cast<double>(pos + n) / rate;
        // One lookup serves the whole range when the volume cannot change inside it. At 48 kHz
        // with a ramp from 1 s to 2 s, frames 40960 to 49152 span 0.853 s to 1.024 s and go sample
        // by sample, while a range starting at frame 98304 (2.048 s) takes the short path.
        if (isConstant(from, to)) {
            const float g = parameters->volumeAt(from);
            // The mix is additive, so a muted range can leave the destination untouched.
            if (g == 0.0f) return;
            for (std::int64_t k = 0; k < n; ++k) dst[k] += g * src[k];
            return;
        }
        for (std::int64_t k = 0; k < n; ++k) {
            dst[k] += parameters->volumeAt(static_cast<double>(pos + k) / rate) * src[k];
        }
    }

private:
    bool isConstant(double from, double to) const {
        // A change that starts or ends strictly inside the range breaks constancy, even when its
        // two volumes are equal, because the level may step at that edge. An edge exactly at `to`
        // does not matter, since frame `to` belongs to the next range. The third test catches a
        // ramp already running at `from`.
        for (const auto& c : parameters->changes()) {
            const double s = c.start.seconds();
            const double e = c.end.seconds();
            if (s > from && s < to) return false;
            if (e > from && e < to) return false;
            if (s <= from && e > from && c.startVolume != c.endVolume) return false;
        }
        return true;
    }
};

// Renders one composition track at the output rate, block after block, in order.
class TrackRenderer {
public:
    TrackRenderer(const CompositionTrack& track, const AudioMixInputParameters* parameters,
                  int outRate)
        : segments_(track.segments()), volume_{parameters}, outRate_(outRate) {}
    // Frees the reader and resampler even when openSegment() failed halfway, as closeSegment()
    // checks each one itself.
    ~TrackRenderer() { closeSegment(); }

    // Adds this track's output frames [pos, pos + n) into the two mix channels.
    std::optional<PlatformError> render(std::int64_t pos, std::int64_t n, float* left,
                                        float* right) {
        std::int64_t done = 0;
        // A block can cover a gap, the end of one piece and the start of the next, so each turn
        // handles one stretch. Calls must follow each other without holes or repeats: the reader
        // and the queued samples move forward and cannot seek back.
        while (done < n) {
            if (current_ >= segments_.size()) return std::nullopt;  // silence to the end
            if (!open_) {
                if (auto e = openSegment()) return e;
            }
            const std::int64_t at = pos + done;
            if (at < destStart_) {
                // With pos 8192, n 8192 and a piece starting at 10000, done becomes 1808 and the
                // piece is mixed from left + 1808. If the piece starts after this block, done
                // becomes n and the opened piece waits for a later call.
                done = std::min(n, destStart_ - pos);  // silence before the piece
                continue;
            }
            // Also passes over a piece whose length rounds to zero output frames.
            if (at >= destStart_ + destFrames_) {
                closeSegment();
                ++current_;
                continue;
            }
            // Stops at the end of the piece, so frames the resampler produced beyond it are not
            // mixed and are dropped by closeSegment().
            const std::int64_t want = std::min(n - done, destStart_ + destFrames_ - at);
            if (auto e = fill(want)) return e;
            // Whatever decoding could not supply is silence.
            const std::int64_t have = std::min<std::int64_t>(want, available());
            if (have > 0) {
                const float* l = fifo_[0].data() + head_;
                // A mono source feeds both output channels from its single queue.
                const float* r = fifo_[channels_ > 1 ? 1 : 0].data() + head_;
                volume_.mixInto(left + done, l, at, have, outRate_);
                volume_.mixInto(right + done, r, at, have, outRate_);
                head_ += static_cast<std::size_t>(have);
            }
            // Advances by want rather than have, so a source that runs short keeps the following
            // pieces at their own positions.
            done += want;
            compact();
        }
        return std::nullopt;
    }

private:
    // The first channel speaks for all: push() and convert() grow each queue by the same amount,
    // and head_ is shared.
    std::int64_t available() const { return static_cast<std::int64_t>(fifo_[0].size() - head_); }

    void compact() {
        // Erasing waits until at least half the queue has been consumed, so one erase moves no
        // more samples than it drops. With head_ at 6000 of 10000, 4000 samples move. Erasing
        // after every read would shift the whole remainder each time.
        if (head_ > 0 && head_ * 2 >= fifo_[0].size()) {
            for (auto& ch : fifo_) ch.erase(ch.begin(), ch.begin() + static_cast<long>(head_));
            head_ = 0;
        }
    }

    std::optional<PlatformError> openSegment() {
        const CompositionSegment& s = segments_[current_];
        // Position and length are held in output frames, the unit render() counts in, whatever the
        // source's own rate is.
        destStart_ = s.destinationStart.convertScale(outRate_).value;
        destFrames_ = s.sourceRange.duration.convertScale(outRate_).value;
        head_ = 0;
        fifo_.assign(1, {});
        // Zero means not known yet; the first decoded buffer of the piece sets it.
        channels_ = 0;
        sourceDone_ = false;
        open_ = true;
        auto reader = s.asset->makeReader();
        if (!reader) return reader.error();
        reader_ = std::move(*reader);
        if (!reader_->addTrackOutput(s.track, LinearPCMOutputSettings::float32NonInterleaved())) {
            return exportError(AVERROR(EINVAL), "a source track cannot be read");
        }
        if (!reader_->startReading()) {
            return reader_->error().value_or(exportError(AVERROR_UNKNOWN, "cannot start reading"));
        }
        return std::nullopt;
    }

    // Returns the renderer to the state before openSegment(), except for the piece's position,
    // length and channel count, which the next open overwrites. Safe to repeat, since swr_free
    // accepts a null context and clears the pointer.
    void closeSegment() {
        if (reader_) reader_->cancelReading();
        reader_.reset();
        swr_free(&swr_);
        swrRate_ = 0;
        open_ = false;
        fifo_.assign(1, {});
        head_ = 0;
    }

    // Decodes until `want` frames of this piece are waiting or the piece's source is used up.
    std::optional<PlatformError> fill(std::int64_t want) {
        const CompositionSegment& s = segments_[current_];
        while (available() < want && !sourceDone_) {
            std::optional<SampleBuffer> b = reader_->copyNextSampleBuffer();
            if (!b) {
                // A missing buffer means either failure or normal end, and the reader's status
                // tells them apart.
                if (reader_->status() == AssetReaderStatus::failed) {
                    return reader_->error().value_or(exportError(AVERROR_UNKNOWN, "decode"));
                }
                // The resampler holds back some frames for its filter. Without this flush the
                // piece would lose its last moments.
                if (auto e = flushResampler()) return e;
                sourceDone_ = true;
                break;
            }
            if (b->frameCount <= 0 || !b->formatDescription ||
                !b->formatDescription->audioStreamDescription) {
                continue;
            }
            const auto& asbd = *b->formatDescription->audioStreamDescription;
            const int rate = static_cast<int>(asbd.sampleRate);
            if (rate <= 0) continue;
            // The piece's bounds and the buffer's time are converted to the buffer's own rate, so
            // trimming happens in source frames before resampling.
            const std::int64_t first = s.sourceRange.start.convertScale(rate).value;
            const std::int64_t last = s.sourceRange.end().convertScale(rate).value;
            const std::int64_t at = b->presentationTime.convertScale(rate).value;
            // Cuts the buffer to the piece's source range. With first 1000, last 5000 and 1024
            // frames at 512, from is 488 and to is 1024, keeping 536 frames. A buffer at 4608
            // keeps its first 392. One that ends before first gives to <= from and is skipped.
            const std::int64_t from = std::max<std::int64_t>(0, first - at);
            const std::int64_t to = std::min<std::int64_t>(b->frameCount, last - at);
            // The reader is not limited to the piece's range, so this is what ends decoding once a
            // buffer starts past it.
            if (at >= last) {
                if (auto e = flushResampler()) return e;
                sourceDone_ = true;
                break;
            }
            if (to <= from) continue;
            if (auto e = push(*b, rate, from, to - from)) return e;
        }
        return std::nullopt;
    }

    // Appends frames [from, from + count) of a decoded buffer, resampled to the output rate.
    std::optional<PlatformError> push(const SampleBuffer& b, int rate, std::int64_t from,
                                      std::int64_t count) {
        // Channels beyond the second are left out, matching the two-entry pointer arrays here and
        // in convert().
        const std::uint32_t inChannels =
            std::min<std::uint32_t>(2, static_cast<std::uint32_t>(b.buffers.size()));
        if (inChannels == 0) return std::nullopt;
        if (channels_ == 0) channels_ = inChannels;
        // Within one piece the count must hold: the queues have to stay equally long, and the
        // resampler was set up for that layout.
        if (inChannels != channels_) {
            return exportError(AVERROR(EINVAL), "a source track changed its channel count");
        }
        if (fifo_.size() != channels_) fifo_.resize(channels_);
        if (rate == outRate_) {
            for (std::uint32_t c = 0; c < channels_; ++c) {
                const float* src = b.floatChannel(c) + from;
                fifo_[c].insert(fifo_[c].end(), src, src + count);
            }
            return std::nullopt;
        }
        // A new source rate needs a new context. The old one is flushed first so its held-back
        // frames land ahead of the new ones.
        if (!swr_ || swrRate_ != rate) {
            if (swr_) {
                if (auto e = flushResampler()) return e;
            }
            AVChannelLayout layout{};
            av_channel_layout_default(&layout, static_cast<int>(channels_));
            // Output and input share layout and sample format, so only the rate is converted. The
            // null pointer left by flushResampler() makes this call allocate a fresh context.
            int rc = swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_FLTP, outRate_, &layout,
                                         AV_SAMPLE_FMT_FLTP, rate, 0, nullptr);
            av_channel_layout_uninit(&layout);
            if (rc < 0 || (rc = swr_init(swr_)) < 0) return avError(rc, "resampler");
            swrRate_ = rate;
        }
        // Planar audio takes one pointer per channel, each moved past the trimmed frames.
        std::array<const std::uint8_t*, 2> in{};
        for (std::uint32_t c = 0; c < channels_; ++c) {
            in[c] = reinterpret_cast<const std::uint8_t*>(b.floatChannel(c) + from);
        }
        return convert(in.data(), static_cast<int>(count));
    }

    // Drains the held-back frames into the queues and frees the context; a later push() at a
    // different rate than the output builds a new one. Does nothing when no resampler was needed.
    std::optional<PlatformError> flushResampler() {
        if (!swr_) return std::nullopt;
        auto e = convert(nullptr, 0);
        swr_free(&swr_);
        swrRate_ = 0;
        return e;
    }

    // Runs the resampler straight into the queues' tails. A null `in` with count 0 is
    // libswresample's way of asking for the remaining frames.
    std::optional<PlatformError> convert(const std::uint8_t* const* in, int count) {
        // An upper bound on the output, not the exact count, so the queues are grown by it and
        // trimmed afterwards.
        const int room = swr_get_out_samples(swr_, count);
        if (room < 0) return avError(room, "resampler");
        std::array<std::uint8_t*, 2> out{};
        for (std::uint32_t c = 0; c < channels_; ++c) {
            const std::size_t old = fifo_[c].size();
            fifo_[c].resize(old + static_cast<std::size_t>(room));
            out[c] = reinterpret_cast<std::uint8_t*>(fifo_[c].data() + old);
        }
        const int got =
            swr_convert(swr_, out.data(), room, const_cast<const std::uint8_t**>(in), count);
        // With 100 frames queued, room 50 and got 30, the size goes to 150 and then 130. On an
        // error got counts as 0, which restores the old size and leaves no unwritten samples
        // behind.
        for (std::uint32_t c = 0; c < channels_; ++c) {
            fifo_[c].resize(fifo_[c].size() - static_cast<std::size_t>(room) +
                            static_cast<std::size_t>(std::max(got, 0)));
        }
        if (got < 0) return avError(got, "resample");
        return std::nullopt;
    }

    // Walked once from front to back by current_, so the pieces must be in order of destination
    // start.
    std::vector<CompositionSegment> segments_;
    VolumeCurve volume_;
    int outRate_;
    std::size_t current_ = 0;
    bool open_ = false;
    bool sourceDone_ = false;
    std::int64_t destStart_ = 0;
    std::int64_t destFrames_ = 0;
    std::unique_ptr<AssetReader> reader_;
    SwrContext* swr_ = nullptr;
    int swrRate_ = 0;
    std::uint32_t channels_ = 0;
    // Decoded samples at the output rate, one vector per channel. One empty channel exists from
    // the start because available() reads fifo_[0] before any buffer has arrived.
    std::vector<std::vector<float>> fifo_{1};
    // Index of the first sample not yet mixed, common to all channels.
    std::size_t head_ = 0;
};

// Mixed blocks waiting for the encoder; push blocks while full, pop blocks while empty, and
// both give up once the queue is closed (pop still drains what is queued).
class MixedBlockQueue {
public:
    // Bounds how far mixing may run ahead of encoding, and with it the memory in use.
    static constexpr std::size_t kCapacity = 16;

    bool push(SampleBuffer block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || blocks_.size() < kCapacity; });
        // False tells the producer that nobody will take the block, so it should stop.
        if (closed_) return false;
        blocks_.push_back(std::move(block));
        // Both waits share one condition variable, so every change wakes all waiters and each
        // rechecks its own predicate.
        changed_.notify_all();
        return true;
    }
    std::optional<SampleBuffer> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !blocks_.empty(); });
        // Empty here implies closed. Testing emptiness rather than closed_ is what lets the
        // remaining blocks out after close().
        if (blocks_.empty()) return std::nullopt;
        SampleBuffer block = std::move(blocks_.front());
        blocks_.pop_front();
        changed_.notify_all();
        return block;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SampleBuffer> blocks_;
    bool closed_ = false;
};

// Runs one export on a worker thread. The file is built under a partial name and gets its final
// name as the last step, so a failed or cancelled run leaves nothing at the output path. Status
// and error are read under the mutex; progress and the cancel request are atomics, so neither
// waits for it.
class M4AExportSession final : public ExportSession {
public:
    M4AExportSession(std::shared_ptr<const Composition> composition, AudioMix mix,
                     std::filesystem::path output, M4AExportSettings settings)
        : composition_(std::move(composition)),
          mix_(std::move(mix)),
          output_(std::move(output)),
          settings_(settings) {}

    ~M4AExportSession() override {
        // The worker uses this object's members, so it must end before they go. Requesting a
        // cancel first keeps the join from waiting for a full export.
        cancelExport();
        if (worker_.joinable()) worker_.join();
    }

    void exportAsynchronously(std::function<void()> completion) override {
        std::lock_guard lock(mutex_);
        // A session runs once. A second call returns without effect, and its completion is not
        // called.
        if (started_) return;
        started_ = true;
        status_ = ExportSessionStatus::exporting;
        worker_ = std::thread([this, completion = std::move(completion)] {
            run();
            // Runs on the worker thread after finish(), without the mutex held, so the callback
            // can read the final status and error.
            if (completion) completion();
        });
    }

    float progress() const override { return progress_.load(); }

    ExportSessionStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    std::optional<PlatformError> error() const override {
        std::lock_guard lock(mutex_);
        return error_;
    }

    // A cancel before the start takes effect when the export starts: it ends at once, cancelled.
    void cancelExport() override { cancelRequested_.store(true); }

private:
    // Sets both under one lock, so a final status cannot be seen before its error is stored.
    void finish(ExportSessionStatus status, std::optional<PlatformError> error = std::nullopt) {
        std::lock_guard lock(mutex_);
        status_ = status;
        error_ = std::move(error);
    }

    void run() {
        if (cancelRequested_.load()) {
            finish(ExportSessionStatus::cancelled);
            return;
        }
        const std::filesystem::path partial = exportPartialPath(output_);
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);  // a leftover of an interrupted export
        auto outcome = render(partial);
        if (!outcome) {
            std::filesystem::remove(partial, ignored);
            // A cancel also comes back from render() as an error. Once a cancel was requested, the
            // run counts as cancelled and no error is stored.
            if (cancelRequested_.load()) {
                finish(ExportSessionStatus::cancelled);
            } else {
                finish(ExportSessionStatus::failed, outcome.error());
            }
            return;
        }
        // Synced before the move, so the final name is not given to a file whose sync failed.
        if (auto synced = file_ops::syncFile(partial); !synced) {
            std::filesystem::remove(partial, ignored);
            finish(ExportSessionStatus::failed, synced.error());
            return;
        }
        // The last look at the cancel request. One that arrives later no longer changes the
        // outcome.
        if (cancelRequested_.load()) {
            std::filesystem::remove(partial, ignored);
            finish(ExportSessionStatus::cancelled);
            return;
        }
        if (auto moved = file_ops::moveNoReplace(partial, output_); !moved) {
            std::filesystem::remove(partial, ignored);
            finish(ExportSessionStatus::failed, moved.error());
            return;
        }
        progress_.store(1.0f);
        finish(ExportSessionStatus::completed);
    }

    // Uses the requested rate, or else the highest rate found among the pieces' sources. Sources
    // whose formats cannot be loaded are passed over. A result AAC cannot carry, such as 192000,
    // or no result at all, gives 48000.
    int outputRate() const {
        if (settings_.sampleRate > 0) return static_cast<int>(settings_.sampleRate);
        double best = 0;
        for (const auto& t : composition_->tracks()) {
            for (const auto& s : t->segments()) {
                auto formats = s.track->loadFormatDescriptions();
                if (!formats) continue;
                for (const auto& f : *formats) {
                    if (f.audioStreamDescription) {
                        best = std::max(best, f.audioStreamDescription->sampleRate);
                    }
                }
            }
        }
        const int rate = static_cast<int>(best);
        if (!isAACRate(rate)) return 48000;
        return rate;
    }

    // Encodes on the calling thread while a second thread mixes. It succeeds only when all `total`
    // frames were appended and the writer reports completion; otherwise the caller removes the
    // partial file.
    std::expected<void, PlatformError> render(const std::filesystem::path& partial) {
        const int rate = outputRate();
        const std::uint32_t channels = 2;
        const MediaTime duration = composition_->duration();
        const std::int64_t total = duration.convertScale(rate).value;
        if (!duration.isNumeric() || total <= 0) {
            return std::unexpected(exportError(AVERROR(EINVAL), "the composition is empty"));
        }
        auto made = makeAssetWriter(partial.string());
        if (!made) return std::unexpected(made.error());
        std::unique_ptr<AssetWriter> writer = std::move(*made);
        AssetWriterInput* input = writer->addInput(
            AACInputSettings{static_cast<double>(rate), channels, settings_.bitRate});
        auto writerFailure = [&](const char* what) {
            // The error is taken before cancelWriting(), so the report describes the original
            // failure.
            PlatformError e = writer->error().value_or(exportError(AVERROR_UNKNOWN, what));
            writer->cancelWriting();
            return std::unexpected(e);
        };
        if (!input) return writerFailure("the encoder refused the output settings");
        if (!writer->startWriting()) return writerFailure("cannot start writing");
        // Block times count from frame 0, so the session starts at zero as well.
        writer->startSession(MediaTime::zero());

        std::vector<std::unique_ptr<TrackRenderer>> renderers;
        for (const auto& t : composition_->tracks()) {
            // Stays null when no entry matches the track, which means unity gain; of several
            // matches the first wins. The pointer refers into mix_, which outlives the renderers.
            const AudioMixInputParameters* parameters = nullptr;
            for (const auto& p : mix_.inputParameters) {
                if (p && p->trackID() == t->trackID()) {
                    parameters = p.get();
                    break;
                }
            }
            renderers.push_back(std::make_unique<TrackRenderer>(*t, parameters, rate));
        }

        // Decoding and mixing run on a second thread, a few blocks ahead of the encoder.
        MixedBlockQueue queue;
        std::optional<PlatformError> renderError;
        // Declared after the queue, the renderers and renderError, which it uses by reference, so
        // it is destroyed, and joined, before them.
        std::jthread producer([&](std::stop_token stop) {
            for (std::int64_t pos = 0; pos < total && !stop.stop_requested(); pos += kBlockFrames) {
                // The last block may be short: 20000 frames split into 8192, 8192 and 3616.
                const std::int64_t n = std::min(kBlockFrames, total - pos);
                SampleBuffer block =
                    SampleBuffer::makeFloat32(MediaTime::make(pos, rate), n, rate, channels);
                float* left = block.floatChannel(0);
                float* right = block.floatChannel(1);
                for (auto& r : renderers) {
                    if (auto e = r->render(pos, n, left, right)) {
                        // Stored before the queue closes and read after the join, so it needs no
                        // lock of its own.
                        renderError = std::move(e);
                        queue.close();
                        return;
                    }
                }
                for (std::int64_t k = 0; k < n; ++k) {
                    // Limiting comes after all tracks are summed, because only the sum shows the
                    // overshoot: two tracks at 0.7 reach 1.4, which comes out just below 1.0.
                    left[k] = softLimit(left[k]);
                    right[k] = softLimit(right[k]);
                }
                if (!queue.push(std::move(block))) return;
            }
            queue.close();
        });
        // The order matters. A producer waiting in push() does not notice the stop request, so the
        // queue must close to wake it before the join, which would otherwise hang.
        auto stopProducer = [&] {
            producer.request_stop();
            queue.close();
            producer.join();
        };
        std::int64_t encoded = 0;
        while (encoded < total) {
            if (cancelRequested_.load()) {
                stopProducer();
                writer->cancelWriting();
                return std::unexpected(exportError(AVERROR_EXIT, "cancelled"));
            }
            std::optional<SampleBuffer> block = queue.pop();
            // The queue is closed and drained before the total was reached; the check after the
            // loop finds out why.
            if (!block) break;
            if (!input->append(*block)) {
                stopProducer();
                return writerFailure("encoding failed");
            }
            encoded += block->frameCount;
            // Stops at 0.99, since finishing, syncing and moving the file are still ahead. run()
            // stores 1.0 once the move has succeeded.
            progress_.store(static_cast<float>(static_cast<double>(encoded) /
                                               static_cast<double>(total) * 0.99));
        }
        // Needed after a normal end too: the join makes renderError readable here.
        stopProducer();
        if (renderError || encoded < total) {
            writer->cancelWriting();
            return std::unexpected(
                renderError.value_or(exportError(AVERROR_BUG, "the mix ended early")));
        }
        input->markAsFinished();
        writer->finishWriting();
        if (writer->status() != AssetWriterStatus::completed) {
            return writerFailure("cannot finish the file");
        }
        return {};
    }

    // The composition, mix, path and settings are const, so the worker reads them without the
    // mutex.
    const std::shared_ptr<const Composition> composition_;
    const AudioMix mix_;
    const std::filesystem::path output_;
    const M4AExportSettings settings_;
    // Guards status_, error_ and started_.
    mutable std::mutex mutex_;
    ExportSessionStatus status_ = ExportSessionStatus::unknown;
    std::optional<PlatformError> error_;
    bool started_ = false;
    std::atomic<bool> cancelRequested_{false};
    std::atomic<float> progress_{0.0f};
    std::thread worker_;
};

}  // namespace

std::filesystem::path exportPartialPath(const std::filesystem::path& output) {
    // Appends to the whole name, so song.m4a becomes song.m4a.partial in the same directory, and
    // the final move stays within that directory. run() deletes whatever already has this name.
    std::filesystem::path partial = output;
    partial += ".partial";
    return partial;
}

// Checks everything that can be judged without opening a source, so these mistakes surface here
// and not later on the worker thread.
std::expected<std::unique_ptr<ExportSession>, PlatformError> makeM4AExportSession(
    std::shared_ptr<const Composition> composition, AudioMix mix, std::filesystem::path output,
    M4AExportSettings settings) {
    quietLibraryLogging();
    if (!composition) {
        return std::unexpected(exportError(AVERROR(EINVAL), "no composition"));
    }
    const bool hasPiece = std::any_of(composition->tracks().begin(), composition->tracks().end(),
                                      [](const auto& t) { return !t->segments().empty(); });
    if (!hasPiece) {
        return std::unexpected(exportError(AVERROR(EINVAL), "the composition has no audio"));
    }
    // render() mixes exactly two channels, so no other count is accepted. A sample rate of 0
    // leaves the choice to outputRate().
    if (settings.channels != 2 || settings.bitRate <= 0 ||
        (settings.sampleRate != 0 && !isAACRate(settings.sampleRate))) {
        return std::unexpected(exportError(AVERROR(EINVAL), "unsupported output settings"));
    }
    return std::make_unique<M4AExportSession>(std::move(composition), std::move(mix),
                                              std::move(output), settings);
}

}  // namespace zelvar::platform::media
