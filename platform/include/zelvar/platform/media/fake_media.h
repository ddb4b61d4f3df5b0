// Fakes of the media interfaces for the failures a real file cannot show: a track whose format
// or range cannot be loaded, an empty track, a reader that refuses its output, cannot start or
// fails mid-stream, a writer that refuses an input, cannot start or fails an append.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zelvar/platform/media/asset.h"
#include "zelvar/platform/media/asset_writer.h"

namespace zelvar::platform::media {

struct FakeTrackSpec {
    std::int32_t trackID = 1;
    std::expected<MediaTimeRange, PlatformError> timeRange = MediaTimeRange::zero();
    std::expected<std::vector<FormatDescription>, PlatformError> formatDescriptions =
        std::vector<FormatDescription>{};
    // What a reader of this track returns, in order.
    std::vector<SampleBuffer> buffers;
    bool refuseOutput = false;
    bool failStart = false;
    // After this many buffers the reader stops with status failed.
    std::optional<std::size_t> failAfterBuffers;
    // Called before each buffer is returned (a test can cancel or change files here).
    std::function<void(std::size_t index)> onBuffer;
};

struct FakeAssetSpec {
    std::expected<std::vector<FakeTrackSpec>, PlatformError> tracks = std::vector<FakeTrackSpec>{};
    std::expected<MediaTime, PlatformError> duration = MediaTime::zero();
    std::optional<PlatformError> readerCreationError;
};

// An "aac " (AAC-LC) description of the given rate and channel count.
FormatDescription fakeAACFormat(double sampleRate, std::uint32_t channels);
// 16-bit buffers of `frames` frames in chunks of `chunk`, starting at time zero; they carry frame
// counts and formats but no sample data, so hours of audio cost nothing.
std::vector<SampleBuffer> fakeDecodedBuffers(std::int64_t frames, double sampleRate,
                                             std::uint32_t channels, std::int64_t chunk = 1024);

std::shared_ptr<Asset> makeFakeAsset(FakeAssetSpec spec);

// A writer that records what it is given.
class FakeAssetWriter final : public AssetWriter {
public:
    struct Input final : AssetWriterInput {
        AACInputSettings inputSettings;
        FakeAssetWriter* owner = nullptr;
        bool ready = true;
        bool finished = false;
        std::vector<SampleBuffer> appended;
        const AACInputSettings& settings() const override { return inputSettings; }
        bool isReadyForMoreMediaData() const override;
        bool append(const SampleBuffer& buffer) override;
        void markAsFinished() override { finished = true; }
    };

    // Inputs whose index (in the order of addInput calls) is listed are refused.
    std::vector<std::size_t> refuseInputsAt;
    bool refuseStart = false;
    // The append with this overall index (from 0) fails the writer.
    std::optional<std::size_t> failAppendAt;
    bool failFinish = false;

    bool canAddInput(const AACInputSettings& settings) const override;
    AssetWriterInput* addInput(const AACInputSettings& settings) override;
    bool startWriting() override;
    void startSession(const MediaTime& sourceTime) override;
    void finishWriting() override;
    void cancelWriting() override;
    AssetWriterStatus status() const override { return status_; }
    std::optional<PlatformError> error() const override { return error_; }

    const std::vector<std::unique_ptr<Input>>& inputs() const { return inputs_; }
    const std::optional<MediaTime>& sessionStart() const { return sessionStart_; }
    std::size_t appendCount() const { return appendCount_; }

private:
    friend struct Input;
    std::vector<std::unique_ptr<Input>> inputs_;
    std::size_t addAttempts_ = 0;
    std::size_t appendCount_ = 0;
    AssetWriterStatus status_ = AssetWriterStatus::unknown;
    std::optional<PlatformError> error_;
    std::optional<MediaTime> sessionStart_;
};

}  // namespace zelvar::platform::media
