/*
 * Plays assets, tracks, a reader and a writer from data in memory, with failures switched on
 * through the spec or the writer's own fields. An asset creates its tracks from its spec, a reader
 * takes one track of that same asset and hands out the prepared buffers in order, and the writer
 * records what is appended to it. Reader and writer are each driven by a status: setup is accepted
 * only while it is unknown, starting moves it to reading or writing, and it ends as completed,
 * failed or cancelled.
 */
#include "zelvar/platform/media/fake_media.h"

#include <algorithm>
#include <optional>

namespace zelvar::platform::media {

namespace {

// The failures made up here share one domain and code, so only the text tells them apart.
PlatformError fakeError(const char* what) {
    return PlatformError(domains::kAVFoundation, -11800, what);
}

class FakeAsset;

// Answers from its own copy of the spec. The owner pointer serves as an identity mark that readers
// compare; shared ownership there would form a cycle with the asset's track list.
class FakeTrack final : public AssetTrack {
public:
    FakeTrack(const FakeAsset* owner, FakeTrackSpec spec) : owner_(owner), spec_(std::move(spec)) {}
    std::int32_t trackID() const override { return spec_.trackID; }
    std::expected<MediaTimeRange, PlatformError> loadTimeRange() override {
        return spec_.timeRange;
    }
    std::expected<std::vector<FormatDescription>, PlatformError> loadFormatDescriptions() override {
        return spec_.formatDescriptions;
    }
    const FakeAsset* owner() const { return owner_; }
    const FakeTrackSpec& spec() const { return spec_; }

private:
    const FakeAsset* owner_;
    FakeTrackSpec spec_;
};

// A reader for a single pass over one track. `next_` counts the buffers taken from the spec,
// including those the range dropped, and is never set back.
class FakeReader final : public AssetReader {
public:
    explicit FakeReader(const FakeAsset* owner) : owner_(owner) {}
    bool addTrackOutput(const std::shared_ptr<AssetTrack>& track,
                        const LinearPCMOutputSettings&) override {
        // The cast gives null for a null track and for one of another implementation, and both are
        // refused, as are a track of another asset and a second output.
        auto* t = dynamic_cast<FakeTrack*>(track.get());
        if (!t || t->owner() != owner_ || track_ || status_ != AssetReaderStatus::unknown) {
            return false;
        }
        if (t->spec().refuseOutput) return false;
        track_ = std::static_pointer_cast<FakeTrack>(track);
        return true;
    }
    bool setTimeRange(const MediaTimeRange& range) override {
        if (status_ != AssetReaderStatus::unknown || !range.isValid() || !range.start.isNumeric()) {
            return false;
        }
        range_ = range;
        return true;
    }
    bool startReading() override {
        // Starting without an output or for a second time also ends in the failed state, even when
        // the reader was already reading.
        if (!track_ || track_->spec().failStart || status_ != AssetReaderStatus::unknown) {
            status_ = AssetReaderStatus::failed;
            error_ = fakeError("cannot start reading");
            return false;
        }
        status_ = AssetReaderStatus::reading;
        return true;
    }
    std::optional<SampleBuffer> copyNextSampleBuffer() override {
        if (status_ != AssetReaderStatus::reading) return std::nullopt;
        const auto& spec = track_->spec();
        // Checked once per call, before any buffer is taken. With a value of 2, no range and at
        // least two buffers, the first two calls deliver and the third fails.
        if (spec.failAfterBuffers && next_ >= *spec.failAfterBuffers) {
            status_ = AssetReaderStatus::failed;
            error_ = fakeError("decode failed");
            return std::nullopt;
        }
        while (next_ < spec.buffers.size()) {
            // The hook runs once for each buffer visited, before it is cut, so it also sees the
            // index of buffers that the range then drops.
            if (spec.onBuffer) spec.onBuffer(next_);
            const SampleBuffer& buffer = spec.buffers[next_++];
            if (!range_) return buffer;
            if (auto cut = cutToRange(buffer)) return cut;
            // Set by `cutToRange` when the range ends at or before this buffer's start; the
            // remaining buffers are then not visited.
            if (rangeEnded_) break;
        }
        status_ = AssetReaderStatus::completed;
        return std::nullopt;
    }
    AssetReaderStatus status() const override { return status_; }
    std::optional<PlatformError> error() const override { return error_; }
    void cancelReading() override {
        // A reader that has completed or failed keeps that status.
        if (status_ == AssetReaderStatus::reading) status_ = AssetReaderStatus::cancelled;
    }

private:
    // The part of `buffer` inside the range, cut at whole frames (the buffer's data is cut in
    // proportion to its frame count); none when no frame of it lies inside.
    std::optional<SampleBuffer> cutToRange(const SampleBuffer& buffer) {
        const MediaTime& t = buffer.presentationTime;
        const double rate =
            buffer.formatDescription && buffer.formatDescription->audioStreamDescription
                ? buffer.formatDescription->audioStreamDescription->sampleRate
                : 0.0;
        // Without a numeric time, a rate of at least 1 and some frames, the buffer cannot be
        // measured against the range and is passed on whole.
        if (!t.isNumeric() || !(rate >= 1) || buffer.frameCount <= 0) return buffer;
        auto frameAt = [&](const MediaTime& time) {
            // The first frame at or after `time`, counted from the buffer's start.
            const MediaTime d = subtract(time, t);
            // The product of two 64-bit values can need 128 bits.
            const __int128 scaled =
                static_cast<__int128>(d.value) * static_cast<std::int64_t>(rate);
            __int128 frames = scaled / d.timescale;
            // Division truncates toward zero, so only positive values need rounding up. At 44100
            // Hz, 1 ms is 44.1 frames and becomes 45, while -1 ms gives -44, already the next
            // whole frame.
            if (frames * d.timescale < scaled) ++frames;
            return static_cast<std::int64_t>(
                std::clamp<__int128>(frames, -(__int128{1} << 62), __int128{1} << 62));
        };
        // Both ends are clamped to the buffer. For 1024 frames at time 0 and 48000 Hz, a range
        // from 10 ms to 20 ms gives first 480 and last 960, so 480 frames remain, starting at
        // 480/48000 s.
        const std::int64_t first =
            std::clamp<std::int64_t>(frameAt(range_->start), 0, buffer.frameCount);
        std::int64_t last = buffer.frameCount;
        if (range_->duration.isNumeric()) {
            const std::int64_t end = frameAt(range_->end());
            if (end <= 0) rangeEnded_ = true;
            last = std::clamp<std::int64_t>(end, 0, buffer.frameCount);
        }
        if (first >= last) return std::nullopt;
        if (first == 0 && last == buffer.frameCount) return buffer;
        SampleBuffer cut = buffer;
        cut.presentationTime = add(t, MediaTime::make(first, static_cast<std::int32_t>(rate)));
        cut.frameCount = last - first;
        for (auto& data : cut.buffers) {
            // Taken from the data size, so it fits interleaved and planar buffers alike: 4096
            // bytes over 1024 frames make 4 bytes per frame. The division uses the source's frame
            // count because the cut's has already been reduced.
            const std::size_t bytesPerFrame =
                data.size() / static_cast<std::size_t>(buffer.frameCount);
            data.assign(data.begin() + static_cast<std::ptrdiff_t>(first * bytesPerFrame),
                        data.begin() + static_cast<std::ptrdiff_t>(last * bytesPerFrame));
        }
        return cut;
    }

