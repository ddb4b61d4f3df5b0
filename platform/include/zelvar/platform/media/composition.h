// Compositions of audio: tracks made of time ranges taken from source tracks and placed on one
// timeline, and an audio mix that gives each composition track a volume that may step or ramp
// over time. Nothing is decoded here; an export session (export_session.h) renders the result.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "zelvar/platform/error.h"
#include "zelvar/platform/media/asset.h"
#include "zelvar/platform/media/media_time.h"

namespace zelvar::platform::media {

// "No preference": the composition picks the track identifier.
inline constexpr std::int32_t kInvalidPersistentTrackID = 0;

// One inserted piece: `sourceRange` of `track` (of `asset`) placed at `destinationStart`.
struct CompositionSegment {
    std::shared_ptr<Asset> asset;
    std::shared_ptr<AssetTrack> track;
    MediaTimeRange sourceRange;
    MediaTime destinationStart;

    MediaTimeRange destinationRange() const {
        return MediaTimeRange{destinationStart, sourceRange.duration};
    }
};

class CompositionTrack {
public:
    explicit CompositionTrack(std::int32_t trackID) : trackID_(trackID) {}

    std::int32_t trackID() const { return trackID_; }
    const std::vector<CompositionSegment>& segments() const { return segments_; }

    // Places `sourceRange` of `track` at `at`. Fails (and changes nothing) when the range is
    // not valid, empty or not numeric, lies outside the track's own time range, `at` is not a
    // numeric time at or after zero, or the placed range overlaps a piece already on this track.
    std::expected<void, PlatformError> insertTimeRange(const MediaTimeRange& sourceRange,
                                                       const std::shared_ptr<Asset>& asset,
                                                       const std::shared_ptr<AssetTrack>& track,
                                                       const MediaTime& at);
    // The end of the last piece (zero for an empty track).
    MediaTime end() const;

private:
    std::int32_t trackID_;
    std::vector<CompositionSegment> segments_;
};

class Composition {
public:
    // A new empty audio track; the preferred identifier is used when it is positive and free,
    // otherwise the next free one. Null when no identifier is left.
    std::shared_ptr<CompositionTrack> addMutableTrack(
        std::int32_t preferredTrackID = kInvalidPersistentTrackID);
    void removeTrack(const std::shared_ptr<CompositionTrack>& track);
    const std::vector<std::shared_ptr<CompositionTrack>>& tracks() const { return tracks_; }
    // The latest end of any track (zero when empty).
    MediaTime duration() const;

private:
    std::vector<std::shared_ptr<CompositionTrack>> tracks_;
};

// Volume of one composition track over time. Before the first change the volume is 1.0. A step
// sets the volume from its time on; a ramp moves it linearly from its start volume to its end
// volume across its range and holds the end volume after it. Changes apply in time order (equal
// times in the order they were set).
class AudioMixInputParameters {
public:
    explicit AudioMixInputParameters(std::int32_t trackID) : trackID_(trackID) {}

    std::int32_t trackID() const { return trackID_; }
    void setVolume(float volume, const MediaTime& at);
    void setVolumeRamp(float startVolume, float endVolume, const MediaTimeRange& range);

    struct Change {
        MediaTime start;
        MediaTime end;  // equal to start for a step
        float startVolume = 1;
        float endVolume = 1;
    };
    const std::vector<Change>& changes() const { return changes_; }
    // The volume at `seconds` on the composition's timeline.
    float volumeAt(double seconds) const;

private:
    std::int32_t trackID_;
    std::vector<Change> changes_;
};

struct AudioMix {
    // At most one entry per composition track counts (the first); tracks without one play at 1.0.
    std::vector<std::shared_ptr<AudioMixInputParameters>> inputParameters;
};

}  // namespace zelvar::platform::media
