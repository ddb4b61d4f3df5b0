// The AAC writer over libavformat's MPEG-4 audio muxer and libavcodec's AAC-LC encoder.
//
// Threads: an append checks and copies the buffer on the caller's thread and queues it; a thread
// owned by the writer encodes and muxes the queued buffers of all inputs in the order they were
// appended, so the file is the same as if each append had encoded at once, while a frame that
// is slow to encode never holds up the caller. While the thread runs it alone touches the
// encoders and the muxer; the caller's side touches them again only after joining it (finish,
// cancel, a refused append). Every input holds at most kQueuedSeconds of audio in the queue
// (digital silence aside, which is queued as a count of frames): beyond that
// isReadyForMoreMediaData is false, and an append made anyway waits for room (a
// caller that checks readiness never waits; one that does not, such as an export, is held to
// the encoder's pace). An encoding or write failure fails the writer from its thread: the
// queue is dropped, and the next append, finishWriting and status() see the failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "ffmpeg_common.h"
#include "zelvar/platform/file_ops.h"
#include "zelvar/platform/media/asset_writer.h"

namespace zelvar::platform::media {

namespace {

class FfmpegAssetWriter;

class FfmpegWriterInput final : public AssetWriterInput {
public:
    FfmpegWriterInput(FfmpegAssetWriter* writer, AACInputSettings settings)
        : writer_(writer), settings_(settings) {}
    ~FfmpegWriterInput() override { release(); }

    const AACInputSettings& settings() const override { return settings_; }
    bool isReadyForMoreMediaData() const override;
    bool append(const SampleBuffer& buffer) override;
    void markAsFinished() override;

    // Opens the encoder and adds the stream; an error text on failure.
    std::optional<PlatformError> open(AVFormatContext* format);
    void release() {
        avcodec_free_context(&encoder_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }

    // On the encoding thread (or on the caller's once that thread has stopped).
    // `frames` of silence, then `count` samples laid out channel after channel.
    std::optional<PlatformError> encode(std::int64_t silence, const float* samples,
                                        std::int64_t count);
    // Encodes what is pending and flushes the encoder (once).
    std::optional<PlatformError> finish();

    // Frames queued for the encoding thread and not yet encoded; guarded by the writer's mutex.
    std::int64_t queuedFrames = 0;

private:
    std::optional<PlatformError> pushSilence(std::int64_t frames);
    std::optional<PlatformError> pushSamples(const float* samples, std::int64_t count);
    std::optional<PlatformError> encodePending(bool flushPartial);
    std::optional<PlatformError> sendFrame(int samples);
    std::optional<PlatformError> drain();

    FfmpegAssetWriter* writer_;
    AACInputSettings settings_;
    AVCodecContext* encoder_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int frameSize_ = 1024;
    // The caller's side.
    std::int64_t nextFrame_ = -1;  // session-relative position of the next sample
    bool finished_ = false;        // markAsFinished was called
    // The encoding side.
    std::vector<std::vector<float>> pending_;
    std::int64_t encodedPts_ = 0;
    bool flushed_ = false;
};

class FfmpegAssetWriter final : public AssetWriter {
public:
    FfmpegAssetWriter(std::string path, AssetWriterLayout layout, AssetWriterPacing pacing)
        : path_(std::move(path)), layout_(layout), pacing_(pacing) {}
    ~FfmpegAssetWriter() override {
        if (status() == AssetWriterStatus::writing) cancelWriting();
        stopEncoding();
        closeAll();
    }

    bool canAddInput(const AACInputSettings& s) const override {
        if (status() != AssetWriterStatus::unknown) return false;
        const bool rateOk = isAACRate(s.sampleRate) &&
                            static_cast<double>(static_cast<int>(s.sampleRate)) == s.sampleRate;
        return rateOk && s.channels >= 1 && s.channels <= 8 && s.bitRate > 0;
    }

    AssetWriterInput* addInput(const AACInputSettings& s) override {
        if (!canAddInput(s)) return nullptr;
        inputs_.push_back(std::make_unique<FfmpegWriterInput>(this, s));
        return inputs_.back().get();
    }

