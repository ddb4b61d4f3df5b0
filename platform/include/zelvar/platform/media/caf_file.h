// Core Audio Format files of linear PCM: 32-bit IEEE float, little-endian, one channel. The
// media layer's assets read them like any other file (openAudioAsset).
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "zelvar/platform/error.h"
#include "zelvar/platform/media/asset.h"

namespace zelvar::platform::media {

// Writes `samples` as a one-channel float CAF file at `path` (created or truncated).
std::expected<void, PlatformError> writeFloat32MonoCAF(const std::filesystem::path& path,
                                                       double sampleRate,
                                                       std::span<const float> samples);

// Output settings of a linear PCM writer.
struct LinearPCMSettings {
    std::uint32_t formatID = formats::kLinearPCM;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bitDepth = 0;
    bool isFloat = false;
    bool isBigEndian = false;
    bool isNonInterleaved = false;

    bool operator==(const LinearPCMSettings&) const = default;
};

enum class CAFWriterStatus { unknown, writing, completed, failed, cancelled };

// Writes one linear PCM track (32-bit little-endian float, interleaved) into a CAF file as it
// arrives: the input's buffers are appended in presentation order after the session start, a
// gap after the previous buffer is filled with silence, and finishing records the data size.
// The file is written at its path directly.
class CAFFileWriter {
public:
    class Input {
    public:
        // True while the writer is writing and the input has not been finished.
        bool isReadyForMoreMediaData() const;
        bool expectsMediaDataInRealTime = false;
        // Appends an interleaved buffer of the input's format. A buffer that starts before the
        // end of the previous one, has another format, arrives before the session or after
        // markAsFinished fails the append and the writer.
        bool append(const SampleBuffer& buffer);
        void markAsFinished();

    private:
        friend class CAFFileWriter;
        explicit Input(CAFFileWriter* owner) : owner_(owner) {}
        CAFFileWriter* owner_;
        bool finished_ = false;
    };

    // A writer of the file at `path`; fails when the path already exists.
    static std::expected<std::unique_ptr<CAFFileWriter>, PlatformError> make(
        const std::filesystem::path& path);
    ~CAFFileWriter();
    CAFFileWriter(const CAFFileWriter&) = delete;
    CAFFileWriter& operator=(const CAFFileWriter&) = delete;

    // Only one input, before writing starts, of 32-bit float little-endian interleaved PCM at a
    // positive rate, with a matching source format hint.
    bool canAddInput(const LinearPCMSettings& settings,
                     const std::optional<FormatDescription>& sourceFormatHint) const;
    Input* addInput(const LinearPCMSettings& settings,
                    const std::optional<FormatDescription>& sourceFormatHint);
    // Creates the file and writes its header; false (status failed) on failure.
    bool startWriting();
    void startSession(const MediaTime& sourceTime);
    // Completes the file; status completed or failed.
    void finishWriting();
    // Abandons writing and removes the partial file; status cancelled.
    void cancelWriting();
    CAFWriterStatus status() const { return status_; }
    std::optional<PlatformError> error() const { return error_; }

private:
    explicit CAFFileWriter(std::filesystem::path path) : path_(std::move(path)) {}
    bool appendFrom(const SampleBuffer& buffer);
    void fail(PlatformError error);

    std::filesystem::path path_;
    std::unique_ptr<Input> input_;
    LinearPCMSettings settings_;
    std::FILE* file_ = nullptr;
    CAFWriterStatus status_ = CAFWriterStatus::unknown;
    std::optional<PlatformError> error_;
    std::optional<MediaTime> sessionStart_;
    std::int64_t framesWritten_ = 0;
    long dataSizeOffset_ = 0;
};

}  // namespace zelvar::platform::media