    const FakeAsset* owner_;
    std::shared_ptr<FakeTrack> track_;
    std::optional<MediaTimeRange> range_;
    bool rangeEnded_ = false;
    std::size_t next_ = 0;
    AssetReaderStatus status_ = AssetReaderStatus::unknown;
    std::optional<PlatformError> error_;
};

class FakeAsset final : public Asset {
public:
    // When the spec holds an error instead of tracks, none are created and `loadAudioTracks`
    // returns that error. The tracks merely store `this`, so passing it from the constructor is
    // fine.
    explicit FakeAsset(FakeAssetSpec spec) : spec_(std::move(spec)) {
        if (spec_.tracks) {
            for (auto& t : *spec_.tracks) tracks_.push_back(std::make_shared<FakeTrack>(this, t));
        }
    }
    std::expected<std::vector<std::shared_ptr<AssetTrack>>, PlatformError> loadAudioTracks()
        override {
        if (!spec_.tracks) return std::unexpected(spec_.tracks.error());
        return tracks_;
    }
    std::expected<MediaTime, PlatformError> loadDuration() override { return spec_.duration; }
    std::expected<std::unique_ptr<AssetReader>, PlatformError> makeReader() override {
        if (spec_.readerCreationError) return std::unexpected(*spec_.readerCreationError);
        return std::make_unique<FakeReader>(this);
    }

private:
    FakeAssetSpec spec_;
    std::vector<std::shared_ptr<AssetTrack>> tracks_;
};

}  // namespace

FormatDescription fakeAACFormat(double sampleRate, std::uint32_t channels) {
    AudioStreamBasicDescription d;
    d.sampleRate = sampleRate;
    d.formatID = formats::kMPEG4AAC;
    d.formatFlags = aac_object_types::kLowComplexity;
    d.framesPerPacket = 1024;
    d.channelsPerFrame = channels;
    return FormatDescription{d};
}

// The buffers carry timing and format but no sample data. 2500 frames in chunks of 1024 give
// buffers of 1024, 1024 and 452 frames at 0, 1024 and 2048. `chunk` must be positive for the loop
// to advance.
std::vector<SampleBuffer> fakeDecodedBuffers(std::int64_t frames, double sampleRate,
                                             std::uint32_t channels, std::int64_t chunk) {
    std::vector<SampleBuffer> out;
    const auto rate = static_cast<std::int32_t>(sampleRate);
    for (std::int64_t at = 0; at < frames; at += chunk) {
        SampleBuffer b;
        b.frameCount = std::min(chunk, frames - at);
        b.presentationTime = MediaTime::make(at, rate > 0 ? rate : 1);
        b.formatDescription =
            FormatDescription{AudioStreamBasicDescription::int16Interleaved(sampleRate, channels)};
        out.push_back(std::move(b));
    }
    return out;
}

std::shared_ptr<Asset> makeFakeAsset(FakeAssetSpec spec) {
    return std::make_shared<FakeAsset>(std::move(spec));
}

bool FakeAssetWriter::Input::isReadyForMoreMediaData() const {
    return ready && !finished && owner->status_ == AssetWriterStatus::writing;
}

bool FakeAssetWriter::Input::append(const SampleBuffer& buffer) {
    // Needs a writer in the writing state with its session started; `ready` is not consulted here,
    // only in `isReadyForMoreMediaData`.
    if (owner->status_ != AssetWriterStatus::writing || finished || !owner->sessionStart_) {
        return false;
    }
    // The count belongs to the writer, so `failAppendAt` is a zero-based index over the appends of
    // all inputs together. Appends refused above are not counted.
    const std::size_t index = owner->appendCount_++;
    if (owner->failAppendAt && *owner->failAppendAt == index) {
        owner->status_ = AssetWriterStatus::failed;
        owner->error_ = fakeError("append failed");
        return false;
    }
    appended.push_back(buffer);
    return true;
}

// `refuseInputsAt` lists zero-based attempts, not positions among the inputs: with {1} the second
// `addInput` is refused and the third can succeed.
bool FakeAssetWriter::canAddInput(const AACInputSettings&) const {
    return status_ == AssetWriterStatus::unknown &&
           std::find(refuseInputsAt.begin(), refuseInputsAt.end(), addAttempts_) ==
               refuseInputsAt.end();
}

AssetWriterInput* FakeAssetWriter::addInput(const AACInputSettings& settings) {
    // Asked before the counter moves, so the answer is for the current attempt; refused attempts
    // count as well.
    const bool ok = canAddInput(settings);
    ++addAttempts_;
    if (!ok) return nullptr;
    auto input = std::make_unique<Input>();
    input->inputSettings = settings;
    input->owner = this;
    inputs_.push_back(std::move(input));
    // The writer keeps ownership. Each input is allocated on its own, so the pointer stays valid
    // when the list grows.
    return inputs_.back().get();
}

bool FakeAssetWriter::startWriting() {
    if (status_ != AssetWriterStatus::unknown) return false;
    if (refuseStart) {
        status_ = AssetWriterStatus::failed;
        error_ = fakeError("cannot start writing");
        return false;
    }
    status_ = AssetWriterStatus::writing;
    return true;
}

void FakeAssetWriter::startSession(const MediaTime& sourceTime) {
    // The first call while writing sets the start; earlier and repeated calls are ignored.
    if (status_ == AssetWriterStatus::writing && !sessionStart_) sessionStart_ = sourceTime;
}

void FakeAssetWriter::finishWriting() {
    if (status_ != AssetWriterStatus::writing) return;
    // Done before the failure check, so the inputs are finished even when finishing fails.
    for (auto& i : inputs_) i->finished = true;
    if (failFinish) {
        status_ = AssetWriterStatus::failed;
        error_ = fakeError("finish failed");
        return;
    }
    status_ = AssetWriterStatus::completed;
}

void FakeAssetWriter::cancelWriting() {
    if (status_ == AssetWriterStatus::writing || status_ == AssetWriterStatus::unknown) {
        status_ = AssetWriterStatus::cancelled;
    }
}

}  // namespace zelvar::platform::media
