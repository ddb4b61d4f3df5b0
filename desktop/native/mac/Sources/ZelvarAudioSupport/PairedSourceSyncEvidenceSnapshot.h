// What the paired-source sync evidence adapter publishes: the latest estimate of how far the
// microphone track lags behind the system-audio track, how much it can be trusted, and the
// adapter's reservation counters. The status file renders it with keys of its own; the JSON form
// here uses the field names as keys, raw tokens for the enumerations and leaves absent optionals
// out, and reading it back requires every other key.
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

inline constexpr const char* kPairedSourceSyncErrorDomain = "zelvarapp.paired-source-sync";
// A record read back from JSON lacks a required key or has a value of the wrong type.
inline constexpr std::int64_t kPairedSourceSyncMalformedCode = 1;

enum class PairedSourceSyncPhase {
    searching,   // no lag confirmed yet, or the confirmation started over
    locked,      // three or more consecutive reliable windows at a stable lag
    holdover,    // fewer than three rejected windows in a row after reliable evidence
    unreliable,  // three or more rejected windows in a row
    stopped,     // the adapter was stopped
};
std::string_view rawValue(PairedSourceSyncPhase value);
template <>
std::optional<PairedSourceSyncPhase> fromRaw<PairedSourceSyncPhase>(std::string_view raw);
template <>
std::span<const PairedSourceSyncPhase> allCases<PairedSourceSyncPhase>();

// Declared in increasing order of trust; the analysis compares them.
enum class PairedSourceSyncConfidence { none, low, medium, high };
std::string_view rawValue(PairedSourceSyncConfidence value);
template <>
std::optional<PairedSourceSyncConfidence> fromRaw<PairedSourceSyncConfidence>(
    std::string_view raw);
template <>
std::span<const PairedSourceSyncConfidence> allCases<PairedSourceSyncConfidence>();

enum class PairedSourceSyncActivity { silent, low, active };
std::string_view rawValue(PairedSourceSyncActivity value);
template <>
std::optional<PairedSourceSyncActivity> fromRaw<PairedSourceSyncActivity>(std::string_view raw);
template <>
std::span<const PairedSourceSyncActivity> allCases<PairedSourceSyncActivity>();

enum class PairedSourceSyncStationarity { unknown, stable, moving };
std::string_view rawValue(PairedSourceSyncStationarity value);
template <>
std::optional<PairedSourceSyncStationarity> fromRaw<PairedSourceSyncStationarity>(
    std::string_view raw);
template <>
std::span<const PairedSourceSyncStationarity> allCases<PairedSourceSyncStationarity>();

enum class PairedSourceSyncDrift { unknown, stable, moderate, high };
std::string_view rawValue(PairedSourceSyncDrift value);
template <>
std::optional<PairedSourceSyncDrift> fromRaw<PairedSourceSyncDrift>(std::string_view raw);
template <>
std::span<const PairedSourceSyncDrift> allCases<PairedSourceSyncDrift>();

enum class PairedSourceSyncRejectionReason {
    routeReset,           // created, or reset to a new route generation
    insufficientOverlap,  // the sources do not cover a usable common window
    referenceInactive,    // the system audio in the window is silent
    confidenceLow,        // the best correlation is too weak
    queuePressure,        // a reservation found every slot taken, or an old route generation
    stopped,              // stopped, or a reservation refused after the stop
};
std::string_view rawValue(PairedSourceSyncRejectionReason value);
template <>
std::optional<PairedSourceSyncRejectionReason> fromRaw<PairedSourceSyncRejectionReason>(
    std::string_view raw);
template <>
std::span<const PairedSourceSyncRejectionReason> allCases<PairedSourceSyncRejectionReason>();

// Milliseconds of the writer timeline.
struct PairedSourceSyncMediaRange {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;

    // {"startMs": …, "endMs": …}
    platform::json::OrderedValue jsonObject() const;
    static std::expected<PairedSourceSyncMediaRange, platform::PlatformError> fromJson(
        const platform::json::Value& json);

    bool operator==(const PairedSourceSyncMediaRange&) const = default;
};

struct PairedSourceSyncEvidenceSnapshot {
    PairedSourceSyncPhase phase = PairedSourceSyncPhase::searching;
    std::int64_t routeGeneration = 1;
    // The latest reliable lag of the microphone behind the system audio, rounded to a multiple
    // of 10 ms; absent until a window of this route generation was reliable.
    std::optional<std::int64_t> lagBucketMs;
    PairedSourceSyncConfidence confidence = PairedSourceSyncConfidence::none;
    PairedSourceSyncActivity referenceActivity = PairedSourceSyncActivity::silent;
    PairedSourceSyncActivity microphoneActivity = PairedSourceSyncActivity::silent;
    PairedSourceSyncStationarity stationarity = PairedSourceSyncStationarity::unknown;
    PairedSourceSyncDrift drift = PairedSourceSyncDrift::unknown;
    std::int64_t windowsEvaluated = 0;
    std::int64_t lockedWindows = 0;
    std::int64_t rejectedWindows = 0;
    std::int64_t consecutiveReliableWindows = 0;
    std::int64_t consecutiveRejectedWindows = 0;
    std::optional<PairedSourceSyncRejectionReason> lastRejectionReason;
    std::optional<PairedSourceSyncMediaRange> lastRealEvidenceRange;
    // Offered chunks (one buffer each), not sample frames.
    std::int64_t pendingFrames = 0;
    std::int64_t maximumObservedPendingFrames = 0;
    std::int64_t droppedFrames = 0;
    std::int64_t retainedSampleCount = 0;

    // The snapshot of a new route generation: searching, "route-reset", no window evidence,
    // the given reservation counters and nothing retained.
    static PairedSourceSyncEvidenceSnapshot routeReset(std::int64_t routeGeneration,
                                                       std::int64_t pendingFrames,
                                                       std::int64_t maximumObservedPendingFrames,
                                                       std::int64_t droppedFrames);

    platform::json::OrderedValue jsonObject() const;
    static std::expected<PairedSourceSyncEvidenceSnapshot, platform::PlatformError> fromJson(
        const platform::json::Value& json);

    bool operator==(const PairedSourceSyncEvidenceSnapshot&) const = default;
};

}  // namespace zelvar::audio
