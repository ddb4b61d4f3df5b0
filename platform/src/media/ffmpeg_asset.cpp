// Assets and readers over libavformat and libavcodec.
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "declared_durations.h"
#include "ffmpeg_common.h"
#include "zelvar/base/input_file.h"
#include "zelvar/platform/media/asset.h"

namespace zelvar::platform::media {

namespace {

// What `load` learned about one stream, copied into the track and from there into the reader.
// `start` and `duration` are the demuxer's values and steer seeking and the cut at the track's
// end, while `range` may come from the file's header instead and is what callers are shown. The
// two can differ.
struct TrackInfo {
    int streamIndex = -1;
    std::int32_t trackID = 0;
    AVRational timeBase{1, 1};
    std::int64_t start = 0;     // in timeBase
    std::int64_t duration = 0;  // in timeBase
    MediaTimeRange range;
    std::vector<FormatDescription> formats;
};

// Opens the container at `path` for the demuxer, provided it is a regular file: a FIFO with no
// writer or a device is refused at once (EINVAL) instead of blocking the open or never ending.
// The demuxer opens the descriptor checked here, not the path again, so nothing can be put in
// its place between the check and the open.
int openRegularInput(AVFormatContext** format, const std::string& path) {
    auto file = base::open_regular_for_reading(path.c_str());
    if (!file) return AVERROR(file.error());
    // The link under /proc names the descriptor only while it is open, so `file` has to live until
    // the demuxer has opened it. That open yields a descriptor of its own, which is why `file` may
    // close on return.
    const std::string checked = "file:/proc/self/fd/" + std::to_string(file->get());
    return avformat_open_input(format, checked.c_str(), nullptr, nullptr);
}

// The MPEG-4 audio object type in an AudioSpecificConfig, or 0.
std::uint32_t objectTypeFromConfig(const std::uint8_t* data, int size) {
    if (!data || size < 1) return 0;
    // The type is the top 5 bits: a first byte of 0x12 gives 2.
    std::uint32_t aot = data[0] >> 3;
    if (aot == 31) {
        if (size < 2) return 0;
        // The value 31 is an escape: 6 more bits follow, counted from 32. The bytes 0xF8 0x40 give
        // 32 + 2 = 34.
        aot = 32 + (((data[0] & 0x07u) << 3) | (data[1] >> 5));
    }
    return aot;
}

FormatDescription describe(const AVCodecParameters* par) {
    AudioStreamBasicDescription d;
    d.sampleRate = par->sample_rate;
    d.channelsPerFrame = static_cast<std::uint32_t>(std::max(0, par->ch_layout.nb_channels));
    // A negative count would turn into a huge unsigned one, so it is raised to zero first.
    d.framesPerPacket = static_cast<std::uint32_t>(std::max(0, par->frame_size));
    switch (par->codec_id) {
        case AV_CODEC_ID_AAC: {
            std::uint32_t aot = objectTypeFromConfig(par->extradata, par->extradata_size);
            // Used only when the stream's configuration gives no type. The library numbers its AAC
            // profiles one below the object types, so low complexity is profile 1 and type 2.
            if (aot == 0 && par->profile >= 0) aot = static_cast<std::uint32_t>(par->profile) + 1;
            const AACFormatMapping m = formatForAACObjectType(aot);
            d.formatID = m.formatID;
            d.formatFlags = m.formatFlags;
            if (d.framesPerPacket == 0) d.framesPerPacket = 1024;
            break;
        }
        case AV_CODEC_ID_ALAC:
            d.formatID = formats::kALAC;
            break;
        case AV_CODEC_ID_MP3:
            d.formatID = formats::kMPEGLayer3;
            break;
        case AV_CODEC_ID_OPUS:
            d.formatID = formats::kOpus;
            break;
        case AV_CODEC_ID_FLAC:
            d.formatID = formats::kFLAC;
            break;
        case AV_CODEC_ID_AC3:
            d.formatID = formats::kAC3;
            break;
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F32BE:
            d.formatID = formats::kLinearPCM;
            d.bitsPerChannel = static_cast<std::uint32_t>(par->bits_per_coded_sample);
            break;
        default:
            // A codec without a mapping is still described, by the tag its container gave it.
            d.formatID = par->codec_tag;
            break;
    }
    return FormatDescription{d};
}

class FfmpegAsset;

// A snapshot of what the asset's probe found; it holds no open file. The owner pointer is there
// for readers to compare.
class FfmpegAssetTrack final : public AssetTrack {
public:
    FfmpegAssetTrack(const FfmpegAsset* owner, TrackInfo info)
        : owner_(owner), info_(std::move(info)) {}
    std::int32_t trackID() const override { return info_.trackID; }
    std::expected<MediaTimeRange, PlatformError> loadTimeRange() override { return info_.range; }
    std::expected<std::vector<FormatDescription>, PlatformError> loadFormatDescriptions() override {
        return info_.formats;
    }
    const FfmpegAsset* owner() const { return owner_; }
    const TrackInfo& info() const { return info_; }

private:
    const FfmpegAsset* owner_;
    TrackInfo info_;
};

// Decodes one track to PCM on demand. Setup calls are taken while the status is unknown,
// `startReading` opens file and decoder and seeks, and each `copyNextSampleBuffer` then pulls
// packets until a buffer is ready. The library objects are raw pointers owned by this class;
// completing, failing, cancelling and destruction all release them through `close` or
// `closeDecoder`. The freeing calls reset the pointers to null, so closing twice does no harm.
class FfmpegAssetReader final : public AssetReader {
public:
    FfmpegAssetReader(const FfmpegAsset* owner, std::string path)
        : owner_(owner), path_(std::move(path)) {}
    ~FfmpegAssetReader() override { close(); }

