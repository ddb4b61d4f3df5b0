// Writing an MPEG-4 audio file with AAC tracks: inputs are added before writing starts, buffers
// of 32-bit float non-interleaved PCM are appended by presentation time after a session start,
// and finishing writes the file. Abstract for fakes (fake_media.h); makeAssetWriter gives the
// real one, backed by FFmpeg's AAC-LC encoder.
//
// The real writer encodes asynchronously: an append checks and copies the buffer and returns; the
// writer's own thread encodes and writes the appended buffers of all inputs in append order (the
// file is the same however the appends are timed). An input holds at most a few seconds of audio
// waiting to be encoded; while that is full it is not ready for more media data, and an append
// made anyway waits for room. A failure while encoding or writing (a full disk) turns the status
// to failed with its error later: the next append is refused, finishWriting does nothing more,
// and status() and error() tell. The writer and its inputs are used from one thread at a time;
// status() and error() may also be read from any other thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "zelvar/platform/error.h"
#include "zelvar/platform/media/asset.h"
#include "zelvar/platform/media/media_time.h"

namespace zelvar::platform::media {

struct AACInputSettings {
    double sampleRate = 48000;
    std::uint32_t channels = 2;
    std::int64_t bitRate = 96000;

    bool operator==(const AACInputSettings&) const = default;
};

enum class AssetWriterStatus { unknown, writing, completed, failed, cancelled };

class AssetWriterInput {
public:
    virtual ~AssetWriterInput() = default;
    virtual const AACInputSettings& settings() const = 0;
    // True while the writer is writing and this input takes more data (for the real writer: while
    // its queue of audio still to be encoded has room).
    virtual bool isReadyForMoreMediaData() const = 0;
    // Copies the buffer (32-bit float non-interleaved at the input's rate and channel count) and
    // places it at its presentation time relative to the session start: audio before the session
    // start is cut off and a gap after the previous buffer is filled with silence. A buffer that
    // starts before the end of the previous one, has another format, arrives before the session
    // or after markAsFinished fails the append; a failed append fails the writer. A true return
    // means the buffer was taken, not that it is encoded yet.
    virtual bool append(const SampleBuffer& buffer) = 0;
    // No more data for this input.
    virtual void markAsFinished() = 0;
};

class AssetWriter {
public:
    virtual ~AssetWriter() = default;
    // Whether an input with these settings may be added now (before startWriting, with a rate,
    // channel count and bit rate the encoder takes).
    virtual bool canAddInput(const AACInputSettings& settings) const = 0;
    // The new input, or null when refused. Inputs become tracks in the order added.
    virtual AssetWriterInput* addInput(const AACInputSettings& settings) = 0;
    // Creates the file and opens the encoders; false (status failed) on failure.
    virtual bool startWriting() = 0;
    // The source time that becomes time zero of the file's timeline.
    virtual void startSession(const MediaTime& sourceTime) = 0;
    // Encodes everything appended, marks every input finished and completes the file; status
    // completed or failed.
    virtual void finishWriting() = 0;
    // Abandons writing and removes the partial file (the recoverable layout keeps what it wrote);
    // status cancelled.
    virtual void cancelWriting() = 0;
    virtual AssetWriterStatus status() const = 0;
    virtual std::optional<PlatformError> error() const = 0;
};

// How the file lies on disk while it is written.
enum class AssetWriterLayout {
    // Samples as they come, the index once at finishWriting: until then nothing can be read.
    classic,
    // An empty index, then a fragment about every second (its samples and their index), each
    // pushed through to the file as it is cut: a process that dies, or a disk that fills, leaves
    // a file that reads up to the last whole fragment (after a failed write the torn fragment is
    // cut off, and cancelWriting keeps the file up to there instead of removing it). finishWriting
    // then rewrites the finished file in the classic layout, in place
    // (a rename); when that rewrite fails the fragmented file stays, complete.
    recoverable,
};

// What an input's isReadyForMoreMediaData does while its queue of audio to encode is full.
enum class AssetWriterPacing {
    // It is false: a caller fed in real time drops or retries, as with any full input.
    realTime,
    // It waits until there is room again (or the writer stops writing), holding the caller to
    // the encoder's pace: for callers that run faster than real time (on virtual time), which
    // would otherwise find the queue full where a real recording never does.
    waitForRoom,
};

// A writer of an MPEG-4 audio (.m4a) file at `path`; fails when the path already exists.
std::expected<std::unique_ptr<AssetWriter>, PlatformError> makeAssetWriter(
    const std::string& path, AssetWriterLayout layout = AssetWriterLayout::classic,
    AssetWriterPacing pacing = AssetWriterPacing::realTime);

}  // namespace zelvar::platform::media