    bool startWriting() override {
        if (status() != AssetWriterStatus::unknown) return false;
        if (inputs_.empty()) {
            return failWith(
                PlatformError(domains::kAVFoundation, AVERROR(EINVAL), "writer has no inputs"));
        }
        // Claim the path: an existing file is never overwritten.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return failWith(PlatformError::fromErrno(errno, "create " + path_));
        ::close(fd);
        createdFile_ = true;
        int rc = avformat_alloc_output_context2(&format_, nullptr, "ipod", path_.c_str());
        if (rc < 0 || !format_) return failWith(avError(rc, "muxer"));
        for (auto& input : inputs_) {
            if (auto e = input->open(format_)) return failWith(*e);
        }
        // Edit lists in units of the tracks' own rates, so that durations stay exact.
        std::int64_t movieScale = 1;
        for (auto& input : inputs_) {
            movieScale =
                std::lcm(movieScale, static_cast<std::int64_t>(input->settings().sampleRate));
        }
        if (movieScale > 0 && movieScale <= std::numeric_limits<std::int32_t>::max()) {
            movieScale_ = movieScale;
            av_opt_set_int(format_->priv_data, "movie_timescale", movieScale, 0);
        }
        if (layout_ == AssetWriterLayout::recoverable) {
            // An empty index up front, then a fragment (its own index and samples) about every
            // second, pushed through to the file the moment it is cut. A stream that falls
            // silent holds the other back by at most a fragment.
            av_opt_set(format_->priv_data, "movflags", "empty_moov+default_base_moof", 0);
            av_opt_set_int(format_->priv_data, "frag_duration", kFragmentMicroseconds, 0);
            format_->flush_packets = 1;
            format_->max_interleave_delta = kFragmentMicroseconds;
        }
        if ((rc = avio_open(&format_->pb, path_.c_str(), AVIO_FLAG_WRITE)) < 0) {
            return failWith(avError(rc, "open " + path_));
        }
        if ((rc = avformat_write_header(format_, nullptr)) < 0) {
            return failWith(avError(rc, "header"));
        }
        if (layout_ == AssetWriterLayout::recoverable) {
            if (auto e = noteDurableEnd()) return failWith(*e);
        }
        setStatus(AssetWriterStatus::writing);
        encoding_ = std::thread([this] { encodeQueued(); });
        return true;
    }

    void startSession(const MediaTime& sourceTime) override {
        if (status() != AssetWriterStatus::writing || sessionStart_.isValid()) return;
        if (!sourceTime.isNumeric()) return;
        sessionStart_ = sourceTime;
    }

    void finishWriting() override {
        if (status() != AssetWriterStatus::writing) return;
        if (!sessionStart_.isValid()) {
            failWith(PlatformError(domains::kAVFoundation, AVERROR(EINVAL),
                                   "finish before the session started"));
            return;
        }
        {
            std::unique_lock lock(mutex_);
            progress_.wait(lock, [&] {
                return status_ != AssetWriterStatus::writing || (jobs_.empty() && !busy_);
            });
            if (status_ != AssetWriterStatus::writing) return;  // the encoding thread failed
        }
        stopEncoding();
        for (auto& input : inputs_) {
            if (auto e = input->finish()) {
                failWith(*e);
                return;
            }
        }
        int rc = av_write_trailer(format_);
        if (rc >= 0 && format_->pb->error < 0) rc = format_->pb->error;
        if (rc < 0) {
            failWith(avError(rc, "trailer"));
            return;
        }
        rc = avio_closep(&format_->pb);
        if (rc < 0) {
            failWith(avError(rc, "close"));
            return;
        }
        // The fragmented file is complete and readable as it is; the classic layout in its
        // place gives every reader the exact start and end of each track. Should the rewrite
        // fail, the fragmented file stays.
        if (layout_ == AssetWriterLayout::recoverable) rewriteInClassicLayout();
        closeAll();
        setStatus(AssetWriterStatus::completed);
    }

