// Media assets: a file's audio tracks with their identifiers, time ranges and format
// descriptions, and a reader that decodes one track to linear PCM sample buffers. The interfaces
// are abstract so that tests can hand in fakes (fake_media.h); openAudioAsset gives the real one,
// backed by FFmpeg.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/platform/error.h"
#include "zelvar/platform/media/audio_format.h"
#include "zelvar/platform/media/media_time.h"

namespace zelvar::platform::media {

// A run of audio frames at one presentation time. For an interleaved format `buffers` holds one
// buffer with all channels; for a non-interleaved format one buffer per channel. A buffer without
// a format description stands for one whose format could not be described.
struct SampleBuffer {
    MediaTime presentationTime;
    std::int64_t frameCount = 0;
    std::optional<FormatDescription> formatDescription;
    std::vector<std::vector<std::uint8_t>> buffers;

    // Samples of channel `channel` of a 32-bit float non-interleaved buffer.
    const float* floatChannel(std::size_t channel) const;
    float* floatChannel(std::size_t channel);
    // A silent or caller-filled 32-bit float non-interleaved buffer.
    static SampleBuffer makeFloat32(const MediaTime& presentationTime, std::int64_t frameCount,
                                    double sampleRate, std::uint32_t channels);
};

class AssetTrack {
public:
    virtual ~AssetTrack() = default;
    // The track's identifier in the file.
    virtual std::int32_t trackID() const = 0;
    // Start and duration of the track on the asset's timeline.
    virtual std::expected<MediaTimeRange, PlatformError> loadTimeRange() = 0;
    virtual std::expected<std::vector<FormatDescription>, PlatformError>
    loadFormatDescriptions() = 0;
};

// Decoded output requested from a reader: linear PCM at the track's own rate and channel count.
struct LinearPCMOutputSettings {
    bool isFloat = false;
    std::uint32_t bitDepth = 16;  // 16 (integer) or 32 (float)
    bool isNonInterleaved = false;

    static LinearPCMOutputSettings int16Interleaved() { return {false, 16, false}; }
    static LinearPCMOutputSettings float32NonInterleaved() { return {true, 32, true}; }
};

enum class AssetReaderStatus { unknown, reading, completed, failed, cancelled };

class AssetReader {
public:
    virtual ~AssetReader() = default;
    // Adds the one output of this reader; false when the reader refuses it (an unsupported
    // layout, a track of another asset, a second output, or a reader already started).
    virtual bool addTrackOutput(const std::shared_ptr<AssetTrack>& track,
                                const LinearPCMOutputSettings& settings) = 0;
    // Limits the reading to `range` of the asset's timeline (the whole track when never set):
    // the buffers then hold exactly the frames whose times t satisfy start <= t < end, with the
    // samples a reading of the whole track gives at those times (the decoder is primed before the
    // range, so a range that starts mid-track costs about as much as its own length to read).
    // A range with an infinite duration reads to the end of the track. False, with nothing
    // changed, once reading has started or for a range that is not valid or not numeric at its
    // start.
    virtual bool setTimeRange(const MediaTimeRange& range) = 0;
    // Opens the decoder; false (status failed) when reading cannot begin.
    virtual bool startReading() = 0;
    // Asks the reader to keep its opened file for further ranges (resetForReadingTimeRange).
    // Must be set before reading starts; false when the reader does not offer it (the default)
    // or has started.
    virtual bool setSupportsRandomAccess(bool) { return false; }
    // Points a reader that supports random access at another range without opening the file
    // again: the buffers from then on are exactly those of a new reader of the same track and
    // settings given setTimeRange(range) (decoding starts afresh, primed before the range).
    // Allowed while reading and after a range completed, also when its buffers were not all
    // taken. False, with nothing changed, otherwise or for a range setTimeRange refuses; false
    // with the status failed when the file cannot be read again.
    virtual bool resetForReadingTimeRange(const MediaTimeRange&) { return false; }
    // The next decoded buffer, or nothing at the end of the track (or of the time range) or on
    // failure (then the status tells which). Decoded audio never extends past the end of the
    // track's time range: the encoder's tail padding is cut off.
    virtual std::optional<SampleBuffer> copyNextSampleBuffer() = 0;
    virtual AssetReaderStatus status() const = 0;
    virtual std::optional<PlatformError> error() const = 0;
    virtual void cancelReading() = 0;
};

class Asset {
public:
    virtual ~Asset() = default;
    // The audio tracks in file order.
    virtual std::expected<std::vector<std::shared_ptr<AssetTrack>>, PlatformError>
    loadAudioTracks() = 0;
    // The asset's duration: the latest end of its tracks.
    virtual std::expected<MediaTime, PlatformError> loadDuration() = 0;
    virtual std::expected<std::unique_ptr<AssetReader>, PlatformError> makeReader() = 0;
    // The file the asset reads, for an asset of a file; none otherwise.
    virtual std::optional<std::string> url() const { return std::nullopt; }
};

// The asset of a file on disk. Opening is lazy: an unreadable file reports its error from the
// first load.
std::shared_ptr<Asset> openAudioAsset(const std::string& path);

}  // namespace zelvar::platform::media
