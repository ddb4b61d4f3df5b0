/*
 * Judges whether two clocks advance together across successive buffers and turns the verdict into
 * a phase, counters and a break reason. Each observation is validated first, then its host and
 * writer times are subtracted from the stored pair; the differences decide whether the phase
 * advances towards locked or drops into holdover, and a valid observation then becomes the stored
 * pair. A snapshot copies that state out and is written to and read from JSON. The token tables at
 * the top serve the enumeration names, the parsing of those names and the case lists alike.
 */
#include "ZelvarAudioSupport/SourceSyncEvidence.h"

#include <array>
#include <cmath>
#include <limits>

#include "ZelvarAudioSupport/JsonMemberReader.h"
#include "ZelvarAudioSupport/ProgrammingError.h"

namespace zelvar::audio {

namespace {

using Json = platform::json::Value;
using OrderedJson = platform::json::OrderedValue;
using platform::PlatformError;

// One table serves both directions, so the token written to JSON is also the one accepted when
// reading. Changing a token makes records written earlier unreadable under the new name.
constexpr detail::RawTable<RecorderSourceKind, 2> kSourceKinds{{
    {RecorderSourceKind::microphone, "microphone"},
    {RecorderSourceKind::system, "system"},
}};

constexpr detail::RawTable<SourceSyncPhase, 3> kPhases{{
    {SourceSyncPhase::syncProbe, "sync-probe"},
    {SourceSyncPhase::locked, "locked"},
    {SourceSyncPhase::holdover, "holdover"},
}};

// The row order here is also the order in which `allCases` lists the values.
constexpr detail::RawTable<SourceSyncHoldoverReason, 4> kHoldoverReasons{{
    {SourceSyncHoldoverReason::invalidTimestamp, "invalid-timestamp"},
    {SourceSyncHoldoverReason::reversedHostTime, "reversed-host-time"},
    {SourceSyncHoldoverReason::writerMappingDiscontinuity, "writer-mapping-discontinuity"},
    {SourceSyncHoldoverReason::sourceGap, "source-gap"},
}};

// Takes the first column of a table at compile time. The array length is deduced from the table,
// so a row added there shows up in the case list without a second edit.
template <typename Enum, std::size_t N>
constexpr std::array<Enum, N> casesOf(const detail::RawTable<Enum, N>& table) {
    std::array<Enum, N> cases{};
    for (std::size_t i = 0; i < N; ++i) cases[i] = table[i].first;
    return cases;
}

// These arrays have static storage duration, which the spans returned by `allCases` rely on; a
// local array would leave them dangling.
constexpr auto kAllSourceKinds = casesOf(kSourceKinds);
constexpr auto kAllPhases = casesOf(kPhases);
constexpr auto kAllHoldoverReasons = casesOf(kHoldoverReasons);

// Counters of one recording cannot reach the largest value; reaching it is a broken contract.
void increment(std::int64_t& counter, const char* what) {
    // The limit is checked before the increment because signed overflow would be undefined.
    requireThat(counter < std::numeric_limits<std::int64_t>::max(), what);
    ++counter;
}

// Both records report failures under the same domain and code; the record name passed in is what
// differs between them.
detail::JsonMemberReader readerFor(const Json& json, const char* record) {
    return detail::JsonMemberReader(json, record, kSourceSyncEvidenceErrorDomain,
                                    kSourceSyncEvidenceMalformedCode);
}

}  // namespace

std::string_view rawValue(RecorderSourceKind value) { return detail::rawOf(kSourceKinds, value); }
std::string_view rawValue(SourceSyncPhase value) { return detail::rawOf(kPhases, value); }
std::string_view rawValue(SourceSyncHoldoverReason value) {
    return detail::rawOf(kHoldoverReasons, value);
}

template <>
std::optional<RecorderSourceKind> fromRaw<RecorderSourceKind>(std::string_view raw) {
    return detail::valueOf(kSourceKinds, raw);
}
template <>
std::optional<SourceSyncPhase> fromRaw<SourceSyncPhase>(std::string_view raw) {
    return detail::valueOf(kPhases, raw);
}
template <>
std::optional<SourceSyncHoldoverReason> fromRaw<SourceSyncHoldoverReason>(std::string_view raw) {
    return detail::valueOf(kHoldoverReasons, raw);
}

template <>
std::span<const RecorderSourceKind> allCases<RecorderSourceKind>() {
    return kAllSourceKinds;
}
template <>
std::span<const SourceSyncPhase> allCases<SourceSyncPhase>() {
    return kAllPhases;
}
template <>
std::span<const SourceSyncHoldoverReason> allCases<SourceSyncHoldoverReason>() {
    return kAllHoldoverReasons;
}

// AudioClockTicks --------------------------------------------------------------------------------

std::optional<double> AudioClockTicks::seconds() const {
    // The validity check also keeps a timescale of 0 out of the division. Times with different
    // timescales become comparable here: 1/2 and 2/4 both give 0.5, although they are unequal as
    // ticks.
    if (!isValid()) return std::nullopt;
    const double quotient = static_cast<double>(value) / static_cast<double>(timescale);
    if (!std::isfinite(quotient)) return std::nullopt;
    return quotient;
}

OrderedJson AudioClockTicks::jsonObject() const {
    OrderedJson object = OrderedJson::object();
    object["value"] = value;
    object["timescale"] = timescale;
    return object;
}

std::expected<AudioClockTicks, PlatformError> AudioClockTicks::fromJson(const Json& json) {
    auto read = readerFor(json, "clockTicks");
    AudioClockTicks ticks;
    ticks.value = read.integer("value");
    // The bounds are those of the 32-bit type, so the cast loses nothing. Zero and negative
    // timescales lie within them: such a time can be read back, and `isValid` is what tells it
    // apart.
    ticks.timescale = static_cast<std::int32_t>(
        read.optionalIntegerIn("timescale", std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max(), true)
            .value_or(0));
    // The reads above hand back plain values, so the outcome for the whole record, value or error,
    // reaches the caller through this single return.
    return read.finish(ticks);
}

// Snapshot ---------------------------------------------------------------------------------------

OrderedJson SourceSyncEvidenceSnapshot::jsonObject() const {
    OrderedJson object = OrderedJson::object();
    object["phase"] = std::string(rawValue(phase));
    object["observations"] = observations;
    object["consecutiveStableObservations"] = consecutiveStableObservations;
    object["transitions"] = transitions;
    if (holdoverReason) object["holdoverReason"] = std::string(rawValue(*holdoverReason));
    if (lastOriginalHostPTS) object["lastOriginalHostPTS"] = lastOriginalHostPTS->jsonObject();
    if (lastWriterPTS) object["lastWriterPTS"] = lastWriterPTS->jsonObject();
    if (lastObservedAtMs) object["lastObservedAtMs"] = *lastObservedAtMs;
    return object;
}

std::expected<SourceSyncEvidenceSnapshot, PlatformError> SourceSyncEvidenceSnapshot::fromJson(
    const Json& json) {
    auto read = readerFor(json, "sourceSyncEvidence");
    SourceSyncEvidenceSnapshot snapshot;
    snapshot.phase = read.token<SourceSyncPhase>("phase");
    snapshot.observations = read.integer("observations");
    snapshot.consecutiveStableObservations = read.integer("consecutiveStableObservations");
    snapshot.transitions = read.integer("transitions");
    // These four mirror the keys that `jsonObject` leaves out when empty. A snapshot taken before
    // the first observation has none of them and must still be readable.
    snapshot.holdoverReason = read.optionalToken<SourceSyncHoldoverReason>("holdoverReason");
    snapshot.lastOriginalHostPTS = read.optionalRecord<AudioClockTicks>("lastOriginalHostPTS");
    snapshot.lastWriterPTS = read.optionalRecord<AudioClockTicks>("lastWriterPTS");
    snapshot.lastObservedAtMs = read.optionalInteger("lastObservedAtMs");
    return read.finish(snapshot);
}

// Evidence ---------------------------------------------------------------------------------------

void SourceSyncEvidence::observeAcceptedRealFrame(AudioClockTicks originalHostPTS,
                                                  AudioClockTicks writerPTS,
                                                  std::int64_t observedAtMs) {
    // Counted before any validation, so observations with invalid times are included in the total.
    increment(observations_, "source sync observation count overflow");

    const auto hostSeconds = originalHostPTS.seconds();
    const auto writerSeconds = writerPTS.seconds();
    // An invalid observation returns early and leaves the stored pair of times alone. After a
    // valid host time of 10.0 s and then an invalid one, a host time of 10.02 s is still compared
    // with 10.0 s.
    if (observedAtMs < 0 || !hostSeconds || !writerSeconds) {
        enterHoldover(SourceSyncHoldoverReason::invalidTimestamp);
        // A negative clock reading is recorded as 0, so the stored observation time is never
        // negative.
        lastObservedAtMs_ = observedAtMs < 0 ? 0 : observedAtMs;
        return;
    }

    // True until the first valid observation, as both times are stored together at the end. If
    // invalid observations came first, the phase is holdover here and their one counted transition
    // stays in the total.
    if (!lastOriginalHostPTS_ || !lastWriterPTS_) {
        // A new baseline: probing starts over without counting a phase change.
        phase_ = SourceSyncPhase::syncProbe;
        // The baseline counts as the first stable observation, so two consistent ones after it
        // reach the three needed for a lock.
        consecutiveStableObservations_ = 1;
        holdoverReason_.reset();
    } else {
        // The stored times were valid when stored, so their seconds exist.
        const double hostDelta = *hostSeconds - *lastOriginalHostPTS_->seconds();
        // The negated comparison would also catch a NaN. A difference of 0 passes, so a repeated
        // host time is no reversal. The host checks come before the writer check, so an
        // observation that fails several is reported under the first.
        if (!(hostDelta >= 0)) {
            enterHoldover(SourceSyncHoldoverReason::reversedHostTime);
        } else if (hostDelta > maximumContinuousSourceGapSeconds) {
            enterHoldover(SourceSyncHoldoverReason::sourceGap);
        } else {
            const double writerDelta = *writerSeconds - *lastWriterPTS_->seconds();
            // The error is measured per step, against the previous pair and not the baseline. With
            // the host 20 ms further on, a writer advance of 23 ms is off by 3 ms and passes,
            // while 30 ms is off by 10 ms and breaks the mapping.
            if (!(writerDelta >= 0) ||
                std::fabs(hostDelta - writerDelta) > maximumMappingErrorSeconds) {
                enterHoldover(SourceSyncHoldoverReason::writerMappingDiscontinuity);
            } else {
                holdoverReason_.reset();
                increment(consecutiveStableObservations_, "source sync stable count overflow");
                // A break sets the count to 0, so a new lock takes three consistent observations:
                // the first gives 1 and moves holdover to sync-probe, the second gives 2, the
                // third gives 3 and locks. That adds two transitions. Once locked, further
                // observations raise the count without adding a transition.
                if (consecutiveStableObservations_ >= stableObservationCount) {
                    if (phase_ != SourceSyncPhase::locked) {
                        phase_ = SourceSyncPhase::locked;
                        countTransition();
                    }
                } else if (phase_ == SourceSyncPhase::holdover) {
                    phase_ = SourceSyncPhase::syncProbe;
                    countTransition();
                }
            }
        }
    }

    // Breaks of the comparison store the new times as well, so the next observation is
    // compared with this one.
    lastOriginalHostPTS_ = originalHostPTS;
    lastWriterPTS_ = writerPTS;
    lastObservedAtMs_ = observedAtMs;
}

// A further break during holdover replaces the reason but adds no transition, so `transitions_`
// counts phase changes and not breaks.
void SourceSyncEvidence::enterHoldover(SourceSyncHoldoverReason reason) {
    if (phase_ != SourceSyncPhase::holdover) {
        phase_ = SourceSyncPhase::holdover;
        countTransition();
    }
    holdoverReason_ = reason;
    consecutiveStableObservations_ = 0;
}

void SourceSyncEvidence::countTransition() {
    increment(transitions_, "source sync transition count overflow");
}

// Returns copies, so later observations do not alter a snapshot already taken. The designated
// initialisers must stay in the order in which the struct declares its fields.
SourceSyncEvidenceSnapshot SourceSyncEvidence::snapshot() const {
    return SourceSyncEvidenceSnapshot{
        .phase = phase_,
        .observations = observations_,
        .consecutiveStableObservations = consecutiveStableObservations_,
        .transitions = transitions_,
        .holdoverReason = holdoverReason_,
        .lastOriginalHostPTS = lastOriginalHostPTS_,
        .lastWriterPTS = lastWriterPTS_,
        .lastObservedAtMs = lastObservedAtMs_,
    };
}

}  // namespace zelvar::audio
