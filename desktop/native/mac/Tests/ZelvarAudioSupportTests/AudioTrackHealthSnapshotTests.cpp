/*
 * Checks how audio buffers turn into health records. Accumulators collect timing and signal
 * evidence, a track snapshot copies their results, and a pair of tracks is encoded to JSON and
 * read back. The accumulator tests compare exact values, so they fix rounding, saturation and the
 * refusal of bad input. The snapshot tests check which keys appear, when encoding fails, and that
 * reading returns an equal value. Evidence must be recorded before systemTrack is called, because
 * that helper copies the numbers as they stand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/AudioTrackHealthSnapshot.h"

namespace zelvar::audio {
namespace {

using Json = platform::json::Value;

struct Buffer {
    double at;
    std::int64_t frames;
    double durationMs;
};

// Feeds the buffers in the order given, which matters because gaps are measured between
// neighbouring buffers.
ActiveSourceEvidenceAccumulator accumulate(const std::vector<Buffer>& buffers) {
    ActiveSourceEvidenceAccumulator evidence;
    for (const auto& b : buffers) evidence.record(b.at, b.frames, b.durationMs);
    return evidence;
}

TEST(ActiveSourceEvidenceAccumulatorTest, FreshAccumulatorHasNoEvidence) {
    const ActiveSourceEvidenceAccumulator evidence;
    // Times and gap are empty before the first frame rather than zero, so "nothing received"
    // cannot be mistaken for a real measurement. The totals do start at zero.
    EXPECT_FALSE(evidence.firstFrameAtMs().has_value());
    EXPECT_FALSE(evidence.lastFrameAtMs().has_value());
    EXPECT_FALSE(evidence.gapMs(100.0).has_value());
    EXPECT_EQ(evidence.acceptedSampleFrames, 0);
    EXPECT_EQ(evidence.acceptedDurationMs(), 0);
    EXPECT_FALSE(evidence.postWakeSegment.has_value());
}

TEST(ActiveSourceEvidenceAccumulatorTest, TimingOfAcceptedBuffers) {
    // The three times are exact binary fractions, so converting them to milliseconds loses nothing
    // and the checks below can demand exact integers.
    const auto evidence =
        accumulate({{100.0, 960, 20.0}, {100.125, 960, 20.0}, {100.5, 960, 20.0}});
    EXPECT_EQ(evidence.acceptedSampleFrames, 2880);
    EXPECT_EQ(evidence.acceptedDurationMs(), 60);
    EXPECT_EQ(evidence.firstFrameAtMs(), 100000);
    EXPECT_EQ(evidence.lastFrameAtMs(), 100500);
    // The gaps are 100125 - 100000 = 125 and 100500 - 100125 = 375, and the larger one is kept.
    EXPECT_EQ(evidence.maxActiveInterFrameGapMs, 375);

    struct GapCase {
        double at;
        std::int64_t expected;
    };
    // The last frame is at 100500 ms. Asking at 100.625 s gives 125, and asking earlier or with
    // NaN gives 0 instead of a negative gap. At 100.5499999 s the fraction is cut off, so 49.9999
    // becomes 49 and not 50. A huge time yields exactly the largest 64-bit value, so it is the gap
    // itself that saturates.
    for (const auto& c : std::vector<GapCase>{{100.625, 125},
                                              {100.25, 0},
                                              {100.5, 0},
                                              {100.5499999, 49},
                                              {std::nan(""), 0},
                                              {1e300, std::numeric_limits<std::int64_t>::max()}}) {
        EXPECT_EQ(evidence.gapMs(c.at), c.expected) << c.at;
    }
}

TEST(ActiveSourceEvidenceAccumulatorTest, InvalidBuffersChangeNothing) {
    // The base already holds one buffer, so a rejected buffer that still moved the last time, a
    // total or the gap would make the copy differ from it.
    const auto base = accumulate({{100.0, 960, 20.0}});
    // Each entry spoils one argument and leaves the other two valid, so each check has to refuse
    // on its own. The time 0.0009 s is only 0.9 ms, less than one whole millisecond, and is
    // refused just like zero.
    const std::vector<Buffer> invalid = {
        {101.0, 0, 20.0},
        {101.0, -5, 20.0},
        {101.0, 960, 0.0},
        {101.0, 960, -1.0},
        {101.0, 960, std::nan("")},
        {101.0, 960, std::numeric_limits<double>::infinity()},
        {0.0, 960, 20.0},
        {0.0009, 960, 20.0},
        {-3.0, 960, 20.0},
        {std::nan(""), 960, 20.0},
        {std::numeric_limits<double>::infinity(), 960, 20.0},
        // 2^63 ms and beyond do not fit the millisecond clock.
        {9223372036854775.808, 960, 20.0},
        {1e300, 960, 20.0},
    };
    for (const auto& b : invalid) {
        // Every entry starts from a new copy, so one wrongly accepted buffer cannot disturb the
        // entries after it.
        auto evidence = base;
        evidence.record(b.at, b.frames, b.durationMs);
        EXPECT_EQ(evidence, base) << "at=" << b.at << " frames=" << b.frames
                                  << " duration=" << b.durationMs;
    }
}

TEST(ActiveSourceEvidenceAccumulatorTest, DurationRoundsHalfAwayFromZero) {
    struct Case {
        std::vector<double> durations;
        std::int64_t expected;
    };
    // Durations are summed first and rounded once. 10.4 + 10.4 = 20.8 gives 21, where rounding
    // each part would give 20. 10.25 + 10.25 = 20.5 also gives 21, where rounding half to even
    // would give 20.
    const std::vector<Case> cases = {
        {{10.4, 10.4}, 21}, {{10.25, 10.25}, 21}, {{0.4}, 0}, {{0.5}, 1}, {{20.0, 20.0, 20.0}, 60}};
    for (const auto& c : cases) {
        ActiveSourceEvidenceAccumulator evidence;
        double at = 10.0;
        // The time moves on by 10 ms per buffer and stays positive, so every buffer is accepted
        // whatever its duration.
        for (const double d : c.durations) evidence.record(at += 0.01, 160, d);
        EXPECT_EQ(evidence.acceptedDurationMs(), c.expected);
    }
}

TEST(ActiveSourceEvidenceAccumulatorTest, SampleFramesSaturate) {
    ActiveSourceEvidenceAccumulator evidence;
    evidence.record(1.0, std::numeric_limits<std::int64_t>::max(), 1.0);
    // Adding 10 to the largest 64-bit value would be signed overflow, which is undefined in C++,
    // so the total has to stop at the maximum.
    evidence.record(2.0, 10, 1.0);
    EXPECT_EQ(evidence.acceptedSampleFrames, std::numeric_limits<std::int64_t>::max());
}

TEST(ActiveSourceEvidenceAccumulatorTest, WakeSegmentIgnoresTheSleep) {
    auto evidence = accumulate({{100.0, 480, 10.0}, {100.05, 480, 10.0}});
    // The wake time is passed in milliseconds, unlike the seconds given to record. The new segment
    // starts with zero totals and no frame times or gap.
    evidence.markWake(3, 200000);
    EXPECT_EQ(evidence.postWakeSegment,
              (PostWakeSegmentSnapshot{3, 200000, std::nullopt, std::nullopt, 0, 0, std::nullopt}));

    // This frame comes almost 200 s after the previous one, but a wake lies between them. The
    // overall maximum therefore stays at 50 ms, from 100.0 to 100.05. The segment's own maximum
    // becomes 0 rather than empty, since it now has a frame but no pair of frames.
    evidence.record(300.0, 480, 10.0);
    EXPECT_EQ(evidence.postWakeSegment,
              (PostWakeSegmentSnapshot{3, 200000, 300000, 300000, 480, 10, 0}));
    EXPECT_EQ(evidence.maxActiveInterFrameGapMs, 50);
    EXPECT_EQ(evidence.firstFrameAtMs(), 100000);
    // The totals for the whole recording run on across the wake: 3 buffers of 480 make 1440, while
    // the segment counts only its own 480.
    EXPECT_EQ(evidence.acceptedSampleFrames, 1440);

    // Both frames now lie after the wake, so their 125 ms gap counts in the segment and in the
    // overall maximum. The segment lasts 10 + 10.5 = 20.5 ms, which rounds to 21.
    evidence.record(300.125, 480, 10.5);
    EXPECT_EQ(evidence.postWakeSegment,
              (PostWakeSegmentSnapshot{3, 200000, 300000, 300125, 960, 21, 125}));
    EXPECT_EQ(evidence.maxActiveInterFrameGapMs, 125);
    // The overall duration is 10 + 10 + 10 + 10.5 = 40.5 ms, rounded to 41 from its own unrounded
    // sum and not from the rounded segment.
    EXPECT_EQ(evidence.acceptedDurationMs(), 41);

    // A later wake replaces the segment.
    evidence.markWake(4, 400000);
    EXPECT_EQ(evidence.postWakeSegment->wakeSequence, 4);
    EXPECT_EQ(evidence.postWakeSegment->acceptedSampleFrames, 0);
    // The unrounded segment sum has to be cleared with the segment, or the old 20.5 ms would be
    // added to the next segment's duration.
    EXPECT_EQ(evidence.postWakeAcceptedDurationMsExact, 0);
}

TEST(AudioSignalEvidenceAccumulatorTest, MeanAndPeak) {
    AudioSignalEvidenceAccumulator signal;
    EXPECT_FALSE(signal.meanRms().has_value());
    EXPECT_FALSE(signal.maxPeak().has_value());
    signal.record(0.5f, 0.9f, 100, 100);
    signal.record(0.1f, 0.3f, 300, 0);
    // The mean is weighted by sample count: (0.5 * 100 + 0.1 * 300) / 400 = 0.2. A plain average
    // of the two buffers would give 0.3.
    EXPECT_FLOAT_EQ(*signal.meanRms(), 0.2f);
    EXPECT_EQ(signal.maxPeak(), 0.9f);
    EXPECT_EQ(signal.sampleCount, 400);
    EXPECT_EQ(signal.audibleSampleCount, 100);

    AudioSignalEvidenceAccumulator silent;
    // Silence is valid input: mean and peak come back as 0 and not as empty, and a peak of
    // negative zero is not refused as negative.
    silent.record(0.0f, -0.0f, 10, 0);
    EXPECT_EQ(silent.meanRms(), 0.0f);
    EXPECT_EQ(silent.maxPeak(), 0.0f);
}

TEST(AudioSignalEvidenceAccumulatorTest, InvalidBuffersChangeNothing) {
    struct Case {
        float mean;
        float peak;
        std::int64_t samples;
        std::int64_t audible;
    };
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // The mean must be a number and not negative, the peak finite and not negative, the sample
    // count above zero, and the audible count between 0 and the sample count. So 11 audible
    // samples out of 10 are refused, and so is -1.
    const std::vector<Case> cases = {
        {-0.1f, 0.5f, 10, 0}, {0.1f, nan, 10, 0},   {nan, 0.5f, 10, 0},
        {0.1f, inf, 10, 0},   {0.1f, -1.f, 10, 0},  {0.1f, 0.5f, 0, 0},
        {0.1f, 0.5f, -4, 0},  {0.1f, 0.5f, 10, 11}, {0.1f, 0.5f, 10, -1}};
    AudioSignalEvidenceAccumulator base;
    base.record(0.25f, 0.75f, 48, 12);
    for (const auto& c : cases) {
        auto signal = base;
        signal.record(c.mean, c.peak, c.samples, c.audible);
        EXPECT_EQ(signal, base) << c.mean << " " << c.peak << " " << c.samples << " " << c.audible;
    }
}

// A track with no audio. Fields not set here keep their defaults; in the JSON the levels then read
// -120 and the optional keys are left out.
AudioTrackHealthSnapshot disabledMic() {
    AudioTrackHealthSnapshot mic;
    mic.state = AudioTrackState::disabled;
    mic.pipeline = AudioSourcePipelineCounters{};
    return mic;
}

// Builds a running system track from whatever evidence it is given. The argument now is in
// seconds, like the buffer times.
AudioTrackHealthSnapshot systemTrack(const ActiveSourceEvidenceAccumulator& evidence,
                                     const AudioSignalEvidenceAccumulator& signal, double now) {
    AudioSourcePipelineCounters pipeline;
    pipeline.setupEntered = 1;
    pipeline.startEntered = 1;
    pipeline.startReturned = 1;
    pipeline.callbacksSeen = 3;
    // Fixed at 3 and not taken from the evidence, so frameCount below is 3 even for empty
    // accumulators. It counts buffers, while acceptedSampleFrames counts the sample frames inside
    // them.
    pipeline.acceptedBuffers = 3;
    pipeline.routeGeneration = 1;
    pipeline.sameIdentity = 1;

    AudioTrackHealthSnapshot track;
    track.state = AudioTrackState::healthy;
    track.firstFrameAtMs = evidence.firstFrameAtMs();
    track.lastFrameAtMs = evidence.lastFrameAtMs();
    track.frameCount = pipeline.acceptedBuffers;
    track.acceptedSampleFrames = evidence.acceptedSampleFrames;
    track.acceptedDurationMs = evidence.acceptedDurationMs();
    track.gapMs = evidence.gapMs(now);
    // Without accepted frames there is no gap to report, so the field stays unset and its key is
    // missing from the JSON. The sample counts below follow the same rule.
    if (evidence.acceptedSampleFrames > 0) {
        track.maxInterFrameGapMs = evidence.maxActiveInterFrameGapMs;
    }
    track.postWakeSegment = evidence.postWakeSegment;
    track.rmsDb = -23.5f;
    track.peakDb = -6.25f;
    track.meanRms = signal.meanRms();
    track.maxPeak = signal.maxPeak();
    if (signal.sampleCount > 0) {
        track.sampleCount = signal.sampleCount;
        track.audibleSampleCount = signal.audibleSampleCount;
    }
    // Left unset, these fields have no key, as the disabled microphone shows. Setting them to zero
    // explicitly is what puts them into the JSON.
    track.retryCount = 0;
    track.configurationChangeCount = 0;
    track.recoveryPhase = "idle";
    track.recoveryGeneration = 1;
    track.routeSequence = 0;
    track.candidateCount = 0;
    track.pipeline = pipeline;
    return track;
}

// All 13 counters are written even when they are zero, and reading fails if one is missing.
const Json kZeroPipeline = Json::parse(R"({
    "setupEntered": 0, "startEntered": 0, "startReturned": 0, "startThrew": 0,
    "startTimedOut": 0, "callbacksSeen": 0, "conversionRejected": 0,
    "writerAppendRejected": 0, "acceptedBuffers": 0, "recoveryAttempts": 0,
    "routeGeneration": 0, "sameIdentity": 0, "differentIdentity": 0})");

TEST(AudioTracksHealthSnapshotTest, RecordingWithoutMicrophone) {
    const auto evidence =
        accumulate({{100.0, 960, 20.0}, {100.125, 960, 20.0}, {100.5, 960, 20.0}});
    AudioSignalEvidenceAccumulator signal;
    signal.record(0.5f, 0.9f, 100, 100);
    signal.record(0.1f, 0.3f, 300, 0);
    const AudioTracksHealthSnapshot tracks{disabledMic(), systemTrack(evidence, signal, 100.625)};

    const auto json = tracks.jsonObject();
    ASSERT_TRUE(json.has_value()) << json.error().description;
    EXPECT_EQ(json->size(), 2u);
    Json expectedMic = Json::parse(R"({"state": "disabled", "frameCount": 0,
        "acceptedSampleFrames": 0, "acceptedDurationMs": 0, "rmsDb": -120, "peakDb": -120})");
    expectedMic["pipeline"] = kZeroPipeline;
    // The whole object is compared, so an extra key, such as an unset field written as null, would
    // fail here too.
    EXPECT_EQ((*json)["mic"], expectedMic);

    const Json& system = (*json)["system"];
    EXPECT_EQ(system["firstFrameAtMs"], 100000);
    EXPECT_EQ(system["lastFrameAtMs"], 100500);
    EXPECT_EQ(system["gapMs"], 125);
    EXPECT_EQ(system["maxInterFrameGapMs"], 375);
    EXPECT_EQ(system["acceptedSampleFrames"], 2880);
    EXPECT_EQ(system["acceptedDurationMs"], 60);
    // JSON numbers are read as double. Narrowing to float compares them at the precision the
    // snapshot field really holds.
    EXPECT_EQ(static_cast<float>(system["meanRms"].get<double>()), *signal.meanRms());
    EXPECT_EQ(static_cast<float>(system["maxPeak"].get<double>()), 0.9f);
    EXPECT_EQ(system["sampleCount"], 400);
    EXPECT_EQ(system["audibleSampleCount"], 100);
    EXPECT_EQ(system["recoveryPhase"], "idle");
    EXPECT_FALSE(system.contains("postWakeSegment"));
    EXPECT_FALSE(system.contains("selectionReason"));
    EXPECT_FALSE(system.contains("errorCode"));
    EXPECT_FALSE(system.contains("captureStoppedMonotonicMs"));
    EXPECT_EQ(system["pipeline"].size(), 13u);
    EXPECT_EQ(system["pipeline"]["acceptedBuffers"], 3);
    // Apart from the four signal levels, no value may be written as a floating-point number, since
    // the reader refuses a fractional count.
    for (const auto& [key, value] : system.items()) {
        if (key == "rmsDb" || key == "peakDb" || key == "meanRms" || key == "maxPeak") continue;
        EXPECT_FALSE(value.is_number_float()) << key;
    }

    const auto readBack = AudioTracksHealthSnapshot::fromJson(*json);
    ASSERT_TRUE(readBack.has_value()) << readBack.error().description;
    EXPECT_EQ(*readBack, tracks);
}

TEST(AudioTracksHealthSnapshotTest, RecordingWithMicrophoneBeforeAnyAudio) {
    AudioTrackHealthSnapshot mic;
    mic.state = AudioTrackState::starting;
    mic.selectionReason = MicSelectionReason::callEndpoint;
    mic.transport = AudioInputTransport::bluetooth;
    mic.retryCount = 2;
    mic.configurationChangeCount = 1;
    mic.errorCode = "mic-start-timeout";
    mic.pipeline = AudioSourcePipelineCounters{};
    const ActiveSourceEvidenceAccumulator none;
    const AudioSignalEvidenceAccumulator silent;
    // Both accumulators are empty, so times, gap and signal fields stay unset although a time of
    // 50 s is passed. The state and recovery fields are then overwritten to describe a track that
    // is still recovering.
    auto system = systemTrack(none, silent, 50.0);
    system.state = AudioTrackState::recovering;
    system.recoveryTrigger = "route-change";
    system.recoveryPhase = "awaiting-first-accepted-frame";
    system.recoveryStartedAtMonotonicMs = 7000;
    system.captureStoppedMonotonicMs = 9000;
    const AudioTracksHealthSnapshot tracks{mic, system};

    const auto json = tracks.jsonObject();
    ASSERT_TRUE(json.has_value());
    const Json& micJson = (*json)["mic"];
    EXPECT_EQ(micJson["state"], "starting");
    // Enum values are written as fixed tokens, here with an underscore, whereas errorCode and
    // recoveryTrigger are free strings that pass through unchanged.
    EXPECT_EQ(micJson["selectionReason"], "call_endpoint");
    EXPECT_EQ(micJson["transport"], "bluetooth");
    EXPECT_EQ(micJson["errorCode"], "mic-start-timeout");
    EXPECT_FALSE(micJson.contains("recoveryPhase"));

    const Json& systemJson = (*json)["system"];
    for (const char* absent : {"firstFrameAtMs", "lastFrameAtMs", "gapMs", "maxInterFrameGapMs",
                               "meanRms", "maxPeak", "sampleCount", "audibleSampleCount"}) {
        EXPECT_FALSE(systemJson.contains(absent)) << absent;
    }
    EXPECT_EQ(systemJson["recoveryTrigger"], "route-change");
    EXPECT_EQ(systemJson["captureStoppedMonotonicMs"], 9000);

    EXPECT_EQ(AudioTracksHealthSnapshot::fromJson(*json), tracks);
}

TEST(AudioTracksHealthSnapshotTest, AfterWakeSegmentAndEveryKeyPresent) {
    auto evidence = accumulate({{100.0, 960, 20.0}});
    // One buffer before the wake and one after it give the track totals and the segment different
    // values, so mixing up the two would be noticed.
    evidence.markWake(3, 200000);
    evidence.record(300.0, 480, 10.0);
    AudioSignalEvidenceAccumulator signal;
    signal.record(0.125f, 0.5f, 480, 240);
    auto system = systemTrack(evidence, signal, 300.01);
    system.selectionReason = MicSelectionReason::systemDefault;
    system.transport = AudioInputTransport::builtIn;
    system.errorCode = "stop-before-recovery-proof";
    system.recoveryTrigger = "frame-gap-watchdog";
    // The five times all differ, so a reader that confused two of these keys would not return an
    // equal record.
    system.recoveryStartedAtMonotonicMs = 1;
    system.routeEventMonotonicMs = 2;
    system.lastRouteEventMonotonicMs = 3;
    system.lastAcceptedFrameMonotonicMs = 4;
    system.captureStoppedMonotonicMs = 5;
    const AudioTracksHealthSnapshot tracks{disabledMic(), system};

    const auto json = tracks.jsonObject();
    ASSERT_TRUE(json.has_value());
    // Every optional field is set here, so 31 is the full number of keys. A field added to the
    // encoding changes this count and the one below.
    EXPECT_EQ((*json)["system"].size(), 31u);
    EXPECT_EQ((*json)["system"]["postWakeSegment"], Json::parse(R"({"wakeSequence": 3,
        "wakeAtMs": 200000, "firstFrameAtMs": 300000, "lastFrameAtMs": 300000,
        "acceptedSampleFrames": 480, "acceptedDurationMs": 10, "maxInterFrameGapMs": 0})"));
    EXPECT_EQ(AudioTracksHealthSnapshot::fromJson(*json), tracks);

    // Field order is kept in the encoding of one track.
    const auto ordered = system.jsonObject();
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    ASSERT_EQ(keys.size(), 31u);
    EXPECT_EQ(keys.front(), "state");
    // Positions count from zero. These two checks place the segment directly before the signal
    // levels.
    EXPECT_EQ(keys[8], "postWakeSegment");
    EXPECT_EQ(keys[9], "rmsDb");
    EXPECT_EQ(keys.back(), "pipeline");
}

TEST(AudioTracksHealthSnapshotTest, NonFiniteLevelFailsTheSnapshot) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        void (*spoil)(AudioTrackHealthSnapshot&, float);
        float value;
    };
    const std::vector<Case> cases = {
        {"rmsDb NaN", [](AudioTrackHealthSnapshot& s, float v) { s.rmsDb = v; }, nan},
        {"peakDb -inf", [](AudioTrackHealthSnapshot& s, float v) { s.peakDb = v; }, -inf},
        {"meanRms inf", [](AudioTrackHealthSnapshot& s, float v) { s.meanRms = v; }, inf},
        {"maxPeak NaN", [](AudioTrackHealthSnapshot& s, float v) { s.maxPeak = v; }, nan},
    };
    for (const auto& c : cases) {
        // Only the system track is spoiled, yet encoding the pair fails as a whole, so no partly
        // filled object is handed out. JSON has no way to write NaN or infinity.
        AudioTracksHealthSnapshot tracks{disabledMic(), disabledMic()};
        c.spoil(tracks.system, c.value);
        const auto json = tracks.jsonObject();
        ASSERT_FALSE(json.has_value()) << c.name;
        EXPECT_EQ(json.error().domain, platform::json::kDomain) << c.name;
        EXPECT_EQ(json.error().code, platform::json::kNonFiniteNumberCode) << c.name;
    }
}

TEST(AudioTracksHealthSnapshotTest, FloatsReadBackAsTheSameValue) {
    AudioTracksHealthSnapshot tracks{disabledMic(), disabledMic()};
    tracks.system.rmsDb = -37.123457f;
    tracks.system.meanRms = 1e-7f;
    // The largest float must survive writing and reading without being taken for a value beyond
    // the float range.
    tracks.system.maxPeak = std::numeric_limits<float>::max();
    const auto json = tracks.jsonObject();
    ASSERT_TRUE(json.has_value());
    const auto text = platform::json::dump(*json);
    ASSERT_TRUE(text.has_value());
    // The shorter text names the same float as -37.123457, because floats of this size lie about
    // 0.000004 apart. The comma in the pattern proves that no further digits follow.
    EXPECT_NE(text->find("\"rmsDb\":-37.12346,"), std::string::npos) << *text;
    EXPECT_EQ(AudioTracksHealthSnapshot::fromJson(Json::parse(*text)), tracks);
}

TEST(AudioTracksHealthSnapshotTest, ReadBackRejectsMalformedRecords) {
    const auto good = AudioTracksHealthSnapshot{disabledMic(), disabledMic()}.jsonObject();
    ASSERT_TRUE(good.has_value());
    struct Case {
        const char* name;
        void (*spoil)(Json&);
    };
    // Each case changes one thing in a valid record. Tokens must match exactly, a present null is
    // not the same as an absent key, 2^63 is one more than a signed 64-bit integer holds, and
    // 1e300 fits a double but not a float.
    const std::vector<Case> cases = {
        {"not an object", [](Json& j) { j = Json::array(); }},
        {"mic missing", [](Json& j) { j.erase("mic"); }},
        {"state missing", [](Json& j) { j["system"].erase("state"); }},
        {"unknown state", [](Json& j) { j["system"]["state"] = "Healthy"; }},
        {"frameCount as float", [](Json& j) { j["mic"]["frameCount"] = 1.5; }},
        {"frameCount as string", [](Json& j) { j["mic"]["frameCount"] = "1"; }},
        {"frameCount beyond 64 bits",
         [](Json& j) { j["mic"]["frameCount"] = std::uint64_t{1} << 63; }},
        {"rmsDb as text", [](Json& j) { j["mic"]["rmsDb"] = "-120"; }},
        {"meanRms beyond float range", [](Json& j) { j["mic"]["meanRms"] = 1e300; }},
        {"gapMs as null", [](Json& j) { j["mic"]["gapMs"] = nullptr; }},
        {"transport with hyphen", [](Json& j) { j["mic"]["transport"] = "built-in"; }},
        {"pipeline counter missing", [](Json& j) { j["mic"]["pipeline"].erase("sameIdentity"); }},
        {"segment without sequence",
         [](Json& j) {
             j["mic"]["postWakeSegment"] =
                 Json{{"wakeAtMs", 1}, {"acceptedSampleFrames", 0}, {"acceptedDurationMs", 0}};
         }},
    };
    for (const auto& c : cases) {
        Json spoiled = *good;
        c.spoil(spoiled);
        const auto read = AudioTracksHealthSnapshot::fromJson(spoiled);
        ASSERT_FALSE(read.has_value()) << c.name;
        // Read failures carry the audio health domain, while the encoding failures above carry the
        // JSON one, so a caller can tell them apart.
        EXPECT_EQ(read.error().domain, kAudioTrackHealthErrorDomain) << c.name;
    }
}

}  // namespace
}  // namespace zelvar::audio