    bool addTrackOutput(const std::shared_ptr<AssetTrack>& track,
                        const LinearPCMOutputSettings& settings) override {
        if (status_ != AssetReaderStatus::unknown || track_) return false;
        auto* t = dynamic_cast<FfmpegAssetTrack*>(track.get());
        if (!t || t->owner() != owner_) return false;
        const bool int16 = !settings.isFloat && settings.bitDepth == 16;
        const bool float32 = settings.isFloat && settings.bitDepth == 32;
        // Two sample formats are on offer: 16-bit integers, interleaved only, and 32-bit floats in
        // either layout.
        if (!int16 && !float32) return false;
        if (int16 && settings.isNonInterleaved) return false;
        // The track's data is copied, so the reader does not need the track object afterwards.
        track_ = t->info();
        settings_ = settings;
        return true;
    }

    bool setTimeRange(const MediaTimeRange& range) override {
        // The start must be a real time because seeking and trimming calculate with it. The
        // duration may be non-numeric, which means the range has no end.
        if (status_ != AssetReaderStatus::unknown || !range.isValid() || !range.start.isNumeric()) {
            return false;
        }
        range_ = range;
        return true;
    }

    bool setSupportsRandomAccess(bool on) override {
        // Fixed before reading starts, since `complete` uses it to decide whether the file stays
        // open for further ranges.
        if (status_ != AssetReaderStatus::unknown) return false;
        randomAccess_ = on;
        return true;
    }

    bool resetForReadingTimeRange(const MediaTimeRange& range) override {
        // A failed or cancelled reader has closed its file and cannot be reset; only one that is
        // reading or has completed can.
        if (!randomAccess_ ||
            (status_ != AssetReaderStatus::reading && status_ != AssetReaderStatus::completed) ||
            !range.isValid() || !range.start.isNumeric()) {
            return false;
        }
        // The state of a new reader: a fresh decoder (its state, such as a noise generator, then
        // starts where a new reader's does) on the demuxer kept open, which seeks anew.
        closeDecoder();
        range_ = range;
        resetReadState();
        status_ = AssetReaderStatus::reading;
        if (!format_ && !openFile()) return false;
        if (!openDecoder()) return false;
        // When the seek is refused, the file is reopened at its start and `convert` drops the
        // frames ahead of the range: slower, but with the same result.
        if (!seekBeforeRange()) {
            close();
            if (!open()) return false;
        }
        return true;
    }