    void cancelWriting() override {
        const AssetWriterStatus now = status();
        if (now == AssetWriterStatus::completed || now == AssetWriterStatus::cancelled) return;
        stopEncoding();
        closeAll();
        if (createdFile_) {
            if (layout_ == AssetWriterLayout::recoverable && durableEnd_ > 0) {
                cutToDurableEnd();  // what was recorded stays
            } else {
                ::unlink(path_.c_str());
            }
        }
        setStatus(AssetWriterStatus::cancelled);
    }

    AssetWriterStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::optional<PlatformError> error() const override {
        std::lock_guard lock(mutex_);
        return error_;
    }

    // On the caller's side: fails the writer, stops the encoding thread and closes the file.
    bool failWith(PlatformError e) {
        if (markFailed(std::move(e))) {
            stopEncoding();
            closeFailed();
        }
        return false;
    }
    const MediaTime& sessionStart() const { return sessionStart_; }

    // Whether `input` may queue more now: the writer is writing and the input's queue has room
    // (waited for when so paced).
    bool hasRoomFor(const FfmpegWriterInput& input) const {
        std::unique_lock lock(mutex_);
        auto room = [&] { return input.queuedFrames < queueLimit(input); };
        if (pacing_ == AssetWriterPacing::waitForRoom) {
            progress_.wait(lock, [&] { return status_ != AssetWriterStatus::writing || room(); });
        }
        return status_ == AssetWriterStatus::writing && room();
    }

    // Queues work for the encoding thread after the work queued before it, waiting while the
    // input's queue is full (samples only); false when the writer is no longer writing.
    bool enqueue(FfmpegWriterInput* input, std::int64_t silence, std::vector<float> samples,
                 std::int64_t count, bool finish) {
        std::unique_lock lock(mutex_);
        progress_.wait(lock, [&] {
            return status_ != AssetWriterStatus::writing || count == 0 ||
                   input->queuedFrames < queueLimit(*input);
        });
        if (status_ != AssetWriterStatus::writing) return false;
        input->queuedFrames += count;
        jobs_.push_back({input, silence, std::move(samples), count, finish});
        lock.unlock();
        wake_.notify_one();
        return true;
    }
    std::optional<PlatformError> writePacket(AVPacket* packet, int streamIndex) {
        if (layout_ == AssetWriterLayout::recoverable) {
            PacketTimes& times = packetTimes_[streamIndex];
            if (times.durations.empty()) times.firstDts = packet->dts;
            const bool keepsPlainTimes =
                packet->pts == packet->dts && packet->duration >= 0 &&
                packet->duration <= std::numeric_limits<std::int32_t>::max() &&
                packet->dts == times.firstDts + times.total;
            times.exact = times.exact && keepsPlainTimes;
            times.durations.push_back(static_cast<std::int32_t>(packet->duration));
            times.total += packet->duration;
        }
        int rc = av_interleaved_write_frame(format_, packet);
        if (rc >= 0 && format_->pb->error < 0) rc = format_->pb->error;
        if (rc < 0) return avError(rc, "write");
        if (layout_ == AssetWriterLayout::recoverable) return noteDurableEnd();
        return std::nullopt;
    }

private:
    static constexpr std::int64_t kFragmentMicroseconds = 1'000'000;
    // How much audio one input may hold in the queue: far more than the longest frame takes to
    // encode, little enough that a stalled disk cannot make the queue grow without limit.
    static constexpr std::int64_t kQueuedSeconds = 3;

    static std::int64_t queueLimit(const FfmpegWriterInput& input) {
        return kQueuedSeconds * static_cast<std::int64_t>(input.settings().sampleRate);
    }

    // One append (or markAsFinished) for the encoding thread.
    struct EncodeJob {
        FfmpegWriterInput* input;
        std::int64_t silence;        // frames of silence before the samples
        std::vector<float> samples;  // `count` frames, channel after channel
        std::int64_t count;
        bool finish;  // the input was marked finished
    };

    void setStatus(AssetWriterStatus status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }

    // Turns a writer that has not finished to failed with `e` and drops the queue; true when
    // this call did so (its caller then closes the file).
    bool markFailed(PlatformError e) {
        {
            std::lock_guard lock(mutex_);
            if (status_ != AssetWriterStatus::unknown && status_ != AssetWriterStatus::writing) {
                return false;
            }
            status_ = AssetWriterStatus::failed;
            error_ = std::move(e);
            dropQueue();
        }
        progress_.notify_all();
        return true;
    }

