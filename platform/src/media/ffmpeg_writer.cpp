// The AAC writer over libavformat's MPEG-4 audio muxer and libavcodec's AAC-LC encoder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "ffmpeg_common.h"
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
    // Encodes what is pending and flushes the encoder (once).
    std::optional<PlatformError> finish();
    void release() {
        avcodec_free_context(&encoder_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }
    bool finished() const { return finished_; }

private:
    std::optional<PlatformError> pushSilence(std::int64_t frames);
    std::optional<PlatformError> pushSamples(const SampleBuffer& buffer, std::int64_t skip,
                                             std::int64_t count);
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
    std::vector<std::vector<float>> pending_;
    std::int64_t nextFrame_ = -1;  // session-relative position of the next sample
    std::int64_t encodedPts_ = 0;
    bool finished_ = false;
};

class FfmpegAssetWriter final : public AssetWriter {
public:
    explicit FfmpegAssetWriter(std::string path) : path_(std::move(path)) {}
    ~FfmpegAssetWriter() override {
        if (status_ == AssetWriterStatus::writing) cancelWriting();
        closeAll();
    }

    bool canAddInput(const AACInputSettings& s) const override {
        if (status_ != AssetWriterStatus::unknown) return false;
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
        if (status_ != AssetWriterStatus::unknown) return false;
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
            av_opt_set_int(format_->priv_data, "movie_timescale", movieScale, 0);
        }
        if ((rc = avio_open(&format_->pb, path_.c_str(), AVIO_FLAG_WRITE)) < 0) {
            return failWith(avError(rc, "open " + path_));
        }
        if ((rc = avformat_write_header(format_, nullptr)) < 0) {
            return failWith(avError(rc, "header"));
        }
        status_ = AssetWriterStatus::writing;
        return true;
    }

    void startSession(const MediaTime& sourceTime) override {
        if (status_ != AssetWriterStatus::writing || sessionStart_.isValid()) return;
        if (!sourceTime.isNumeric()) return;
        sessionStart_ = sourceTime;
    }

    void finishWriting() override {
        if (status_ != AssetWriterStatus::writing) return;
        if (!sessionStart_.isValid()) {
            failWith(PlatformError(domains::kAVFoundation, AVERROR(EINVAL),
                                   "finish before the session started"));
            return;
        }
        for (auto& input : inputs_) {
            if (auto e = input->finish()) {
                failWith(*e);
                return;
            }
        }
        int rc = av_write_trailer(format_);
        if (rc < 0) {
            failWith(avError(rc, "trailer"));
            return;
        }
        rc = avio_closep(&format_->pb);
        if (rc < 0) {
            failWith(avError(rc, "close"));
            return;
        }
        closeAll();
        status_ = AssetWriterStatus::completed;
    }

    void cancelWriting() override {
        if (status_ == AssetWriterStatus::completed || status_ == AssetWriterStatus::cancelled) {
            return;
        }
        closeAll();
        if (createdFile_) ::unlink(path_.c_str());
        status_ = AssetWriterStatus::cancelled;
    }

    AssetWriterStatus status() const override { return status_; }
    std::optional<PlatformError> error() const override { return error_; }

    // Called by the inputs.
    bool failWith(PlatformError e) {
        if (status_ == AssetWriterStatus::unknown || status_ == AssetWriterStatus::writing) {
            status_ = AssetWriterStatus::failed;
            error_ = std::move(e);
            closeAll();
        }
        return false;
    }
    const MediaTime& sessionStart() const { return sessionStart_; }
    std::optional<PlatformError> writePacket(AVPacket* packet) {
        const int rc = av_interleaved_write_frame(format_, packet);
        if (rc < 0) return avError(rc, "write");
        return std::nullopt;
    }

private:
    void closeAll() {
        for (auto& input : inputs_) input->release();
        if (format_) {
            if (format_->pb) avio_closep(&format_->pb);
            avformat_free_context(format_);
            format_ = nullptr;
        }
    }

    std::string path_;
    std::vector<std::unique_ptr<FfmpegWriterInput>> inputs_;
    AVFormatContext* format_ = nullptr;
    AssetWriterStatus status_ = AssetWriterStatus::unknown;
    std::optional<PlatformError> error_;
    MediaTime sessionStart_;
    bool createdFile_ = false;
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
    return !finished_ && writer_->status() == AssetWriterStatus::writing;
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
        encodedPts_ = 0;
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
    std::optional<PlatformError> e;
    if (start > nextFrame_) e = pushSilence(start - nextFrame_);
    if (!e) e = pushSamples(buffer, skip, buffer.frameCount - skip);
    if (e) return writer_->failWith(*e);
    return true;
}

void FfmpegWriterInput::markAsFinished() {
    if (finished_ || writer_->status() != AssetWriterStatus::writing) {
        finished_ = true;
        return;
    }
    if (auto e = finish()) writer_->failWith(*e);
}

std::optional<PlatformError> FfmpegWriterInput::finish() {
    if (finished_) return std::nullopt;
    finished_ = true;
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
        nextFrame_ += n;
        if (auto e = encodePending(false)) return e;
    }
    return std::nullopt;
}

std::optional<PlatformError> FfmpegWriterInput::pushSamples(const SampleBuffer& buffer,
                                                            std::int64_t skip, std::int64_t count) {
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t room = frameSize_ - static_cast<std::int64_t>(pending_[0].size());
        const std::int64_t n = std::min(count - done, room);
        for (std::size_t c = 0; c < pending_.size(); ++c) {
            const float* src = buffer.floatChannel(c) + skip + done;
            pending_[c].insert(pending_[c].end(), src, src + n);
        }
        done += n;
        nextFrame_ += n;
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
        auto e = writer_->writePacket(packet_);
        av_packet_unref(packet_);
        if (e) return e;
    }
}

}  // namespace

std::expected<std::unique_ptr<AssetWriter>, PlatformError> makeAssetWriter(
    const std::string& path) {
    quietLibraryLogging();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return std::unexpected(PlatformError::fromErrno(EEXIST, "create " + path));
    }
    return std::make_unique<FfmpegAssetWriter>(path);
}

}  // namespace zelvar::platform::media
