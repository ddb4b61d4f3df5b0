/*
 * Folds accepted buffers into running levels, totals and gaps, and converts health snapshots to
 * JSON and back. The accumulators skip unusable input without reporting it, and each call builds
 * on the last: a gap is measured from the previously recorded buffer, and markWake must precede
 * the buffers of the segment it opens. Encoding nests the records in ordered JSON, which the
 * two-track snapshot dumps and parses again, so that a level the writer refuses becomes an error.
 * Decoding fills a whole record through Reader, using fallback values after a problem, and the
 * closing finish call decides whether the record is handed out.
 */
#include "ZelvarAudioSupport/AudioTrackHealthSnapshot.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "ZelvarAudioSupport/JsonMemberReader.h"
#include "ZelvarAudioSupport/Milliseconds.h"
#include "zelvar/base/json_integer.h"

namespace zelvar::audio {

namespace {

using Json = platform::json::Value;
using OrderedJson = platform::json::OrderedValue;
using platform::PlatformError;

using detail::kInt64Max;
using detail::roundedSaturating;
using detail::saturatingAdd;
using detail::truncatedInt64;

// Truncates instead of rounding, so 1.2347 s gives 1234 ms. The result is empty when the time does
// not fit.
std::optional<std::int64_t> millisecondsOf(double seconds) {
    return truncatedInt64(seconds * 1000);
}

// A 32-bit float as the shortest decimal that reads back as the same float. A non-finite value
// is kept as it is, so that the JSON writer refuses it.
OrderedJson floatJson(float value) {
    if (!std::isfinite(value)) return OrderedJson(static_cast<double>(value));
    // The shortest form of a 32-bit float is far shorter than this buffer, so the conversion
    // cannot run out of room.
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value);
    // Casting alone would turn 0.1f into 0.10000000149011612 in the JSON; going through the text
    // gives 0.1. The cast is only the starting value that from_chars replaces.
    double decimal = static_cast<double>(value);
    std::from_chars(text, written.ptr, decimal);
    return OrderedJson(decimal);
}

// An absent value adds no key, not even a null. Keys appear in the order of these calls.
template <typename T>
void putOptional(OrderedJson& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

void putOptionalFloat(OrderedJson& object, const char* key, const std::optional<float>& value) {
    if (value) object[key] = floatJson(*value);
}

void putOptionalRaw(OrderedJson& object, const char* key, std::optional<std::string_view> raw) {
    if (raw) object[key] = std::string(*raw);
}

// Reads the members of one JSON object; the first problem is kept and makes the read fail.
class Reader : public detail::JsonMemberReader {
public:
    // Every record read here shares the malformed code, so the record name is what tells the
    // failing object apart.
    Reader(const Json& json, const char* record)
        : JsonMemberReader(json, record, kAudioTrackHealthErrorDomain,
                           kAudioTrackHealthMalformedCode) {}

    // The 0 lets the caller finish filling its record after a problem; it is not a default for a
    // missing key, since the kept failure makes finish refuse the record.
    std::int64_t integer(const char* key) { return optionalInteger(key, true).value_or(0); }

    std::optional<std::int64_t> optionalInteger(const char* key, bool required = false) {
        const Json* value = member(key, required);
        if (!value) return std::nullopt;
        // The health records' counters and times are integer literals only.
        if (auto integer =
                base::json::int64_by_rule(*value, base::json::IntegerRule::integerLiteral)) {
            return integer;
        }
        // A key that is present with the wrong type is a failure even where the key is optional;
        // only absence is tolerated.
        fail(key, "is not a signed 64-bit integer");
        return std::nullopt;
    }

    float number(const char* key) { return optionalNumber(key, true).value_or(0); }

    std::optional<float> optionalNumber(const char* key, bool required = false) {
        const Json* value = member(key, required);
        if (!value) return std::nullopt;
        if (value->is_number()) {
            // A finite double can still be too large for a float: 1e39 exceeds the limit of about
            // 3.4e38, narrows to infinity and is refused.
            const auto narrowed = static_cast<float>(value->get<double>());
            if (std::isfinite(narrowed)) return narrowed;
        }
        fail(key, "is not a finite 32-bit number");
        return std::nullopt;
    }

    std::optional<std::string> optionalString(const char* key, bool required = false) {
        const Json* value = member(key, required);
        if (!value) return std::nullopt;
        if (value->is_string()) return value->get<std::string>();
        fail(key, "is not a string");
        return std::nullopt;
    }

    // For a nested object that must be present. As with integer, the default record only fills the
    // place until finish reports the failure.
    template <typename Record>
    Record record(const char* key) {
        return optionalRecord<Record>(key, true).value_or(Record{});
    }
};

}  // namespace

// Each buffer's mean is weighted by its length. 100 samples at 0.2 and 300 at 0.4 sum to 20 + 120
// = 140, and meanRms divides by 400 to give 0.35, where a plain average of the two would give 0.3.
void AudioSignalEvidenceAccumulator::record(float meanAmplitude, float peak,
                                            std::int64_t bufferSampleCount,
                                            std::int64_t bufferAudibleSampleCount) {
    if (bufferSampleCount <= 0 || bufferAudibleSampleCount < 0 ||
        bufferAudibleSampleCount > bufferSampleCount) {
        return;
    }
    // NaN needs its own test because it compares false with 0, and a single NaN added to the
    // weighted sum would stay there for the rest of the recording.
    if (!std::isfinite(meanAmplitude) || !std::isfinite(peak) || meanAmplitude < 0 || peak < 0) {
        return;
    }
    weightedAmplitude +=
        static_cast<double>(bufferSampleCount) * static_cast<double>(meanAmplitude);
    // The counts stop at the 64-bit limit instead of overflowing into a negative count.
    sampleCount = saturatingAdd(sampleCount, bufferSampleCount);
    audibleSampleCount = saturatingAdd(audibleSampleCount, bufferAudibleSampleCount);
    if (peak >= maximumPeak) maximumPeak = peak;
}

std::optional<float> AudioSignalEvidenceAccumulator::meanRms() const {
    // An accepted buffer holds at least one sample, so zero means that nothing was accepted; the
    // test also prevents a division by zero.
    if (sampleCount == 0) return std::nullopt;
    return static_cast<float>(weightedAmplitude / static_cast<double>(sampleCount));
}

std::optional<float> AudioSignalEvidenceAccumulator::maxPeak() const {
    // Keeps "no audio measured" apart from digital silence, which reports a peak of 0.
    if (sampleCount == 0) return std::nullopt;
    return maximumPeak;
}

// A rejected buffer returns before anything is changed, so it neither moves the gap anchor nor
// becomes the latest frame.
void ActiveSourceEvidenceAccumulator::record(double frameAt, std::int64_t sampleFrames,
                                             double durationMs) {
    const auto t = millisecondsOf(frameAt);
    // The negated comparison also catches a NaN duration, which a plain test for zero or less
    // would let through.
    if (!t || *t <= 0 || sampleFrames <= 0 || !(durationMs > 0) || !std::isfinite(durationMs)) {
        return;
    }
    // Gaps run from one buffer's time to the next, without subtracting the buffer's own length:
    // with the anchor at 5000, a buffer at 5250 gives 250. A buffer timed before the anchor gives
    // 0.
    const bool anchored = activeGapAnchorAtMs.has_value();
    // Both times are positive here, so the difference cannot overflow.
    const std::int64_t gap = anchored ? std::max<std::int64_t>(0, *t - *activeGapAnchorAtMs) : 0;
    if (anchored) maxActiveInterFrameGapMs = std::max(maxActiveInterFrameGapMs, gap);

    // The first time is set once, while the last follows the order of the calls, so a buffer with
    // an earlier time still becomes the latest.
    if (!firstFrameAt) firstFrameAt = frameAt;
    lastFrameAt = frameAt;
    // Kept apart from lastFrameAt so that markWake can clear the anchor while gapMs still measures
    // from the last accepted buffer.
    activeGapAnchorAtMs = *t;

    acceptedSampleFrames = saturatingAdd(acceptedSampleFrames, sampleFrames);
    // The sum keeps its fractions and is rounded only when read. Three buffers of 21.333 ms give
    // 64 ms; rounding each one first would give 63.
    acceptedDurationMsExact += durationMs;

    if (postWakeSegment) {
        postWakeAcceptedDurationMsExact += durationMs;
        auto& segment = *postWakeSegment;
        if (!segment.firstFrameAtMs) segment.firstFrameAtMs = *t;
        segment.lastFrameAtMs = *t;
        segment.acceptedSampleFrames = saturatingAdd(segment.acceptedSampleFrames, sampleFrames);
        // Recomputed from the exact segment sum each time, so rounding errors do not build up in
        // the snapshot.
        segment.acceptedDurationMs = roundedSaturating(postWakeAcceptedDurationMsExact);
        // The first buffer after a wake has no anchor and so a gap of 0, which turns the absent
        // maximum into 0. From the second buffer on, real gaps can raise it.
        segment.maxInterFrameGapMs =
            segment.maxInterFrameGapMs ? std::max(*segment.maxInterFrameGapMs, gap) : gap;
    }
}

// Replaces any earlier post-wake segment but leaves the totals and the largest gap of the whole
// recording untouched.
void ActiveSourceEvidenceAccumulator::markWake(std::int64_t sequence, std::int64_t atMs) {
    // Without this reset, a last buffer at 10000 before sleep and the next at 70000 would be
    // recorded as a gap of 60000 ms.
    activeGapAnchorAtMs.reset();
    postWakeAcceptedDurationMsExact = 0;
    postWakeSegment = PostWakeSegmentSnapshot{
        .wakeSequence = sequence,
        .wakeAtMs = atMs,
        .firstFrameAtMs = std::nullopt,
        .lastFrameAtMs = std::nullopt,
        .acceptedSampleFrames = 0,
        .acceptedDurationMs = 0,
        .maxInterFrameGapMs = std::nullopt,
    };
}

// A time that record stored has already passed this conversion, so after normal use an empty
// result means that no buffer was accepted.
std::optional<std::int64_t> ActiveSourceEvidenceAccumulator::firstFrameAtMs() const {
    return firstFrameAt ? millisecondsOf(*firstFrameAt) : std::nullopt;
}

std::optional<std::int64_t> ActiveSourceEvidenceAccumulator::lastFrameAtMs() const {
    return lastFrameAt ? millisecondsOf(*lastFrameAt) : std::nullopt;
}

// Empty before the first accepted buffer, which differs from 0. Since this reads lastFrameAt and
// not the anchor, a wake does not restart the measurement.
std::optional<std::int64_t> ActiveSourceEvidenceAccumulator::gapMs(double at) const {
    if (!lastFrameAt) return std::nullopt;
    const double milliseconds = (at - *lastFrameAt) * 1000;
    // A clock set back between the buffer and `at` gives a negative difference, reported as 0.
    if (std::isnan(milliseconds) || milliseconds <= 0) return 0;
    // NaN and negative values are gone by now, so an empty conversion can only mean a gap too
    // large for 64 bits, which becomes the maximum.
    return truncatedInt64(milliseconds).value_or(kInt64Max);
}

// Rounds, unlike the buffer times, which are truncated.
std::int64_t ActiveSourceEvidenceAccumulator::acceptedDurationMs() const {
    return roundedSaturating(acceptedDurationMsExact);
}

OrderedJson PostWakeSegmentSnapshot::jsonObject() const {
    OrderedJson object = OrderedJson::object();
    object["wakeSequence"] = wakeSequence;
    object["wakeAtMs"] = wakeAtMs;
    putOptional(object, "firstFrameAtMs", firstFrameAtMs);
    putOptional(object, "lastFrameAtMs", lastFrameAtMs);
    object["acceptedSampleFrames"] = acceptedSampleFrames;
    object["acceptedDurationMs"] = acceptedDurationMs;
    putOptional(object, "maxInterFrameGapMs", maxInterFrameGapMs);
    return object;
}

std::expected<PostWakeSegmentSnapshot, PlatformError> PostWakeSegmentSnapshot::fromJson(
    const Json& json) {
    Reader read(json, "postWakeSegment");
    // The initializers run in field order, so when several keys are bad the one reported is the
    // earliest in this list. The optional keys match those that jsonObject leaves out.
    PostWakeSegmentSnapshot segment{
        .wakeSequence = read.integer("wakeSequence"),
        .wakeAtMs = read.integer("wakeAtMs"),
        .firstFrameAtMs = read.optionalInteger("firstFrameAtMs"),
        .lastFrameAtMs = read.optionalInteger("lastFrameAtMs"),
        .acceptedSampleFrames = read.integer("acceptedSampleFrames"),
        .acceptedDurationMs = read.integer("acceptedDurationMs"),
        .maxInterFrameGapMs = read.optionalInteger("maxInterFrameGapMs"),
    };
    return read.finish(segment);
}

// Counters at zero are written too, because fromJson requires every one of these keys.
OrderedJson AudioSourcePipelineCounters::jsonObject() const {
    OrderedJson object = OrderedJson::object();
    object["setupEntered"] = setupEntered;
    object["startEntered"] = startEntered;
    object["startReturned"] = startReturned;
    object["startThrew"] = startThrew;
    object["startTimedOut"] = startTimedOut;
    object["callbacksSeen"] = callbacksSeen;
    object["conversionRejected"] = conversionRejected;
    object["writerAppendRejected"] = writerAppendRejected;
    object["acceptedBuffers"] = acceptedBuffers;
    object["recoveryAttempts"] = recoveryAttempts;
    object["routeGeneration"] = routeGeneration;
    object["sameIdentity"] = sameIdentity;
    object["differentIdentity"] = differentIdentity;
    return object;
}

std::expected<AudioSourcePipelineCounters, PlatformError> AudioSourcePipelineCounters::fromJson(
    const Json& json) {
    Reader read(json, "pipeline");
    // A missing counter fails the record instead of being read as 0, which would look like a stage
    // that was never entered.
    AudioSourcePipelineCounters counters{
        .setupEntered = read.integer("setupEntered"),
        .startEntered = read.integer("startEntered"),
        .startReturned = read.integer("startReturned"),
        .startThrew = read.integer("startThrew"),
        .startTimedOut = read.integer("startTimedOut"),
        .callbacksSeen = read.integer("callbacksSeen"),
        .conversionRejected = read.integer("conversionRejected"),
        .writerAppendRejected = read.integer("writerAppendRejected"),
        .acceptedBuffers = read.integer("acceptedBuffers"),
        .recoveryAttempts = read.integer("recoveryAttempts"),
        .routeGeneration = read.integer("routeGeneration"),
        .sameIdentity = read.integer("sameIdentity"),
        .differentIdentity = read.integer("differentIdentity"),
    };
    return read.finish(counters);
}

// A new field has to be added both here and in fromJson, with the same key and the same choice of
// required or optional; otherwise a written snapshot does not read back equal.
OrderedJson AudioTrackHealthSnapshot::jsonObject() const {
    OrderedJson object = OrderedJson::object();
    object["state"] = std::string(rawValue(state));
    putOptional(object, "firstFrameAtMs", firstFrameAtMs);
    putOptional(object, "lastFrameAtMs", lastFrameAtMs);
    object["frameCount"] = frameCount;
    object["acceptedSampleFrames"] = acceptedSampleFrames;
    object["acceptedDurationMs"] = acceptedDurationMs;
    putOptional(object, "gapMs", gapMs);
    putOptional(object, "maxInterFrameGapMs", maxInterFrameGapMs);
    if (postWakeSegment) object["postWakeSegment"] = postWakeSegment->jsonObject();
    // The two decibel levels are written even for a track without audio, at their defaults of
    // -120, while the measured levels below are left out when absent.
    object["rmsDb"] = floatJson(rmsDb);
    object["peakDb"] = floatJson(peakDb);
    putOptionalFloat(object, "meanRms", meanRms);
    putOptionalFloat(object, "maxPeak", maxPeak);
    putOptional(object, "sampleCount", sampleCount);
    putOptional(object, "audibleSampleCount", audibleSampleCount);
    // The raw text is looked up only when a reason is set, so an absent reason leaves the key out.
    putOptionalRaw(object, "selectionReason",
                   selectionReason ? std::optional(rawValue(*selectionReason)) : std::nullopt);
    putOptionalRaw(object, "transport",
                   transport ? std::optional(rawValue(*transport)) : std::nullopt);
    putOptional(object, "retryCount", retryCount);
    putOptional(object, "configurationChangeCount", configurationChangeCount);
    putOptional(object, "errorCode", errorCode);
    putOptional(object, "recoveryPhase", recoveryPhase);
    putOptional(object, "recoveryGeneration", recoveryGeneration);
    putOptional(object, "recoveryTrigger", recoveryTrigger);
    putOptional(object, "recoveryStartedAtMonotonicMs", recoveryStartedAtMonotonicMs);
    putOptional(object, "routeEventMonotonicMs", routeEventMonotonicMs);
    putOptional(object, "lastRouteEventMonotonicMs", lastRouteEventMonotonicMs);
    putOptional(object, "lastAcceptedFrameMonotonicMs", lastAcceptedFrameMonotonicMs);
    putOptional(object, "routeSequence", routeSequence);
    putOptional(object, "candidateCount", candidateCount);
    putOptional(object, "captureStoppedMonotonicMs", captureStoppedMonotonicMs);
    if (pipeline) object["pipeline"] = pipeline->jsonObject();
    return object;
}

std::expected<AudioTrackHealthSnapshot, PlatformError> AudioTrackHealthSnapshot::fromJson(
    const Json& json) {
    Reader read(json, "track health");
    // The disabled fallback only completes the record when the state is missing or unknown; a
    // required state that fails to read still fails the snapshot.
    AudioTrackHealthSnapshot snapshot{
        .state =
            read.optionalToken<AudioTrackState>("state", true).value_or(AudioTrackState::disabled),
        .firstFrameAtMs = read.optionalInteger("firstFrameAtMs"),
        .lastFrameAtMs = read.optionalInteger("lastFrameAtMs"),
        .frameCount = read.integer("frameCount"),
        .acceptedSampleFrames = read.integer("acceptedSampleFrames"),
        .acceptedDurationMs = read.integer("acceptedDurationMs"),
        .gapMs = read.optionalInteger("gapMs"),
        .maxInterFrameGapMs = read.optionalInteger("maxInterFrameGapMs"),
        .postWakeSegment = read.optionalRecord<PostWakeSegmentSnapshot>("postWakeSegment"),
        .rmsDb = read.number("rmsDb"),
        .peakDb = read.number("peakDb"),
        .meanRms = read.optionalNumber("meanRms"),
        .maxPeak = read.optionalNumber("maxPeak"),
        .sampleCount = read.optionalInteger("sampleCount"),
        .audibleSampleCount = read.optionalInteger("audibleSampleCount"),
        .selectionReason = read.optionalToken<MicSelectionReason>("selectionReason"),
        .transport = read.optionalToken<AudioInputTransport>("transport"),
        .retryCount = read.optionalInteger("retryCount"),
        .configurationChangeCount = read.optionalInteger("configurationChangeCount"),
        .errorCode = read.optionalString("errorCode"),
        .recoveryPhase = read.optionalString("recoveryPhase"),
        .recoveryGeneration = read.optionalInteger("recoveryGeneration"),
        .recoveryTrigger = read.optionalString("recoveryTrigger"),
        .recoveryStartedAtMonotonicMs = read.optionalInteger("recoveryStartedAtMonotonicMs"),
        .routeEventMonotonicMs = read.optionalInteger("routeEventMonotonicMs"),
        .lastRouteEventMonotonicMs = read.optionalInteger("lastRouteEventMonotonicMs"),
        .lastAcceptedFrameMonotonicMs = read.optionalInteger("lastAcceptedFrameMonotonicMs"),
        .routeSequence = read.optionalInteger("routeSequence"),
        .candidateCount = read.optionalInteger("candidateCount"),
        .captureStoppedMonotonicMs = read.optionalInteger("captureStoppedMonotonicMs"),
        .pipeline = read.optionalRecord<AudioSourcePipelineCounters>("pipeline"),
    };
    return read.finish(snapshot);
}

std::expected<Json, PlatformError> AudioTracksHealthSnapshot::jsonObject() const {
    OrderedJson encoded = OrderedJson::object();
    encoded["mic"] = mic.jsonObject();
    encoded["system"] = system.jsonObject();
    // The writer refuses NaN and infinities, so a non-finite level fails the snapshot instead
    // of turning into a null that a reader would take for a missing value.
    const auto text = platform::json::dump(encoded);
    // The usual failure at this point is a non-finite level, and the writer's own error is passed
    // on unchanged.
    if (!text) return std::unexpected(text.error());
    // Parsing also turns the ordered value into the plain JSON type that is returned. With
    // exceptions switched off, bad text comes back as a discarded value, tested next.
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) {
        return std::unexpected(
            PlatformError(platform::json::kDomain, 0, "encoded health snapshot does not parse"));
    }
    if (!parsed.is_object()) {
        return std::unexpected(PlatformError(kAudioTrackHealthErrorDomain,
                                             kAudioTrackHealthNotObjectCode,
                                             "encoded health snapshot is not an object"));
    }
    return parsed;
}

std::expected<AudioTracksHealthSnapshot, PlatformError> AudioTracksHealthSnapshot::fromJson(
    const Json& json) {
    Reader read(json, "audioTracks");
    // Both tracks are required, even for a recording without a microphone, because the encoder
    // writes "mic" in that case too.
    AudioTracksHealthSnapshot snapshot{
        .mic = read.record<AudioTrackHealthSnapshot>("mic"),
        .system = read.record<AudioTrackHealthSnapshot>("system"),
    };
    return read.finish(snapshot);
}

}  // namespace zelvar::audio