    void dropQueue() {
        jobs_.clear();
        for (auto& input : inputs_) input->queuedFrames = 0;
    }

    void closeFailed() {
        closeAll();
        // What a failed write (a full disk) left past the last whole fragment is cut off, so
        // that the file ends where it can be read to.
        cutToDurableEnd();
    }

    // The encoding thread: runs the queued work in order until stopped or failed.
    void encodeQueued() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_ || status_ != AssetWriterStatus::writing) return;
            EncodeJob job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lock.unlock();
            std::optional<PlatformError> e =
                job.finish ? job.input->finish()
                           : job.input->encode(job.silence, job.samples.data(), job.count);
            job.samples = {};
            if (e && markFailed(std::move(*e))) {
                // Nothing else touches the encoders or the muxer until this thread is joined.
                closeFailed();
                lock.lock();
                busy_ = false;
                return;
            }
            lock.lock();
            busy_ = false;
            if (status_ == AssetWriterStatus::writing) job.input->queuedFrames -= job.count;
            progress_.notify_all();
        }
    }

    // Stops the encoding thread after the work it is doing; work still queued is dropped.
    void stopEncoding() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        wake_.notify_all();
        if (encoding_.joinable()) encoding_.join();
    }

    // Every byte written so far is in the file (flush_packets pushed it through): a fragment
    // ends here, or the header does.
    std::optional<PlatformError> noteDurableEnd() {
        avio_flush(format_->pb);
        if (format_->pb->error < 0) return avError(format_->pb->error, "write");
        durableEnd_ = avio_tell(format_->pb);
        return std::nullopt;
    }

    void cutToDurableEnd() const {
        if (layout_ != AssetWriterLayout::recoverable || durableEnd_ <= 0) return;
        // On failure a reader simply stops at the torn fragment.
        [[maybe_unused]] const int rc = ::truncate(path_.c_str(), durableEnd_);
    }

    // Copies the fragmented file's packets, as they are, into a new file of the classic layout
    // (one index at the end) beside it and renames that over it. The packets get back the times
    // the encoders gave them, so that the file is the one the classic layout writes.
    void rewriteInClassicLayout() {
        const std::filesystem::path target(path_);
        std::string tmpl = (target.parent_path() /
                            ("." + target.filename().string().substr(0, 200) + ".rewrite-XXXXXX"))
                               .string();
        const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) return;
        // The rewritten file keeps the mode the writer gave the file it replaces.
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
        ::close(fd);
        AVFormatContext* in = nullptr;
        AVFormatContext* out = nullptr;
        bool ok = false;
        [&] {
            if (avformat_open_input(&in, ("file:" + path_).c_str(), nullptr, nullptr) < 0) return;
            if (in->nb_streams != format_->nb_streams) return;
            if (avformat_alloc_output_context2(&out, nullptr, "ipod", tmpl.c_str()) < 0) return;
            if (movieScale_ > 0) av_opt_set_int(out->priv_data, "movie_timescale", movieScale_, 0);
            for (unsigned i = 0; i < format_->nb_streams; ++i) {
                if (!packetTimes_[static_cast<int>(i)].exact) return;
            }
            std::vector<std::size_t> copied(in->nb_streams, 0);
            std::vector<std::int64_t> nextDts(in->nb_streams, 0);
            for (unsigned i = 0; i < in->nb_streams; ++i) {
                nextDts[i] = packetTimes_[static_cast<int>(i)].firstDts;
            }
            for (unsigned i = 0; i < format_->nb_streams; ++i) {
                AVStream* st = avformat_new_stream(out, nullptr);
                if (!st || avcodec_parameters_copy(st->codecpar, format_->streams[i]->codecpar) < 0)
                    return;
                st->codecpar->codec_tag = 0;
                st->time_base = format_->streams[i]->time_base;
            }
            if (avio_open(&out->pb, ("file:" + tmpl).c_str(), AVIO_FLAG_WRITE) < 0) return;
            if (avformat_write_header(out, nullptr) < 0) return;
            AVPacket* packet = av_packet_alloc();
            if (!packet) return;
            int rc = 0;
            while ((rc = av_read_frame(in, packet)) >= 0) {
                const int index = packet->stream_index;
                const PacketTimes& times = packetTimes_[index];
                auto& k = copied[static_cast<std::size_t>(index)];
                if (k >= times.durations.size()) {
                    rc = AVERROR_INVALIDDATA;
                    av_packet_unref(packet);
                    break;
                }
                packet->dts = nextDts[static_cast<std::size_t>(index)];
                packet->pts = packet->dts;
                packet->duration = times.durations[k];
                packet->pos = -1;
                nextDts[static_cast<std::size_t>(index)] += times.durations[k];
                ++k;
                rc = av_interleaved_write_frame(out, packet);
                av_packet_unref(packet);
                if (rc < 0) break;
            }
            av_packet_free(&packet);
            if (rc != AVERROR_EOF) return;
            for (unsigned i = 0; i < in->nb_streams; ++i) {
                if (copied[i] != packetTimes_[static_cast<int>(i)].durations.size()) return;
            }
            if (av_write_trailer(out) < 0 || out->pb->error < 0) return;
            if (avio_closep(&out->pb) < 0) return;
            ok = true;
        }();
        if (in) avformat_close_input(&in);
        if (out) {
            if (out->pb) avio_closep(&out->pb);
            avformat_free_context(out);
        }
        if (ok) ok = file_ops::syncFile(tmpl).has_value();
        if (!ok || ::rename(tmpl.c_str(), path_.c_str()) != 0) {
            ::unlink(tmpl.c_str());
            return;
        }
        [[maybe_unused]] const auto synced = file_ops::syncDirectory(
            target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
    }

    void closeAll() {
        for (auto& input : inputs_) input->release();
        if (format_) {
            if (format_->pb) avio_closep(&format_->pb);
            avformat_free_context(format_);
            format_ = nullptr;
        }
    }

    std::string path_;
    const AssetWriterLayout layout_;
    const AssetWriterPacing pacing_;
    std::vector<std::unique_ptr<FfmpegWriterInput>> inputs_;
    AVFormatContext* format_ = nullptr;
    std::int64_t movieScale_ = 0;
    // Recoverable layout: where the last whole fragment ends.
    std::int64_t durableEnd_ = 0;
    // Recoverable layout: the times the encoders gave each stream's packets, in the stream's
    // time base (a fragment's index cannot hold the encoder's priming and the last packet's
    // short duration, so the rewrite puts them back from here).
    struct PacketTimes {
        std::int64_t firstDts = 0;
        std::int64_t total = 0;
        std::vector<std::int32_t> durations;
        bool exact = true;  // false once a packet's times were not the plain running sum
    };
    std::map<int, PacketTimes> packetTimes_;
    MediaTime sessionStart_;
    bool createdFile_ = false;

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    AssetWriterStatus status_ = AssetWriterStatus::unknown;
    std::optional<PlatformError> error_;
    std::deque<EncodeJob> jobs_;
    bool busy_ = false;  // the encoding thread is running a job it took from jobs_
    bool stopping_ = false;
    std::condition_variable wake_;              // work queued, or stopping
    mutable std::condition_variable progress_;  // a job done, or the writer failed
    std::thread encoding_;
};

