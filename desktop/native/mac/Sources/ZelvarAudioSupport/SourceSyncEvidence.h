// Per-source clock-sync evidence: whether the writer's presentation time of each accepted real
// buffer keeps following the buffer's captured host-clock time at a constant offset.
//
// The engine keeps one `SourceSyncEvidence` per source in its core state and feeds it one
// observation per real (not synthesized) buffer the writer accepted. Each observation compares
// the advance of the host time with the advance of the writer time since the previous valid
// observation and moves the evidence between three phases:
//   sync-probe  collecting consistent observations (initial, and after a break);
//   locked      three or more consistent observations in a row, the baseline included;
//   holdover    the latest observation broke the mapping; `holdoverReason` says how.
// The evidence decides nothing for the recording; its snapshot goes into the status file.
//
// Plain values without locks; the engine changes them only on its serial state queue.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "ZelvarAudioSupport/RawValue.h"
#include "zelvar/platform/error.h"
#include "zelvar/platform/json.h"

namespace zelvar::audio {

inline constexpr const char* kSourceSyncEvidenceErrorDomain = "zelvarapp.source-sync-evidence";
// A record read back from JSON lacks a required key or has a value of the wrong type.
inline constexpr std::int64_t kSourceSyncEvidenceMalformedCode = 1;

// The name of one of the recorder's two sources.
enum class RecorderSourceKind { microphone, system };
std::string_view rawValue(RecorderSourceKind value);
template <>
std::optional<RecorderSourceKind> fromRaw<RecorderSourceKind>(std::string_view raw);
template <>
std::span<const RecorderSourceKind> allCases<RecorderSourceKind>();

// A media time as an integer count of ticks. Equality compares both fields: 1/2 and 2/4 differ.
struct AudioClockTicks {
    std::int64_t value = 0;
    std::int32_t timescale = 0;

    // The value is 0 or more and the timescale positive.
    bool isValid() const { return value >= 0 && timescale > 0; }
    // value / timescale, for a valid time whose quotient is finite.
    std::optional<double> seconds() const;

    // {"value": …, "timescale": …}
    platform::json::OrderedValue jsonObject() const;
    // Both keys required; "timescale" must fit 32 bits.
    static std::expected<AudioClockTicks, platform::PlatformError> fromJson(
        const platform::json::Value& json);

    bool operator==(const AudioClockTicks&) const = default;
};

enum class SourceSyncPhase { syncProbe, locked, holdover };
std::string_view rawValue(SourceSyncPhase value);
template <>
std::optional<SourceSyncPhase> fromRaw<SourceSyncPhase>(std::string_view raw);
template <>
std::span<const SourceSyncPhase> allCases<SourceSyncPhase>();

// Why the latest observation broke the mapping.
enum class SourceSyncHoldoverReason {
    invalidTimestamp,            // negative observation time, or an invalid or infinite time
    reversedHostTime,            // the host time went backwards
    writerMappingDiscontinuity,  // writer went backwards or strayed more than 5 ms from host
    sourceGap,                   // the host time advanced by more than 5 s
};
std::string_view rawValue(SourceSyncHoldoverReason value);
template <>
std::optional<SourceSyncHoldoverReason> fromRaw<SourceSyncHoldoverReason>(std::string_view raw);
template <>
std::span<const SourceSyncHoldoverReason> allCases<SourceSyncHoldoverReason>();

// A copy of all eight fields of the evidence. Its JSON keys are the field names; enumerations go
// out as their raw tokens and absent optionals are left out. Reading back requires every other
// key.
struct SourceSyncEvidenceSnapshot {
    SourceSyncPhase phase = SourceSyncPhase::syncProbe;
    std::int64_t observations = 0;
    std::int64_t consecutiveStableObservations = 0;
    std::int64_t transitions = 0;
    std::optional<SourceSyncHoldoverReason> holdoverReason;
    std::optional<AudioClockTicks> lastOriginalHostPTS;
    std::optional<AudioClockTicks> lastWriterPTS;
    std::optional<std::int64_t> lastObservedAtMs;

    platform::json::OrderedValue jsonObject() const;
    static std::expected<SourceSyncEvidenceSnapshot, platform::PlatformError> fromJson(
        const platform::json::Value& json);

    bool operator==(const SourceSyncEvidenceSnapshot&) const = default;
};

class SourceSyncEvidence {
public:
    static constexpr std::int64_t stableObservationCount = 3;
    static constexpr double maximumMappingErrorSeconds = 0.005;
    static constexpr double maximumContinuousSourceGapSeconds = 5.0;

    SourceSyncEvidence() = default;

    // One observation: the buffer's captured host time, the time at which the writer accepted
    // it and the engine's monotonic clock in milliseconds.
    void observeAcceptedRealFrame(AudioClockTicks originalHostPTS, AudioClockTicks writerPTS,
                                  std::int64_t observedAtMs);

    SourceSyncEvidenceSnapshot snapshot() const;

    SourceSyncPhase phase() const { return phase_; }
    std::int64_t observations() const { return observations_; }
    std::int64_t consecutiveStableObservations() const { return consecutiveStableObservations_; }
    std::int64_t transitions() const { return transitions_; }
    std::optional<SourceSyncHoldoverReason> holdoverReason() const { return holdoverReason_; }
    std::optional<AudioClockTicks> lastOriginalHostPTS() const { return lastOriginalHostPTS_; }
    std::optional<AudioClockTicks> lastWriterPTS() const { return lastWriterPTS_; }
    std::optional<std::int64_t> lastObservedAtMs() const { return lastObservedAtMs_; }

    bool operator==(const SourceSyncEvidence&) const = default;

private:
    void enterHoldover(SourceSyncHoldoverReason reason);
    void countTransition();

    SourceSyncPhase phase_ = SourceSyncPhase::syncProbe;
    std::int64_t observations_ = 0;
    std::int64_t consecutiveStableObservations_ = 0;
    std::int64_t transitions_ = 0;
    std::optional<SourceSyncHoldoverReason> holdoverReason_;
    std::optional<AudioClockTicks> lastOriginalHostPTS_;
    std::optional<AudioClockTicks> lastWriterPTS_;
    std::optional<std::int64_t> lastObservedAtMs_;
};

}  // namespace zelvar::audio