    bool startReading() override {
        // A second start is an error that also ends a read in progress, since `fail` closes
        // everything.
        if (status_ != AssetReaderStatus::unknown || !track_) {
            fail(PlatformError(domains::kAVFoundation, AVERROR(EINVAL),
                               "reader has no output or was already started"));
            return false;
        }
        if (!open()) return false;
        status_ = AssetReaderStatus::reading;
        if (range_ && !seekBeforeRange()) {
            // The demuxer could not seek: the range is found by reading from the start.
            close();
            if (!open()) return false;
        }
        return true;
    }

    // Empties the decoder first and reads a packet only once it asks for input, since one packet
    // may yield several frames or none. Packets are therefore sent only when the decoder has room.
    // The loop ends with a buffer, or with a final status and nothing returned.
    std::optional<SampleBuffer> copyNextSampleBuffer() override {
        while (status_ == AssetReaderStatus::reading) {
            int rc = avcodec_receive_frame(decoder_, frame_);
            if (rc == 0) {
                auto buffer = convert();
                av_frame_unref(frame_);
                // `convert` can fail, which frees the decoder and the frame; neither may be used
                // after that.
                if (status_ != AssetReaderStatus::reading) return std::nullopt;
                if (restartFromBeginning_) {
                    // The seek landed after its target: the decoder was not primed for the
                    // range, so the range is read again from the start.
                    restartFromBeginning_ = false;
                    close();
                    // Opening clears the seek target, so the second pass cannot ask for another
                    // restart. If it fails, `fail` has already recorded the reason.
                    if (!open()) return std::nullopt;
                    continue;
                }
                if (rangeEnded_) {
                    complete();
                    return std::nullopt;
                }
                // Without a buffer, the frame lay wholly outside what is wanted, and the next one
                // is tried.
                if (buffer) return buffer;
                continue;
            }
            if (rc == AVERROR_EOF) {
                complete();
                return std::nullopt;
            }
            if (rc != AVERROR(EAGAIN)) {
                fail(avError(rc, "decode"));
                return std::nullopt;
            }
            if (demuxEnded_) {
                // The decoder was flushed and still wants input: nothing more will come.
                complete();
                return std::nullopt;
            }
            rc = av_read_frame(format_, packet_);
            // Cleared for every read, whatever its outcome, because the demuxer can no longer be
            // assumed to stand at the start.
            atStart_ = false;
            if (rc == AVERROR_EOF) {
                demuxEnded_ = true;
                // A null packet starts the flush. Frames the decoder still holds then come out
                // through the receive call above, which finally reports the end.
                rc = avcodec_send_packet(decoder_, nullptr);
                if (rc < 0 && rc != AVERROR_EOF) {
                    fail(avError(rc, "decode flush"));
                    return std::nullopt;
                }
                continue;
            }
            if (rc < 0) {
                fail(avError(rc, "read"));
                return std::nullopt;
            }
            // Other streams are already marked for discarding in `openFile`; a packet that arrives
            // anyway is released and skipped.
            if (packet_->stream_index != track_->streamIndex) {
                av_packet_unref(packet_);
                continue;
            }
            // Damaged input ends the read with an error instead of being decoded into altered or
            // missing sound.
            if (packet_->flags & AV_PKT_FLAG_CORRUPT) {
                av_packet_unref(packet_);
                fail(PlatformError(domains::kAVFoundation, AVERROR_INVALIDDATA,
                                   "read: truncated or corrupt packet"));
                return std::nullopt;
            }
            rc = avcodec_send_packet(decoder_, packet_);
            // The decoder keeps its own reference to the data, so the packet is released before
            // the result is looked at, and the error path leaks nothing.
            av_packet_unref(packet_);
            if (rc < 0) {
                fail(avError(rc, "decode"));
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    AssetReaderStatus status() const override { return status_; }
    std::optional<PlatformError> error() const override { return error_; }
    void cancelReading() override {
        // Cancelling also works before the start and then rules out a later one. A completed or
        // failed reader keeps its status.
        if (status_ == AssetReaderStatus::reading || status_ == AssetReaderStatus::unknown) {
            status_ = AssetReaderStatus::cancelled;
            close();
        }
    }

private:
    // Frames a decoder is given before the range's first frame, at least: an AAC frame depends
    // on the one before it (the overlap of its transform), other codecs on a few more.
    static constexpr std::int64_t kPrimingPackets = 4;
    static constexpr double kPrimingSeconds = 0.1;

    // Clears what belongs to a single pass over the file. `range_` and `atStart_` are left alone:
    // the one is the caller's choice, the other describes the demuxer, which may stay open between
    // passes.
    void resetReadState() {
        demuxEnded_ = false;
        nextSample_ = 0;
        seekTargetSample_.reset();
        restartFromBeginning_ = false;
        rangeEnded_ = false;
    }

    // The end of the track or of the range. A reader kept for further ranges keeps its file.
    void complete() {
        status_ = AssetReaderStatus::completed;
        if (randomAccess_) {
            closeDecoder();
        } else {
            close();
        }
    }

    // Opens the file and the decoder, positioned at the start of the track.
    bool open() {
        resetReadState();
        return openFile() && openDecoder();
    }

    bool openFile() {
        int rc = openRegularInput(&format_, path_);
        if (rc < 0) {
            fail(avError(rc, "open"));
            return false;
        }
        // The reader opens the file anew, apart from the asset's probe, so the stream index found
        // back then is checked again before it is used.
        if (track_->streamIndex >= static_cast<int>(format_->nb_streams)) {
            fail(PlatformError(domains::kAVFoundation, AVERROR_STREAM_NOT_FOUND, "track missing"));
            return false;
        }
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            // Lets the demuxer drop the other streams' packets itself.
            format_->streams[i]->discard =
                static_cast<int>(i) == track_->streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
        atStart_ = true;
        return true;
    }

    // Needs `openFile` to have succeeded. Whatever fails here goes through `fail`, which also
    // releases the parts already allocated.
    bool openDecoder() {
        int rc = 0;
        AVStream* st = format_->streams[track_->streamIndex];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) {
            fail(PlatformError(domains::kAVFoundation, AVERROR_DECODER_NOT_FOUND,
                               "no decoder for the track's format"));
            return false;
        }
        decoder_ = avcodec_alloc_context3(codec);
        if (!decoder_ || (rc = avcodec_parameters_to_context(decoder_, st->codecpar)) < 0) {
            fail(avError(decoder_ ? rc : AVERROR(ENOMEM), "decoder"));
            return false;
        }
        // Gives the decoder the unit of the packets' timestamps, which it needs to correct them
        // when it skips samples.
        decoder_->pkt_timebase = st->time_base;
        if ((rc = avcodec_open2(decoder_, codec, nullptr)) < 0) {
            fail(avError(rc, "decoder open"));
            return false;
        }
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_) {
            fail(avError(AVERROR(ENOMEM), "allocation"));
            return false;
        }
        // A duration of zero stands for unknown. Taken as a limit, it would cut off every frame.
        endLimitValid_ = track_->duration > 0;
        return true;
    }

    // Seeks to a packet far enough before the range's start for the decoder to be primed when
    // the range begins; nothing to do for a range near the track's start when nothing has been
    // read yet. False when the demuxer refuses the seek or the range needs the track's start
    // after packets were read (the file is then usable only after reopening).
    bool seekBeforeRange() {
        AVStream* st = format_->streams[track_->streamIndex];
        const int rate = st->codecpar->sample_rate;
        if (rate <= 0) return true;
        const std::int64_t packetFrames =
            st->codecpar->frame_size > 0 ? st->codecpar->frame_size : 1024;
        // The larger of the two applies. With packets of 1024 frames, 48000 Hz gives max(4096,
        // 4800) = 4800, and 16000 Hz gives max(4096, 1600) = 4096.
        const std::int64_t priming = std::max<std::int64_t>(
            kPrimingPackets * packetFrames, static_cast<std::int64_t>(kPrimingSeconds * rate));
        const AVRational sampleBase{1, rate};
        const std::int64_t trackStart = av_rescale_q(track_->start, track_->timeBase, sampleBase);
        // `range_` must be set, which both callers ensure. A range starting at 1 s in 48000 Hz
        // with 4800 frames of priming aims at 43200; one starting at 50 ms aims at -2400 and so
        // needs the track's beginning.
        const std::int64_t target = *firstSampleOfRange(rate) - priming;
        if (target <= trackStart) return atStart_;
        const std::int64_t timestamp = av_rescale_q(target, sampleBase, track_->timeBase);
        // The backward flag asks for a position at or before the timestamp, so that priming is not
        // cut short.
        if (av_seek_frame(format_, track_->streamIndex, timestamp, AVSEEK_FLAG_BACKWARD) < 0) {
            return false;
        }
        // Calculated back from the rounded timestamp, and rounded up, so that a coarse time base
        // does not look like a late landing. With milliseconds at 44100 Hz, a target of 40000
        // becomes timestamp 907, which is sample 39998.7. `convert` rounds a frame there to 39999;
        // a target rounded down to 39998 would force a needless restart.
        seekTargetSample_ = av_rescale_q_rnd(timestamp, track_->timeBase, sampleBase, AV_ROUND_UP);
        return true;
    }

    // The first frame at or after the range's start, at `rate`; none without a range.
    std::optional<std::int64_t> firstSampleOfRange(int rate) const {
        if (!range_) return std::nullopt;
        // Rounds up to a whole frame: 10 ms at 11025 Hz is 110.25, so the range begins with frame
        // 111.
        return av_rescale_rnd(range_->start.value, rate, range_->start.timescale, AV_ROUND_UP);
    }

    // The first frame at or after the range's end, at `rate`; none for an endless range.
    std::optional<std::int64_t> endSampleOfRange(int rate) const {
        if (!range_ || !range_->duration.isNumeric()) return std::nullopt;
        const MediaTime end = range_->end();
        if (!end.isNumeric()) return std::nullopt;
        // Rounded the same way as the start, so two ranges that meet share one boundary frame: it
        // belongs to the later range, and none is lost or doubled.
        return av_rescale_rnd(end.value, rate, end.timescale, AV_ROUND_UP);
    }

    // The decoded frame as a sample buffer clamped to the track's end; nothing when the frame
    // lies wholly past the end.
    std::optional<SampleBuffer> convert() {
        const int rate = frame_->sample_rate > 0 ? frame_->sample_rate : decoder_->sample_rate;
        const int channels = frame_->ch_layout.nb_channels;
        // A frame without usable audio becomes a buffer of zero frames at the current position,
        // which the caller does receive.
        if (rate <= 0 || channels <= 0 || frame_->nb_samples <= 0) {
            return SampleBuffer{
                MediaTime::make(nextSample_, std::max(rate, 1)), 0, std::nullopt, {}};
        }
        const AVRational sampleBase{1, rate};
        std::int64_t startSample = nextSample_;
        const std::int64_t pts = frame_->best_effort_timestamp;
        // The frame's own timestamp decides where it lies; without one it follows directly on the
        // frame before.
        if (pts != AV_NOPTS_VALUE) {
            startSample = av_rescale_q(pts, track_->timeBase, sampleBase);
        }
        // Only the first frame after a seek is compared. Once it is found to start early enough,
        // the target is cleared.
        if (seekTargetSample_) {
            if (startSample > *seekTargetSample_) {
                restartFromBeginning_ = true;
                return std::nullopt;
            }
            seekTargetSample_.reset();
        }
        std::int64_t keep = frame_->nb_samples;
        if (endLimitValid_) {
            const std::int64_t limit =
                av_rescale_q(track_->start + track_->duration, track_->timeBase, sampleBase);
            // Turns negative for a frame that starts past the track's end; the test for `keep <=
            // 0` below then drops it.
            keep = std::min<std::int64_t>(keep, limit - startSample);
        }
        if (const auto end = endSampleOfRange(rate)) {
            if (startSample >= *end) {
                rangeEnded_ = true;
                return std::nullopt;
            }
            keep = std::min<std::int64_t>(keep, *end - startSample);
        }
        // Moves on by the whole frame, not by the part kept, so trimming does not shift the
        // position given to a later frame without a timestamp.
        nextSample_ = startSample + frame_->nb_samples;
        // Frames before the range's start are dropped from the front of the buffer.
        const auto first = firstSampleOfRange(rate);
        // Limited to `keep`, so a frame wholly ahead of the range ends up with nothing left. A
        // frame of 1024 samples at 47104 and a range starting at 48000 give skip 896 and keep 128,
        // and the buffer starts exactly at 48000.
        const std::int64_t skip =
            first && *first > startSample ? std::min(*first - startSample, keep) : 0;
        keep -= skip;
        startSample += skip;
        if (keep <= 0) return std::nullopt;

        const AVSampleFormat target =
            settings_.isFloat
                ? (settings_.isNonInterleaved ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT)
                : AV_SAMPLE_FMT_S16;
        // The converter is kept from frame to frame and rebuilt only when the source's rate,
        // sample format or channel layout changes, which can happen in mid-stream.
        if (!swr_ || swrRate_ != rate || swrFormat_ != frame_->format ||
            av_channel_layout_compare(&swrLayout_, &frame_->ch_layout) != 0) {
            swr_free(&swr_);
            av_channel_layout_uninit(&swrLayout_);
            // Rate and layout are the same on both sides, so only the sample format changes.
            // Without resampling there is no delay, and as many frames come out as go in, which
            // the check after the conversion relies on.
            int rc =
                swr_alloc_set_opts2(&swr_, &frame_->ch_layout, target, rate, &frame_->ch_layout,
                                    static_cast<AVSampleFormat>(frame_->format), rate, 0, nullptr);
            if (rc < 0 || (rc = swr_init(swr_)) < 0) {
                fail(avError(rc, "sample conversion"));
                return std::nullopt;
            }
            swrRate_ = rate;
            swrFormat_ = frame_->format;
            av_channel_layout_copy(&swrLayout_, &frame_->ch_layout);
        }

        SampleBuffer out;
        out.presentationTime = MediaTime::make(startSample, rate);
        out.frameCount = keep;
        AudioStreamBasicDescription asbd;
        if (settings_.isFloat) {
            asbd = AudioStreamBasicDescription::float32NonInterleaved(rate, channels);
            // The float description starts out non-interleaved. For the interleaved layout the
            // flag is cleared and one frame spans all channels, which is 8 bytes in stereo.
            if (!settings_.isNonInterleaved) {
                asbd.formatFlags &= ~pcm_flags::kIsNonInterleaved;
                asbd.bytesPerFrame = asbd.bytesPerPacket = 4 * channels;
            }
        } else {
            asbd = AudioStreamBasicDescription::int16Interleaved(rate, channels);
        }
        out.formatDescription = FormatDescription{asbd};
        std::uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
        if (target == AV_SAMPLE_FMT_FLTP) {
            out.buffers.resize(static_cast<std::size_t>(channels));
            for (int c = 0; c < channels && c < AV_NUM_DATA_POINTERS; ++c) {
                out.buffers[c].resize(static_cast<std::size_t>(keep) * 4);
                planes[c] = out.buffers[c].data();
            }
        } else {
            const std::size_t bytes = target == AV_SAMPLE_FMT_S16 ? 2 : 4;
            out.buffers.resize(1);
            // One buffer holds all channels: 1024 stereo frames of 16 bits take 1024 * 2 * 2 =
            // 4096 bytes.
            out.buffers[0].resize(static_cast<std::size_t>(keep) * channels * bytes);
            planes[0] = out.buffers[0].data();
        }
        const auto sourceFormat = static_cast<AVSampleFormat>(frame_->format);
        const bool planar = av_sample_fmt_is_planar(sourceFormat) != 0;
        // The skipped frames are passed over in the source data. In a planar format each channel
        // has its own plane and the offset counts one sample per frame; otherwise a frame spans
        // all channels. Skipping 896 frames of planar float moves each plane by 896 * 4 = 3584
        // bytes.
        const std::size_t skipBytes =
            static_cast<std::size_t>(skip) *
            static_cast<std::size_t>(av_get_bytes_per_sample(sourceFormat)) *
            static_cast<std::size_t>(planar ? 1 : channels);
        std::vector<const std::uint8_t*> source(static_cast<std::size_t>(planar ? channels : 1));
        for (std::size_t c = 0; c < source.size(); ++c) {
            // `extended_data` reaches every plane, even with more channels than the frame's fixed
            // array holds.
            source[c] = frame_->extended_data[c] + skipBytes;
        }
        const int converted = swr_convert(swr_, planes, static_cast<int>(keep), source.data(),
                                          static_cast<int>(keep));
        // A short count would leave part of the buffer unwritten while its time and length claim
        // otherwise, so it is treated as a failure.
        if (converted != keep) {
            fail(avError(converted < 0 ? converted : AVERROR_BUG, "sample conversion"));
            return std::nullopt;
        }
        return out;
    }

    // Records the error and releases everything at once. After it returns, the decoder, packet,
    // frame and file are gone, so callers return without touching them.
    void fail(PlatformError e) {
        status_ = AssetReaderStatus::failed;
        error_ = std::move(e);
        close();
    }

    void closeDecoder() {
        swr_free(&swr_);
        // Values that match no real frame, kept in step with the freed converter.
        swrRate_ = 0;
        swrFormat_ = -1;
        av_channel_layout_uninit(&swrLayout_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&decoder_);
    }

    void close() {
        closeDecoder();
        if (format_) avformat_close_input(&format_);
    }

    // Compared with a track's owner when an output is added, and not dereferenced.
    const FfmpegAsset* owner_;
    std::string path_;
    std::optional<TrackInfo> track_;
    LinearPCMOutputSettings settings_;
    AssetReaderStatus status_ = AssetReaderStatus::unknown;
    std::optional<PlatformError> error_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwrContext* swr_ = nullptr;
    int swrRate_ = 0;
    int swrFormat_ = -1;
    AVChannelLayout swrLayout_{};
    bool demuxEnded_ = false;
    bool endLimitValid_ = false;
    bool randomAccess_ = false;
    // No packet read since the file was opened: the demuxer stands at the track's start.
    bool atStart_ = false;
    // The position after the last frame converted, counted at that frame's sample rate.
    std::int64_t nextSample_ = 0;
    std::optional<MediaTimeRange> range_;
    // Where the seek before the range aimed; the first decoded frame must start at or before it.
    std::optional<std::int64_t> seekTargetSample_;
    bool restartFromBeginning_ = false;
    bool rangeEnded_ = false;
};

// Opens nothing until it is first asked. The first query runs `load`, which probes the file and
// closes it again; later queries reuse the outcome. Each reader opens the path for itself, so
// several can read the same asset at different positions.
class FfmpegAsset final : public Asset {
public:
    explicit FfmpegAsset(std::string path) : path_(std::move(path)) {}