std::optional<PlatformError> FfmpegWriterInput::open(AVFormatContext* format) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        return PlatformError(domains::kAVFoundation, AVERROR_ENCODER_NOT_FOUND, "no AAC encoder");
    }
    encoder_ = avcodec_alloc_context3(codec);
    if (!encoder_) return avError(AVERROR(ENOMEM), "encoder");
    const int rate = static_cast<int>(settings_.sampleRate);
    encoder_->sample_rate = rate;
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&encoder_->ch_layout, static_cast<int>(settings_.channels));
    encoder_->bit_rate = settings_.bitRate;
    encoder_->time_base = AVRational{1, rate};
    encoder_->profile = FF_PROFILE_AAC_LOW;
    if (format->oformat->flags & AVFMT_GLOBALHEADER) {
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    int rc = avcodec_open2(encoder_, codec, nullptr);
    if (rc < 0) return avError(rc, "encoder open");
    frameSize_ = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
    stream_ = avformat_new_stream(format, nullptr);
    if (!stream_) return avError(AVERROR(ENOMEM), "stream");
    stream_->time_base = encoder_->time_base;
    rc = avcodec_parameters_from_context(stream_->codecpar, encoder_);
    if (rc < 0) return avError(rc, "stream parameters");
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) return avError(AVERROR(ENOMEM), "allocation");
    pending_.assign(settings_.channels, {});
    return std::nullopt;
}

