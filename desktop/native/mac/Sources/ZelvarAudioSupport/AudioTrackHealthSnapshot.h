// Evidence of what each source delivered into the recording (level, timing, the post-wake
// segment and the pipeline counters) and the per-track health snapshot that the status file
// carries as "audioTracks".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ZelvarAudioSupport/MicInputPolicy.h"
#include "zelvar/platform/error.h"
#include "zelvar/platform/json.h"

namespace zelvar::audio {

inline constexpr const char* kAudioTrackHealthErrorDomain = "zelvarapp.audio-track-health";
// The encoded snapshot did not parse back into a JSON object.
inline constexpr std::int64_t kAudioTrackHealthNotObjectCode = 1;
// A snapshot read back from JSON lacks a required key or has a value of the wrong type.
inline constexpr std::int64_t kAudioTrackHealthMalformedCode = 2;

// Level of the accepted audio of one source.
struct AudioSignalEvidenceAccumulator {
    double weightedAmplitude = 0;
    std::int64_t sampleCount = 0;
    std::int64_t audibleSampleCount = 0;
    float maximumPeak = 0;

    // Adds one measured buffer; ignored unless the counts are positive and consistent and both
    // levels are finite and not negative.
    void record(float meanAmplitude, float peak, std::int64_t sampleCount,
                std::int64_t audibleSampleCount);

    std::optional<float> meanRms() const;
    std::optional<float> maxPeak() const;

    bool operator==(const AudioSignalEvidenceAccumulator&) const = default;
};

struct PostWakeSegmentSnapshot {
    std::int64_t wakeSequence = 0;
    std::int64_t wakeAtMs = 0;
    std::optional<std::int64_t> firstFrameAtMs;
    std::optional<std::int64_t> lastFrameAtMs;
    std::int64_t acceptedSampleFrames = 0;
    std::int64_t acceptedDurationMs = 0;
    std::optional<std::int64_t> maxInterFrameGapMs;

    platform::json::OrderedValue jsonObject() const;
    static std::expected<PostWakeSegmentSnapshot, platform::PlatformError> fromJson(
        const platform::json::Value& json);

    bool operator==(const PostWakeSegmentSnapshot&) const = default;
};

// When and how much audio of one source was accepted, for the whole recording and for the
// segment since the latest wake boundary. Buffer times are wall-clock seconds.
struct ActiveSourceEvidenceAccumulator {
    std::optional<double> firstFrameAt;
    std::optional<double> lastFrameAt;
    std::int64_t acceptedSampleFrames = 0;
    double acceptedDurationMsExact = 0;
    std::int64_t maxActiveInterFrameGapMs = 0;
    std::optional<PostWakeSegmentSnapshot> postWakeSegment;
    std::optional<std::int64_t> activeGapAnchorAtMs;
    double postWakeAcceptedDurationMsExact = 0;

    // Adds one accepted buffer; ignored unless its time is at least 1 ms after the epoch and
    // fits the millisecond range, and it has frames and a finite positive duration.
    void record(double frameAt, std::int64_t sampleFrames, double durationMs);
    // Opens a new post-wake segment; the silence across the sleep never counts as a gap.
    void markWake(std::int64_t sequence, std::int64_t atMs);

    std::optional<std::int64_t> firstFrameAtMs() const;
    std::optional<std::int64_t> lastFrameAtMs() const;
    // Milliseconds from the latest accepted buffer to `at`, never negative.
    std::optional<std::int64_t> gapMs(double at) const;
    std::int64_t acceptedDurationMs() const;

    bool operator==(const ActiveSourceEvidenceAccumulator&) const = default;
};

struct AudioSourcePipelineCounters {
    std::int64_t setupEntered = 0;
    std::int64_t startEntered = 0;
    std::int64_t startReturned = 0;
    std::int64_t startThrew = 0;
    std::int64_t startTimedOut = 0;
    std::int64_t callbacksSeen = 0;
    std::int64_t conversionRejected = 0;
    std::int64_t writerAppendRejected = 0;
    std::int64_t acceptedBuffers = 0;
    std::int64_t recoveryAttempts = 0;
    std::int64_t routeGeneration = 0;
    std::int64_t sameIdentity = 0;
    std::int64_t differentIdentity = 0;

    platform::json::OrderedValue jsonObject() const;
    static std::expected<AudioSourcePipelineCounters, platform::PlatformError> fromJson(
        const platform::json::Value& json);

    bool operator==(const AudioSourcePipelineCounters&) const = default;
};

// Health of one track at a status write. Absent optionals are left out of its JSON.
struct AudioTrackHealthSnapshot {
    AudioTrackState state = AudioTrackState::disabled;
    std::optional<std::int64_t> firstFrameAtMs;
    std::optional<std::int64_t> lastFrameAtMs;
    std::int64_t frameCount = 0;
    std::int64_t acceptedSampleFrames = 0;
    std::int64_t acceptedDurationMs = 0;
    std::optional<std::int64_t> gapMs;
    std::optional<std::int64_t> maxInterFrameGapMs;
    std::optional<PostWakeSegmentSnapshot> postWakeSegment;
    float rmsDb = -120;
    float peakDb = -120;
    std::optional<float> meanRms;
    std::optional<float> maxPeak;
    std::optional<std::int64_t> sampleCount;
    std::optional<std::int64_t> audibleSampleCount;
    std::optional<MicSelectionReason> selectionReason;
    std::optional<AudioInputTransport> transport;
    std::optional<std::int64_t> retryCount;
    std::optional<std::int64_t> configurationChangeCount;
    std::optional<std::string> errorCode;
    // The system route recovery's phase and trigger, as their status-file texts.
    std::optional<std::string> recoveryPhase;
    std::optional<std::int64_t> recoveryGeneration;
    std::optional<std::string> recoveryTrigger;
    std::optional<std::int64_t> recoveryStartedAtMonotonicMs;
    std::optional<std::int64_t> routeEventMonotonicMs;
    std::optional<std::int64_t> lastRouteEventMonotonicMs;
    std::optional<std::int64_t> lastAcceptedFrameMonotonicMs;
    std::optional<std::int64_t> routeSequence;
    std::optional<std::int64_t> candidateCount;
    std::optional<std::int64_t> captureStoppedMonotonicMs;
    std::optional<AudioSourcePipelineCounters> pipeline;

    // Keys in field order. A non-finite level is kept as it is, so that encoding fails.
    platform::json::OrderedValue jsonObject() const;
    static std::expected<AudioTrackHealthSnapshot, platform::PlatformError> fromJson(
        const platform::json::Value& json);

    bool operator==(const AudioTrackHealthSnapshot&) const = default;
};

struct AudioTracksHealthSnapshot {
    AudioTrackHealthSnapshot mic;
    AudioTrackHealthSnapshot system;

    // The "audioTracks" object, with exactly the keys "mic" and "system". Fails when a level
    // is not finite: such a value is never written, neither as a number nor as null.
    std::expected<platform::json::Value, platform::PlatformError> jsonObject() const;
    static std::expected<AudioTracksHealthSnapshot, platform::PlatformError> fromJson(
        const platform::json::Value& json);

    bool operator==(const AudioTracksHealthSnapshot&) const = default;
};

}  // namespace zelvar::audio