    std::expected<std::vector<std::shared_ptr<AssetTrack>>, PlatformError> loadAudioTracks()
        override {
        if (auto e = load()) return std::unexpected(*e);
        // Read without the lock: `load` fills the tracks and the duration on its first run only,
        // and nothing writes them after that.
        return tracks_;
    }

    std::expected<MediaTime, PlatformError> loadDuration() override {
        if (auto e = load()) return std::unexpected(*e);
        return duration_;
    }

    std::expected<std::unique_ptr<AssetReader>, PlatformError> makeReader() override {
        if (auto e = load()) return std::unexpected(*e);
        return std::make_unique<FfmpegAssetReader>(this, path_);
    }

    std::optional<std::string> url() const override { return path_; }

private:
    // Reads the container's header once; the error is kept and repeated.
    std::optional<PlatformError> load() {
        std::lock_guard lock(mutex_);
        if (loaded_) return loadError_;
        // Set before the work starts, so a failure is not tried again, even if the file could be
        // opened by then.
        loaded_ = true;
        AVFormatContext* fmt = nullptr;
        int rc = openRegularInput(&fmt, path_);
        if (rc < 0) {
            loadError_ = avError(rc, "open");
            return loadError_;
        }
        // Reads some packets to fill in what the header does not tell, such as missing codec
        // parameters.
        rc = avformat_find_stream_info(fmt, nullptr);
        if (rc < 0) {
            avformat_close_input(&fmt);
            loadError_ = avError(rc, "stream info");
            return loadError_;
        }
        // The header's own durations where it has them: the demuxer trims its estimates to the
        // samples present, which would hide a header that claims more than the file holds.
        const auto declared = readDeclaredDurations(path_);
        // Gives nothing when the value or the time scale does not fit the signed types of a media
        // time. It dereferences `declared`, so it may be called only when the header could be
        // read.
        auto declaredTime = [&](std::uint64_t value) {
            return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                           declared->timescale <=
                               static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                       ? std::optional(
                             MediaTime::make(static_cast<std::int64_t>(value),
                                             static_cast<std::int32_t>(declared->timescale)))
                       : std::nullopt;
        };
        MediaTime latestEnd = MediaTime::zero();
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const AVStream* st = fmt->streams[i];
            TrackInfo info;
            info.streamIndex = static_cast<int>(i);
            info.trackID = st->id;
            info.timeBase = st->time_base;
            // Missing timestamps and durations become zero, which the reader's end limit takes as
            // unknown.
            info.start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
            info.duration = (st->duration == AV_NOPTS_VALUE || st->duration < 0) ? 0 : st->duration;
            const MediaTime start = timeIn(info.start, info.timeBase);
            const MediaTime duration = timeIn(info.duration, info.timeBase);
            info.range = MediaTimeRange{start, duration};
            for (const DeclaredTrack& track :
                 declared ? declared->tracks : std::vector<DeclaredTrack>{}) {
                // Matched by track ID. The first declared track with this ID and a known, non-zero
                // duration settles it, and the demuxer's estimate stays if its numbers do not fit.
                // With a time scale of 600, start 300 and duration 6000 give a range that begins
                // at 0.5 s and lasts 10 s.
                if (static_cast<std::int32_t>(track.trackID) != st->id || !track.duration ||
                    *track.duration == 0) {
                    continue;
                }
                const auto trackStart = declaredTime(track.start);
                const auto trackDuration = declaredTime(*track.duration);
                if (trackStart && trackDuration) {
                    info.range = MediaTimeRange{*trackStart, *trackDuration};
                }
                break;
            }
            const MediaTime end = info.range.end();
            // Placed ahead of the audio check, so a longer video stream extends the asset's
            // duration too.
            if (end.isNumeric() && end > latestEnd) latestEnd = end;
            if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            info.formats.push_back(describe(st->codecpar));
            tracks_.push_back(std::make_shared<FfmpegAssetTrack>(this, std::move(info)));
        }
        duration_ = latestEnd;
        if (declared && declared->movieDuration) {
            // A duration in the movie header takes precedence over the latest track end, even when
            // it is the shorter of the two.
            if (const auto movie = declaredTime(*declared->movieDuration)) duration_ = *movie;
        }
        avformat_close_input(&fmt);
        return std::nullopt;
    }

    std::string path_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::optional<PlatformError> loadError_;
    std::vector<std::shared_ptr<AssetTrack>> tracks_;
    MediaTime duration_;
};

}  // namespace

// The file is not touched here. A missing or unreadable one shows up as the error of the first
// query for tracks, duration or a reader.
std::shared_ptr<Asset> openAudioAsset(const std::string& path) {
    quietLibraryLogging();
    return std::make_shared<FfmpegAsset>(path);
}

}  // namespace zelvar::platform::media
