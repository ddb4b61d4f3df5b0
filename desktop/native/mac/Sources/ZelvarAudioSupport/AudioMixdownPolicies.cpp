/*
 * Pure decisions on durations and media times, each returning its result by value and sharing no
 * state. Source selection picks track indices. The earliest start among the ranges gives each
 * track its place on the timeline, and the timeline decision, together with that place, sets how
 * much of the track's range is used. Input that is not finite or not usable ends in a rejection,
 * an absent value, a zero time or an empty range, depending on the function.
 */
#include "ZelvarAudioSupport/AudioMixdownPolicies.h"

#include <algorithm>
#include <cmath>

#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/AudioMixdownResult.h"

namespace zelvar::audio {

using platform::media::MediaTime;
using platform::media::MediaTimeRange;

const char* AudioMixdownTimelineDecision::token() const {
    switch (kind) {
        case Kind::keep:
            return "keep";
        case Kind::trimToStop:
            return "trim-to-stop";
        case Kind::rejected:
            return "rejected";
    }
    // Reached only if the kind holds a value outside its enumerators.
    return "rejected";
}

namespace AudioMixdown {

namespace {
bool finitePositive(double x) { return std::isfinite(x) && x > 0; }
}  // namespace

AudioMixdownSourceSelection sourceSelection(const std::vector<double>& d,
                                            const std::optional<AudioMixdownSourcePlan>& plan) {
    // Durations are checked before the plan is looked at, so both paths below can compare them
    // freely. Without a plan, a duration above zero is the only sign of audio; with one, the plan
    // decides and the durations must agree with it.
    const auto n = static_cast<std::int64_t>(d.size());
    for (double x : d) {
        if (!std::isfinite(x) || x < 0) {
            return AudioMixdownSourceSelection::rejected(sourceDurationOutlierCode);
        }
    }
    if (!plan) {
        std::vector<std::int64_t> selected;
        for (std::int64_t i = 0; i < n; ++i) {
            if (d[i] > 0) selected.push_back(i);
        }
        if (selected.empty()) {
            return AudioMixdownSourceSelection::rejected(noUsableAudioSourceCode);
        }
        return AudioMixdownSourceSelection::selected(std::move(selected));
    }
    if (!plan->isCoherent()) {
        return AudioMixdownSourceSelection::rejected(sourceEvidenceMismatchCode);
    }
    // The number of sources the plan describes. A file with more tracks than that cannot be
    // matched to it.
    const std::int64_t s = plan->microphone ? 2 : 1;
    if (s < n) return AudioMixdownSourceSelection::rejected(sourceEvidenceMismatchCode);

    std::vector<std::int64_t> selected;
    // With one track per source, the index identifies the source: 0 is the system, 1 the
    // microphone.
    if (s == n) {
        if (plan->system.hasAudio()) selected.push_back(0);
        if (plan->microphone && plan->microphone->hasAudio()) selected.push_back(1);
    } else {
        // With fewer tracks than sources, position no longer tells which source a track belongs
        // to. The file is accepted only if the sources with audio are as many as the tracks, and
        // then every track is taken. For example, one track with a plan where only the microphone
        // has audio selects index 0.
        const std::int64_t withAudio = (plan->system.hasAudio() ? 1 : 0) +
                                       (plan->microphone && plan->microphone->hasAudio() ? 1 : 0);
        if (withAudio != n)
            return AudioMixdownSourceSelection::rejected(sourceEvidenceMismatchCode);
        for (std::int64_t i = 0; i < n; ++i) selected.push_back(i);
    }
    for (std::int64_t i : selected) {
        if (!(d[i] > 0)) return AudioMixdownSourceSelection::rejected(sourceEvidenceMismatchCode);
    }
    // A track left out may hold no more than its synthetic duration plus half a second: with 1200
    // ms synthetic, 1.7 s passes and 1.8 s is a mismatch. This keeps a track with unexplained
    // audio from being dropped silently. Only the one-track-per-source case leaves tracks out, so
    // the index still names the source here.
    for (std::int64_t k = 0; k < n; ++k) {
        if (std::find(selected.begin(), selected.end(), k) != selected.end()) continue;
        const AudioMixdownSourceEvidence* source =
            k == 0 ? &plan->system : (plan->microphone ? &*plan->microphone : nullptr);
        const std::int64_t synthetic =
            source ? std::max<std::int64_t>(0, source->syntheticDurationMs) : 0;
        if (d[k] > static_cast<double>(synthetic) / 1000.0 + 0.5) {
            return AudioMixdownSourceSelection::rejected(sourceEvidenceMismatchCode);
        }
    }
    if (selected.empty()) return AudioMixdownSourceSelection::rejected(noUsableAudioSourceCode);
    return AudioMixdownSourceSelection::selected(std::move(selected));
}

std::optional<MediaTime> earliestValidStart(const std::vector<MediaTimeRange>& in) {
    std::optional<MediaTime> best;
    for (const auto& r : in) {
        // An unusable start is skipped, so it cannot become the origin of the timeline.
        if (!r.start.isValid() || !std::isfinite(r.start.seconds())) continue;
        if (!best || r.start < *best) best = r.start;
    }
    return best;
}

AudioMixdownTimelineDecision timelineDecision(const std::vector<double>& e,
                                              std::optional<double> x) {
    if (e.empty() || !std::all_of(e.begin(), e.end(), finitePositive)) {
        return AudioMixdownTimelineDecision::rejected(sourceDurationOutlierCode);
    }
    if (!x) return AudioMixdownTimelineDecision::keep();
    if (!finitePositive(*x))
        return AudioMixdownTimelineDecision::rejected(sourceDurationOutlierCode);
    // Only the longest track counts, and both bounds are inclusive. With 600 s expected, an end at
    // 602 s is kept, 604 s is trimmed with an excess of 4 s, and 605.5 s is rejected. Tracks
    // shorter than expected give a negative excess and are kept.
    const double excess = *std::max_element(e.begin(), e.end()) - *x;
    if (excess <= 2.0) return AudioMixdownTimelineDecision::keep();
    if (excess <= 5.0) return AudioMixdownTimelineDecision::trimToStop(*x, excess);
    return AudioMixdownTimelineDecision::rejected(sourceDurationOutlierCode);
}

MediaTime normalizedDestinationStart(const MediaTime& sourceStart, const MediaTime& earliestStart) {
    const MediaTime diff = sourceStart - earliestStart;
    if (diff.isValid() && std::isfinite(diff.seconds()) && diff >= MediaTime::zero()) return diff;
    return MediaTime::zero();
}

std::optional<MediaTimeRange> sourceRangeForTimeline(const MediaTimeRange& range,
                                                     const MediaTime& destinationStart,
                                                     const AudioMixdownTimelineDecision& decision) {
    switch (decision.kind) {
        case AudioMixdownTimelineDecision::Kind::keep:
            return range;
        case AudioMixdownTimelineDecision::Kind::rejected:
            return std::nullopt;
        case AudioMixdownTimelineDecision::Kind::trimToStop:
            break;
    }
    const double t = destinationStart.seconds();
    const double u = range.duration.seconds();
    if (!std::isfinite(t) || !finitePositive(u)) return std::nullopt;
    // The stop is a point on the timeline, so a later placement leaves less room. With 600 s
    // expected, a 604 s track placed at 0.2 s is cut to 599.8 s, while one of 300 s keeps its
    // length. The source start stays put, so only the tail is lost.
    const double remaining = decision.expectedSeconds - t;
    if (remaining <= 0) return std::nullopt;
    // Keeps the track's own timescale for the cut duration, falling back to 48000 when the range
    // has no usable one.
    const std::int32_t scale = range.duration.isNumeric() && range.duration.timescale > 0
                                   ? range.duration.timescale
                                   : 48000;
    return MediaTimeRange{range.start, MediaTime::fromSeconds(std::min(remaining, u), scale)};
}

std::optional<double> expectedMixedDuration(
    const std::vector<std::pair<MediaTime, MediaTime>>& insertedRanges) {
    std::optional<double> latest;
    for (const auto& [start, duration] : insertedRanges) {
        const double end = (start + duration).seconds();
        if (!finitePositive(end)) continue;
        if (!latest || end > *latest) latest = end;
    }
    return latest;
}

bool candidateDurationMatches(std::int64_t c, std::optional<double> x) {
    if (!x || c <= 0 || !finitePositive(*x)) return false;
    // The lower bound rules up to 250 s expected and the upper from 1000 s. At 600 s the tolerance
    // is 1.2 s, so 601000 ms matches and 601300 ms does not.
    const double tolerance = std::clamp(0.002 * *x, 0.5, 2.0);
    return std::fabs(static_cast<double>(c) / 1000.0 - *x) <= tolerance;
}

std::string durationBucket(std::chrono::nanoseconds elapsed) {
    // The bounds are whole milliseconds, so truncating first gives the same bucket.
    return std::string(AcousticEchoCancellationRenderer::durationBucket(elapsed));
}

MediaTimeRange echoCancellationEligibleDestinationRange(std::int64_t startMs, std::int64_t endMs,
                                                        const MediaTimeRange& cancellationRange,
                                                        const MediaTimeRange& microphoneRange,
                                                        std::int64_t baseDelaySamples,
                                                        std::int64_t filterLength) {
    constexpr std::int32_t kScale = 16000;
    if (filterLength <= 0 || startMs < 0 || startMs >= endMs) return MediaTimeRange::zero();
    const MediaTime epochStart =
        MediaTime::fromSeconds(static_cast<double>(startMs) / 1000.0, kScale);
    const MediaTime epochEnd = MediaTime::fromSeconds(static_cast<double>(endMs) / 1000.0, kScale);
    const MediaTimeRange epochRange = MediaTimeRange::fromStartEnd(epochStart, epochEnd);
    const MediaTime delay = MediaTime::make(baseDelaySamples, kScale);
    // A filter of N samples reaches back N - 1 samples before the current one, so the start waits
    // until the whole filter lies inside the epoch's delayed signal.
    const MediaTime tail = MediaTime::make(filterLength - 1, kScale);
    const MediaTime start = epochStart + delay + tail;
    const MediaTime end = epochEnd + delay;
    if (end <= start) return MediaTimeRange::zero();
    // The delayed end can pass the epoch's end, so the epoch itself clips it. For 1000 to 5000 ms,
    // a delay of 160 and a filter of 1600 samples, the window is 17759 to 80160 in 1/16000 s,
    // clipped to 80000.
    return epochRange.intersection(MediaTimeRange::fromStartEnd(start, end))
        .intersection(cancellationRange)
        .intersection(microphoneRange);
}

AudioTrackFormat audioFormat(const std::shared_ptr<platform::media::AssetTrack>& track) {
    if (!track) return {};
    const auto descriptions = track->loadFormatDescriptions();
    if (!descriptions) return {};
    for (const auto& d : *descriptions) {
        if (d.audioStreamDescription) {
            return {d.audioStreamDescription->sampleRate,
                    d.audioStreamDescription->channelsPerFrame};
        }
    }
    return {};
}

}  // namespace AudioMixdown

}  // namespace zelvar::audio
