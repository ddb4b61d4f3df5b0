// The mixdown's decisions before it builds anything and after it exported: which source tracks
// carry real audio, where each lands on the mixed timeline, whether the tracks run too long past
// the end of the capture, whether the mixed file has the length it should, and which part of the
// timeline may take the echo-cancellation track for one epoch. Pure functions of plain numbers
// and media times, except audioFormat, which loads a track property.
//
// Track 0 of the recording is the system audio, track 1 the microphone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ZelvarAudioSupport/AudioMixdownSourcePlan.h"
#include "zelvar/platform/media/asset.h"
#include "zelvar/platform/media/media_time.h"

namespace zelvar::audio {

struct AudioMixdownSourceSelection {
    enum class Kind { selected, rejected };
    Kind kind = Kind::rejected;
    // selected: the tracks to mix, ascending, never empty.
    std::vector<std::int64_t> trackIndices;
    // rejected: the mixdown's failure code.
    std::string code;

    static AudioMixdownSourceSelection selected(std::vector<std::int64_t> indices) {
        return {Kind::selected, std::move(indices), {}};
    }
    static AudioMixdownSourceSelection rejected(std::string code) {
        return {Kind::rejected, {}, std::move(code)};
    }
    bool operator==(const AudioMixdownSourceSelection&) const = default;
};

struct AudioMixdownTimelineDecision {
    enum class Kind { keep, trimToStop, rejected };
    Kind kind = Kind::keep;
    // trimToStop: cut at the expected capture duration; the excess is how far the longest track
    // runs past it.
    double expectedSeconds = 0;
    double excessSeconds = 0;
    // rejected: always "source-duration-outlier".
    std::string code;

    static AudioMixdownTimelineDecision keep() { return {}; }
    static AudioMixdownTimelineDecision trimToStop(double expected, double excess) {
        return {Kind::trimToStop, expected, excess, {}};
    }
    static AudioMixdownTimelineDecision rejected(std::string code) {
        return {Kind::rejected, 0, 0, std::move(code)};
    }
    // The token of the mixdown's log line: "keep", "trim-to-stop" or "rejected".
    const char* token() const;
    bool operator==(const AudioMixdownTimelineDecision&) const = default;
};

struct AudioTrackFormat {
    std::optional<double> sampleRate;
    std::optional<std::uint32_t> channels;
    bool operator==(const AudioTrackFormat&) const = default;
};

namespace AudioMixdown {

inline constexpr const char* sourceEvidenceMismatchCode = "source-evidence-mismatch";
inline constexpr const char* sourceDurationOutlierCode = "source-duration-outlier";

// Which tracks to mix, from each track's time-range duration in file order and the recorder's
// evidence (absent for a recording without one).
AudioMixdownSourceSelection sourceSelection(const std::vector<double>& trackDurationSeconds,
                                            const std::optional<AudioMixdownSourcePlan>& plan);

// The earliest valid, finite start among the ranges (the first of equal ones); used inside the
// mixdown only.
std::optional<platform::media::MediaTime> earliestValidStart(
    const std::vector<platform::media::MediaTimeRange>& in);

// Keep, trim to the expected capture duration or reject, from each selected track's end minus
// the earliest start.
AudioMixdownTimelineDecision timelineDecision(const std::vector<double>& normalizedTrackEnds,
                                              std::optional<double> expectedCaptureDurationSeconds);

// sourceStart − earliestStart when valid, finite and not negative; else zero.
platform::media::MediaTime normalizedDestinationStart(
    const platform::media::MediaTime& sourceStart, const platform::media::MediaTime& earliestStart);

// The part of a track's range that goes onto the timeline under the decision; nothing when a
// trimmed track starts at or after the stop. Used inside the mixdown only.
std::optional<platform::media::MediaTimeRange> sourceRangeForTimeline(
    const platform::media::MediaTimeRange& range,
    const platform::media::MediaTime& destinationStart,
    const AudioMixdownTimelineDecision& decision);

// The latest positive, finite end among (destinationStart, duration) pairs. Used inside the
// mixdown only.
std::optional<double> expectedMixedDuration(
    const std::vector<std::pair<platform::media::MediaTime, platform::media::MediaTime>>&
        insertedRanges);

// The exported candidate's validated milliseconds against the expected seconds, within 0.2 %
// clamped to 0.5 s to 2.0 s.
bool candidateDurationMatches(std::int64_t candidateMilliseconds,
                              std::optional<double> expectedSeconds);

// The export's elapsed-time bucket: "lt10", "lt50", "lt250", "lt1000", "lt5000" or "gte5000"
// (milliseconds, truncated). Used inside the mixdown only.
std::string durationBucket(std::chrono::nanoseconds elapsed);

// The part of the timeline (timescale 16000) where the echo-cancellation track may join the mix
// for the epoch [startMs, endMs): from the epoch's start plus the echo path's delay and the whole
// filter, to the epoch's end, within both other ranges. The empty range when nothing qualifies.
platform::media::MediaTimeRange echoCancellationEligibleDestinationRange(
    std::int64_t startMs, std::int64_t endMs,
    const platform::media::MediaTimeRange& cancellationRange,
    const platform::media::MediaTimeRange& microphoneRange, std::int64_t baseDelaySamples,
    std::int64_t filterLength);

// The same for an echo-cancellation epoch value (any type with `startMs` and `endMs`).
template <typename Epoch>
platform::media::MediaTimeRange echoCancellationEligibleDestinationRange(
    const Epoch& epoch, const platform::media::MediaTimeRange& cancellationRange,
    const platform::media::MediaTimeRange& microphoneRange, std::int64_t baseDelaySamples,
    std::int64_t filterLength) {
    return echoCancellationEligibleDestinationRange(
        static_cast<std::int64_t>(epoch.startMs), static_cast<std::int64_t>(epoch.endMs),
        cancellationRange, microphoneRange, baseDelaySamples, filterLength);
}

// Sample rate and channel count of the track's first audio format description; both absent when
// the descriptions cannot be loaded or none describes audio. Never fails.
AudioTrackFormat audioFormat(const std::shared_ptr<platform::media::AssetTrack>& track);

}  // namespace AudioMixdown

}  // namespace zelvar::audio
