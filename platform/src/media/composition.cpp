/*
 * Builds an edit in memory: each track holds segments that place a range of a source track on the
 * composition's timeline, and a separate list of volume changes is evaluated for one moment at a
 * time. An insert runs all its checks before it touches the track, so a refused one leaves the
 * segments as they were, and accepted ones stay sorted by destination without overlaps. No samples
 * are read here, and lengths are worked out from the segments at every call.
 */
#include "zelvar/platform/media/composition.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace zelvar::platform::media {

namespace {

PlatformError insertionError(const std::string& why) {
    return PlatformError(domains::kAVFoundation, EINVAL, "insert time range: " + why);
}

}  // namespace

std::expected<void, PlatformError> CompositionTrack::insertTimeRange(
    const MediaTimeRange& sourceRange, const std::shared_ptr<Asset>& asset,
    const std::shared_ptr<AssetTrack>& track, const MediaTime& at) {
    if (!asset || !track) return std::unexpected(insertionError("no source track"));
    if (!sourceRange.isValid() || !sourceRange.start.isNumeric() ||
        !sourceRange.duration.isNumeric() || sourceRange.isEmpty()) {
        return std::unexpected(insertionError("source range is not a finite, non-empty range"));
    }
    if (!at.isNumeric() || at < MediaTime::zero()) {
        return std::unexpected(insertionError("destination is not a time at or after zero"));
    }
    // The source track reports its own bounds and may fail to; that error is passed on unchanged,
    // unlike the refusals made here, which share one domain and code.
    const auto own = track->loadTimeRange();
    if (!own) return std::unexpected(own.error());
    if (!own->isValid() || sourceRange.start < own->start || sourceRange.end() > own->end()) {
        return std::unexpected(insertionError("source range lies outside the source track"));
    }
    const MediaTimeRange placed{at, sourceRange.duration};
    for (const auto& s : segments_) {
        const MediaTimeRange other = s.destinationRange();
        // Ranges that only touch do not overlap. With 0 to 5 s taken, an insert at 5 s passes
        // because 5 < 5 is false, while one at 4 s is refused.
        if (placed.start < other.end() && other.start < placed.end()) {
            return std::unexpected(insertionError("destination overlaps an inserted range"));
        }
    }
    CompositionSegment segment{asset, track, sourceRange, at};
    // Finds the first segment that starts after `at`, so inserting before it keeps the list in
    // timeline order.
    const auto pos = std::upper_bound(
        segments_.begin(), segments_.end(), at,
        [](const MediaTime& t, const CompositionSegment& s) { return t < s.destinationStart; });
    segments_.insert(pos, std::move(segment));
    return {};
}

MediaTime CompositionTrack::end() const {
    MediaTime latest = MediaTime::zero();
    for (const auto& s : segments_) latest = maximum(latest, s.destinationRange().end());
    return latest;
}

std::shared_ptr<CompositionTrack> Composition::addMutableTrack(std::int32_t preferredTrackID) {
    auto taken = [&](std::int32_t id) {
        return std::any_of(tracks_.begin(), tracks_.end(),
                           [id](const auto& t) { return t->trackID() == id; });
    };
    std::int32_t id = preferredTrackID;
    // A preferred ID that is not positive or is already in use is replaced by one above the
    // largest in use: with tracks 1 and 7 the new one gets 8, and the gap is not filled.
    if (id <= 0 || taken(id)) {
        id = 1;
        for (const auto& t : tracks_) id = std::max(id, t->trackID() + 1);
        if (id <= 0 || taken(id)) return nullptr;  // wrapped past the largest identifier
    }
    tracks_.push_back(std::make_shared<CompositionTrack>(id));
    return tracks_.back();
}

void Composition::removeTrack(const std::shared_ptr<CompositionTrack>& track) {
    // Matches by pointer, so a track that is not in this composition changes nothing.
    std::erase(tracks_, track);
}

MediaTime Composition::duration() const {
    MediaTime latest = MediaTime::zero();
    for (const auto& t : tracks_) latest = maximum(latest, t->end());
    return latest;
}

void AudioMixInputParameters::setVolume(float volume, const MediaTime& at) {
    // Start and end coincide, which makes `volumeAt` take the end volume at once and hold it until
    // a later change starts.
    changes_.push_back(Change{at, at, volume, volume});
}

void AudioMixInputParameters::setVolumeRamp(float startVolume, float endVolume,
                                            const MediaTimeRange& range) {
    changes_.push_back(Change{range.start, range.end(), startVolume, endVolume});
}

float AudioMixInputParameters::volumeAt(double seconds) const {
    // The change that started last at or before `seconds` decides (stable for equal starts).
    const Change* active = nullptr;
    double activeStart = -std::numeric_limits<double>::infinity();
    for (const auto& c : changes_) {
        const double start = c.start.seconds();
        // Written as a negation so that a NaN on either side also skips the change.
        if (!(start <= seconds)) continue;
        if (!active || start >= activeStart) {
            active = &c;
            activeStart = start;
        }
    }
    // Before the first change the volume is full.
    if (!active) return 1.0f;
    const double end = active->end.seconds();
    // A change without length, or one whose ramp is over, holds its end volume.
    if (!(end > activeStart) || seconds >= end) return active->endVolume;
    // A ramp from 0 to 1 over 2 s to 4 s gives f = 0.5 at 3 s, and so a volume of 0.5.
    const double f = (seconds - activeStart) / (end - activeStart);
    return static_cast<float>(active->startVolume + (active->endVolume - active->startVolume) * f);
}

}  // namespace zelvar::platform::media