bool FfmpegWriterInput::isReadyForMoreMediaData() const {
    return !finished_ && writer_->hasRoomFor(*this);
}

bool FfmpegWriterInput::append(const SampleBuffer& buffer) {
    if (writer_->status() != AssetWriterStatus::writing) return false;
    auto refuse = [&](const std::string& why) {
        return writer_->failWith(PlatformError(domains::kAVFoundation, AVERROR(EINVAL), why));
    };
    if (finished_) return refuse("append after the input was marked finished");
    if (!writer_->sessionStart().isValid()) return refuse("append before the session started");
    const auto& fd = buffer.formatDescription;
    if (!fd || !fd->audioStreamDescription ||
        !fd->audioStreamDescription->isFloat32NonInterleaved() ||
        fd->audioStreamDescription->sampleRate != settings_.sampleRate ||
        fd->audioStreamDescription->channelsPerFrame != settings_.channels) {
        return refuse("sample buffer format does not match the input");
    }
    if (buffer.frameCount < 0 || buffer.buffers.size() != settings_.channels) {
        return refuse("sample buffer layout does not match its format");
    }
    for (const auto& b : buffer.buffers) {
        if (b.size() < static_cast<std::size_t>(buffer.frameCount) * sizeof(float)) {
            return refuse("sample buffer is shorter than its frame count");
        }
    }
    if (!buffer.presentationTime.isNumeric()) return refuse("sample buffer has no time");
    if (buffer.frameCount == 0) return true;
    const int rate = static_cast<int>(settings_.sampleRate);
    const MediaTime offset =
        subtract(buffer.presentationTime, writer_->sessionStart()).convertScale(rate);
    if (!offset.isNumeric()) return refuse("sample buffer time out of range");
    std::int64_t start = offset.value;
    std::int64_t skip = 0;
    if (start < 0) {
        skip = -start;
        start = 0;
        if (skip >= buffer.frameCount) return true;  // wholly before the session
    }
    if (nextFrame_ < 0) {
        // Every track begins at the session start: the stretch before its first sample is
        // written as silence. (The container's edit lists cannot carry a leading empty stretch
        // together with the encoder's priming, so the track would otherwise start early by the
        // priming and lose its offset to rounding.)
        nextFrame_ = 0;
    }
    if (start < nextFrame_) {
        // One frame of overlap is rounding of the source clock; more is out-of-order data.
        if (nextFrame_ - start > 1) {
            return refuse("sample buffer starts before the end of the previous one");
        }
        skip += nextFrame_ - start;
        start = nextFrame_;
        if (skip >= buffer.frameCount) return true;
    }
    const std::int64_t count = buffer.frameCount - skip;
    const std::int64_t silence = start - nextFrame_;
    // Digital silence (the recorder's gap and stop fills, which come seconds at a time) is
    // queued as a count: it holds no memory and does not count against the queue's bound. The
    // encoder is handed the same zeros either way.
    bool silent = true;
    for (std::size_t c = 0; c < settings_.channels && silent; ++c) {
        const float* channel = buffer.floatChannel(c) + skip;
        silent = std::all_of(channel, channel + count,
                             [](float v) { return std::bit_cast<std::uint32_t>(v) == 0; });
    }
    if (silent) {
        if (!writer_->enqueue(this, silence + count, {}, 0, false)) return false;
        nextFrame_ = start + count;
        return true;
    }
    std::vector<float> samples(static_cast<std::size_t>(count) * settings_.channels);
    for (std::size_t c = 0; c < settings_.channels; ++c) {
        std::memcpy(samples.data() + c * static_cast<std::size_t>(count),
                    buffer.floatChannel(c) + skip, static_cast<std::size_t>(count) * sizeof(float));
    }
    if (!writer_->enqueue(this, silence, std::move(samples), count, false)) return false;
    nextFrame_ = start + count;
    return true;
}

