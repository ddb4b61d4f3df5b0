/*
 * Turns the sync evidence snapshot and its enums into JSON and back. One table per enum pairs the
 * values with their texts, and rawValue, fromRaw and allCases all draw on that table, so writing,
 * parsing and listing stay in step. jsonObject writes these texts, and fromJson reads the same
 * member names through a JsonMemberReader whose finish call gives the outcome. The functions keep
 * no state between calls; the tables and case lists are constants.
 */
#include "ZelvarAudioSupport/PairedSourceSyncEvidenceSnapshot.h"

#include <array>
#include <string>

#include "ZelvarAudioSupport/JsonMemberReader.h"

namespace zelvar::audio {

namespace {

using Json = platform::json::Value;
using OrderedJson = platform::json::OrderedValue;
using platform::PlatformError;

// The texts are the JSON form of the enum: jsonObject writes them and fromJson looks them up, so
// after changing one, JSON written earlier no longer matches.
constexpr detail::RawTable<PairedSourceSyncPhase, 5> kPhases{{
    {PairedSourceSyncPhase::searching, "searching"},
    {PairedSourceSyncPhase::locked, "locked"},
    {PairedSourceSyncPhase::holdover, "holdover"},
    {PairedSourceSyncPhase::unreliable, "unreliable"},
    {PairedSourceSyncPhase::stopped, "stopped"},
}};

// The value none has a text of its own and is written like the others, unlike the optional
// snapshot members, which are left out when empty.
constexpr detail::RawTable<PairedSourceSyncConfidence, 4> kConfidences{{
    {PairedSourceSyncConfidence::none, "none"},
    {PairedSourceSyncConfidence::low, "low"},
    {PairedSourceSyncConfidence::medium, "medium"},
    {PairedSourceSyncConfidence::high, "high"},
}};

// By the limits stated for PairedSourceLagAnalysis::activity, a steady amplitude of 0.001 has a
// mean square of 0.000001 and counts as low, while 0.01 gives 0.0001 and counts as active.
constexpr detail::RawTable<PairedSourceSyncActivity, 3> kActivities{{
    {PairedSourceSyncActivity::silent, "silent"},
    {PairedSourceSyncActivity::low, "low"},
    {PairedSourceSyncActivity::active, "active"},
}};

constexpr detail::RawTable<PairedSourceSyncStationarity, 3> kStationarities{{
    {PairedSourceSyncStationarity::unknown, "unknown"},
    {PairedSourceSyncStationarity::stable, "stable"},
    {PairedSourceSyncStationarity::moving, "moving"},
}};

constexpr detail::RawTable<PairedSourceSyncDrift, 4> kDrifts{{
    {PairedSourceSyncDrift::unknown, "unknown"},
    {PairedSourceSyncDrift::stable, "stable"},
    {PairedSourceSyncDrift::moderate, "moderate"},
    {PairedSourceSyncDrift::high, "high"},
}};

// The adapter sets queue-pressure and stopped, and routeReset below sets route-reset; these tell
// about the intake or the route, not about an analysed window.
constexpr detail::RawTable<PairedSourceSyncRejectionReason, 6> kRejectionReasons{{
    {PairedSourceSyncRejectionReason::routeReset, "route-reset"},
    {PairedSourceSyncRejectionReason::insufficientOverlap, "insufficient-overlap"},
    {PairedSourceSyncRejectionReason::referenceInactive, "reference-inactive"},
    {PairedSourceSyncRejectionReason::confidenceLow, "confidence-low"},
    {PairedSourceSyncRejectionReason::queuePressure, "queue-pressure"},
    {PairedSourceSyncRejectionReason::stopped, "stopped"},
}};

// Copies the value column in table order, so a new table entry extends the case list as well. N is
// deduced from the table, which keeps both the same length.
template <typename Enum, std::size_t N>
constexpr std::array<Enum, N> casesOf(const detail::RawTable<Enum, N>& table) {
    std::array<Enum, N> cases{};
    for (std::size_t i = 0; i < N; ++i) cases[i] = table[i].first;
    return cases;
}

// These arrays have static storage, which allCases relies on: the spans it returns point into them
// and own nothing.
constexpr auto kAllPhases = casesOf(kPhases);
constexpr auto kAllConfidences = casesOf(kConfidences);
constexpr auto kAllActivities = casesOf(kActivities);
constexpr auto kAllStationarities = casesOf(kStationarities);
constexpr auto kAllDrifts = casesOf(kDrifts);
constexpr auto kAllRejectionReasons = casesOf(kRejectionReasons);

// Both records report under the same error domain and code; the record name passed in sets them
// apart.
detail::JsonMemberReader readerFor(const Json& json, const char* record) {
    return detail::JsonMemberReader(json, record, kPairedSourceSyncErrorDomain,
                                    kPairedSourceSyncMalformedCode);
}

// Makes an owning string for the JSON member out of the view that rawValue returns.
template <typename Enum>
std::string token(Enum value) {
    return std::string(rawValue(value));
}

}  // namespace

// The overloads are chosen by argument type, which lets token stay a single template for all six
// enums.
std::string_view rawValue(PairedSourceSyncPhase value) { return detail::rawOf(kPhases, value); }
std::string_view rawValue(PairedSourceSyncConfidence value) {
    return detail::rawOf(kConfidences, value);
}
std::string_view rawValue(PairedSourceSyncActivity value) {
    return detail::rawOf(kActivities, value);
}
std::string_view rawValue(PairedSourceSyncStationarity value) {
    return detail::rawOf(kStationarities, value);
}
std::string_view rawValue(PairedSourceSyncDrift value) { return detail::rawOf(kDrifts, value); }
std::string_view rawValue(PairedSourceSyncRejectionReason value) {
    return detail::rawOf(kRejectionReasons, value);
}

// fromRaw is specialised, not overloaded, because the enum appears only in the return type and
// callers have to name it. The optional leaves room for text that no table entry carries.
template <>
std::optional<PairedSourceSyncPhase> fromRaw<PairedSourceSyncPhase>(std::string_view raw) {
    return detail::valueOf(kPhases, raw);
}
template <>
std::optional<PairedSourceSyncConfidence> fromRaw<PairedSourceSyncConfidence>(
    std::string_view raw) {
    return detail::valueOf(kConfidences, raw);
}
template <>
std::optional<PairedSourceSyncActivity> fromRaw<PairedSourceSyncActivity>(std::string_view raw) {
    return detail::valueOf(kActivities, raw);
}
template <>
std::optional<PairedSourceSyncStationarity> fromRaw<PairedSourceSyncStationarity>(
    std::string_view raw) {
    return detail::valueOf(kStationarities, raw);
}
template <>
std::optional<PairedSourceSyncDrift> fromRaw<PairedSourceSyncDrift>(std::string_view raw) {
    return detail::valueOf(kDrifts, raw);
}
template <>
std::optional<PairedSourceSyncRejectionReason> fromRaw<PairedSourceSyncRejectionReason>(
    std::string_view raw) {
    return detail::valueOf(kRejectionReasons, raw);
}

// With no argument to tell the enums apart, the caller names the type here too. The cases come in
// table order, for phases from searching to stopped.
template <>
std::span<const PairedSourceSyncPhase> allCases<PairedSourceSyncPhase>() {
    return kAllPhases;
}
template <>
std::span<const PairedSourceSyncConfidence> allCases<PairedSourceSyncConfidence>() {
    return kAllConfidences;
}
template <>
std::span<const PairedSourceSyncActivity> allCases<PairedSourceSyncActivity>() {
    return kAllActivities;
}
template <>
std::span<const PairedSourceSyncStationarity> allCases<PairedSourceSyncStationarity>() {
    return kAllStationarities;
}
template <>
std::span<const PairedSourceSyncDrift> allCases<PairedSourceSyncDrift>() {
    return kAllDrifts;
}
template <>
std::span<const PairedSourceSyncRejectionReason> allCases<PairedSourceSyncRejectionReason>() {
    return kAllRejectionReasons;
}

// Media range ------------------------------------------------------------------------------------

OrderedJson PairedSourceSyncMediaRange::jsonObject() const {
    OrderedJson object = OrderedJson::object();
    object["startMs"] = startMs;
    object["endMs"] = endMs;
    return object;
}

std::expected<PairedSourceSyncMediaRange, PlatformError> PairedSourceSyncMediaRange::fromJson(
    const Json& json) {
    // The reads yield values directly, and the error side of the return type is filled by finish,
    // so the range must leave through that call alone.
    auto read = readerFor(json, "mediaRange");
    PairedSourceSyncMediaRange range;
    range.startMs = read.integer("startMs");
    range.endMs = read.integer("endMs");
    return read.finish(range);
}

// Snapshot ---------------------------------------------------------------------------------------

PairedSourceSyncEvidenceSnapshot PairedSourceSyncEvidenceSnapshot::routeReset(
    std::int64_t routeGeneration, std::int64_t pendingFrames,
    std::int64_t maximumObservedPendingFrames, std::int64_t droppedFrames) {
    // Members not set here keep the defaults of the type, so no result of the previous route
    // carries over. The counters are parameters because they outlast a route: (2, 5, 64, 3) gives
    // generation 2 with 5 pending, a peak of 64 and 3 dropped.
    PairedSourceSyncEvidenceSnapshot snapshot;
    snapshot.phase = PairedSourceSyncPhase::searching;
    snapshot.routeGeneration = routeGeneration;
    snapshot.lastRejectionReason = PairedSourceSyncRejectionReason::routeReset;
    snapshot.pendingFrames = pendingFrames;
    snapshot.maximumObservedPendingFrames = maximumObservedPendingFrames;
    snapshot.droppedFrames = droppedFrames;
    return snapshot;
}

OrderedJson PairedSourceSyncEvidenceSnapshot::jsonObject() const {
    OrderedJson object = OrderedJson::object();
    object["phase"] = token(phase);
    object["routeGeneration"] = routeGeneration;
    // This tests presence, not value: a lag of 0 ms is written as 0, and the member is missing
    // when no lag is known. By the rounding stated for the analysis, 124 ms appears as 120 and
    // -125 ms as -130.
    if (lagBucketMs) object["lagBucketMs"] = *lagBucketMs;
    object["confidence"] = token(confidence);
    object["referenceActivity"] = token(referenceActivity);
    object["microphoneActivity"] = token(microphoneActivity);
    object["stationarity"] = token(stationarity);
    object["drift"] = token(drift);
    object["windowsEvaluated"] = windowsEvaluated;
    object["lockedWindows"] = lockedWindows;
    object["rejectedWindows"] = rejectedWindows;
    object["consecutiveReliableWindows"] = consecutiveReliableWindows;
    object["consecutiveRejectedWindows"] = consecutiveRejectedWindows;
    // An empty reason or range leaves its member out, and fromJson reads both with the optional
    // variants to match.
    if (lastRejectionReason) object["lastRejectionReason"] = token(*lastRejectionReason);
    if (lastRealEvidenceRange) object["lastRealEvidenceRange"] = lastRealEvidenceRange->jsonObject();
    object["pendingFrames"] = pendingFrames;
    object["maximumObservedPendingFrames"] = maximumObservedPendingFrames;
    object["droppedFrames"] = droppedFrames;
    object["retainedSampleCount"] = retainedSampleCount;
    return object;
}

std::expected<PairedSourceSyncEvidenceSnapshot, PlatformError>
PairedSourceSyncEvidenceSnapshot::fromJson(const Json& json) {
    // The member names below must stay equal to those in jsonObject; a rename on one side alone
    // breaks reading back what was written.
    auto read = readerFor(json, "pairedSourceSyncEvidence");
    PairedSourceSyncEvidenceSnapshot snapshot;
    snapshot.phase = read.token<PairedSourceSyncPhase>("phase");
    snapshot.routeGeneration = read.integer("routeGeneration");
    snapshot.lagBucketMs = read.optionalInteger("lagBucketMs");
    snapshot.confidence = read.token<PairedSourceSyncConfidence>("confidence");
    snapshot.referenceActivity = read.token<PairedSourceSyncActivity>("referenceActivity");
    snapshot.microphoneActivity = read.token<PairedSourceSyncActivity>("microphoneActivity");
    snapshot.stationarity = read.token<PairedSourceSyncStationarity>("stationarity");
    snapshot.drift = read.token<PairedSourceSyncDrift>("drift");
    snapshot.windowsEvaluated = read.integer("windowsEvaluated");
    snapshot.lockedWindows = read.integer("lockedWindows");
    snapshot.rejectedWindows = read.integer("rejectedWindows");
    snapshot.consecutiveReliableWindows = read.integer("consecutiveReliableWindows");
    snapshot.consecutiveRejectedWindows = read.integer("consecutiveRejectedWindows");
    snapshot.lastRejectionReason =
        read.optionalToken<PairedSourceSyncRejectionReason>("lastRejectionReason");
    // The nested object is read as a media range record, the counterpart of the nested jsonObject
    // call above.
    snapshot.lastRealEvidenceRange =
        read.optionalRecord<PairedSourceSyncMediaRange>("lastRealEvidenceRange");
    snapshot.pendingFrames = read.integer("pendingFrames");
    snapshot.maximumObservedPendingFrames = read.integer("maximumObservedPendingFrames");
    snapshot.droppedFrames = read.integer("droppedFrames");
    snapshot.retainedSampleCount = read.integer("retainedSampleCount");
    // One finish covers the whole record: the filled snapshot or the error leaves through this
    // call, so new members must be read before it.
    return read.finish(snapshot);
}

}  // namespace zelvar::audio