void FfmpegWriterInput::markAsFinished() {
    if (finished_) return;
    finished_ = true;
    writer_->enqueue(this, 0, {}, 0, true);
}

std::optional<PlatformError> FfmpegWriterInput::encode(std::int64_t silence, const float* samples,
                                                       std::int64_t count) {
    if (auto e = pushSilence(silence)) return e;
    return pushSamples(samples, count);
}

std::optional<PlatformError> FfmpegWriterInput::finish() {
    if (flushed_) return std::nullopt;
    flushed_ = true;
    if (!encoder_) return std::nullopt;
    if (auto e = encodePending(true)) return e;
    const int rc = avcodec_send_frame(encoder_, nullptr);
    if (rc < 0 && rc != AVERROR_EOF) return avError(rc, "encoder flush");
    return drain();
}

std::optional<PlatformError> FfmpegWriterInput::pushSilence(std::int64_t frames) {
    while (frames > 0) {
        const std::int64_t room = frameSize_ - static_cast<std::int64_t>(pending_[0].size());
        const std::int64_t n = std::min(frames, room);
        for (auto& channel : pending_)
            channel.insert(channel.end(), static_cast<std::size_t>(n), 0.f);
        frames -= n;
        if (auto e = encodePending(false)) return e;
    }
    return std::nullopt;
}

std::optional<PlatformError> FfmpegWriterInput::pushSamples(const float* samples,
                                                            std::int64_t count) {
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t room = frameSize_ - static_cast<std::int64_t>(pending_[0].size());
        const std::int64_t n = std::min(count - done, room);
        for (std::size_t c = 0; c < pending_.size(); ++c) {
            const float* src = samples + c * static_cast<std::size_t>(count) + done;
            pending_[c].insert(pending_[c].end(), src, src + n);
        }
        done += n;
        if (auto e = encodePending(false)) return e;
    }
    return std::nullopt;
}

std::optional<PlatformError> FfmpegWriterInput::encodePending(bool flushPartial) {
    const int have = static_cast<int>(pending_.empty() ? 0 : pending_[0].size());
    if (have >= frameSize_ || (flushPartial && have > 0)) {
        if (auto e = sendFrame(std::min(have, frameSize_))) return e;
    }
    return std::nullopt;
}

std::optional<PlatformError> FfmpegWriterInput::sendFrame(int samples) {
    av_frame_unref(frame_);
    frame_->nb_samples = samples;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = encoder_->sample_rate;
    int rc = av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout);
    if (rc < 0) return avError(rc, "frame layout");
    rc = av_frame_get_buffer(frame_, 0);
    if (rc < 0) return avError(rc, "frame buffer");
    for (std::size_t c = 0; c < pending_.size(); ++c) {
        std::memcpy(frame_->extended_data[c], pending_[c].data(),
                    static_cast<std::size_t>(samples) * sizeof(float));
        pending_[c].erase(pending_[c].begin(), pending_[c].begin() + samples);
    }
    frame_->pts = encodedPts_;
    encodedPts_ += samples;
    rc = avcodec_send_frame(encoder_, frame_);
    if (rc < 0) return avError(rc, "encode");
    return drain();
}

std::optional<PlatformError> FfmpegWriterInput::drain() {
    for (;;) {
        const int rc = avcodec_receive_packet(encoder_, packet_);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
        if (rc < 0) return avError(rc, "encode");
        av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        auto e = writer_->writePacket(packet_, stream_->index);
        av_packet_unref(packet_);
        if (e) return e;
    }
}

}  // namespace

std::expected<std::unique_ptr<AssetWriter>, PlatformError> makeAssetWriter(
    const std::string& path, AssetWriterLayout layout, AssetWriterPacing pacing) {
    quietLibraryLogging();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return std::unexpected(PlatformError::fromErrno(EEXIST, "create " + path));
    }
    return std::make_unique<FfmpegAssetWriter>(path, layout, pacing);
}

}  // namespace zelvar::platform::media
