// Per-source clock-sync evidence: observation sequences as tables, each row a run of
// observations and the evidence it must leave; plus the tokens and the JSON form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelvarAudioSupport/SourceSyncEvidence.h"

namespace zelvar::audio {
namespace {

using Phase = SourceSyncPhase;
using Reason = SourceSyncHoldoverReason;

// The arguments of one observation: the source's host time and the writer's time, both in ticks
// with their own timescale, and the moment of observation in milliseconds.
struct Observation {
    AudioClockTicks host;
    AudioClockTicks writer;
    std::int64_t atMs;
};

// At 48000 ticks per second, 48 ticks make a millisecond, so 480 is 10 ms. The default observation
// time is the same for a whole sequence, which shows that the verdicts come from the two clocks
// and not from an advancing atMs.
Observation at48k(std::int64_t hostTicks, std::int64_t writerTicks, std::int64_t atMs = 100) {
    return {{hostTicks, 48000}, {writerTicks, 48000}, atMs};
}

struct SequenceCase {
    const char* name;
    std::vector<Observation> observations;
    Phase phase;
    // A baseline counts as 1, a break resets the count to 0, and the first consistent observation
    // after a break makes it 1 again.
    std::int64_t stableCount;
    // Counts changes of phase, so replacing one holdover reason with another adds nothing. Leaving
    // holdover counts when an observation is consistent with a previous one, but not when it
    // merely sets the first baseline.
    std::int64_t transitions;
    // Empty outside holdover: returning to probing clears the reason of the last break.
    std::optional<Reason> reason;
};

// Feeds the observations in order into fresh evidence. The order matters, since an observation is
// judged against the times stored before it.
SourceSyncEvidence run(const std::vector<Observation>& observations) {
    SourceSyncEvidence evidence;
    for (const auto& o : observations) evidence.observeAcceptedRealFrame(o.host, o.writer, o.atMs);
    return evidence;
}

TEST(SourceSyncEvidenceTest, ObservationSequences) {
    // The rows pin both sides of each limit. For a host step of 10 ms, a writer step of 720 ticks
    // is 15 ms and passes, while 768 ticks is 16 ms and breaks the mapping. A host step of 240000
    // ticks is exactly 5 s and passes, while 240048 is 5.001 s and counts as a source gap, even
    // though the writer moved by the same amount. Locking takes three stable observations,
    // baseline included.
    const std::vector<SequenceCase> cases = {
        {"first observation is the baseline", {at48k(0, 0)}, Phase::syncProbe, 1, 0, {}},
        {"three consistent observations lock",
         {at48k(0, 0), at48k(480, 480), at48k(960, 960)},
         Phase::locked,
         3,
         1,
         {}},
        {"two consistent observations still probe",
         {at48k(0, 0), at48k(480, 480)},
         Phase::syncProbe,
         2,
         0,
         {}},
        {"writer 16 ms against host 10 ms breaks the mapping",
         {at48k(0, 0), at48k(480, 768)},
         Phase::holdover,
         0,
         1,
         Reason::writerMappingDiscontinuity},
        {"writer 15 ms against host 10 ms is still consistent",
         {at48k(0, 0), at48k(480, 720)},
         Phase::syncProbe,
         2,
         0,
         {}},
        {"writer going backwards breaks the mapping",
         {at48k(480, 480), at48k(960, 0)},
         Phase::holdover,
         0,
         1,
         Reason::writerMappingDiscontinuity},
        {"host advance of exactly 5 s is consistent",
         {at48k(0, 0), at48k(240000, 240000)},
         Phase::syncProbe,
         2,
         0,
         {}},
        {"host advance of 5.001 s is a source gap",
         {at48k(0, 0), at48k(240048, 240048)},
         Phase::holdover,
         0,
         1,
         Reason::sourceGap},
        {"host going backwards",
         {at48k(960, 960), at48k(480, 480)},
         Phase::holdover,
         0,
         1,
         Reason::reversedHostTime},
        {"negative observation time",
         {at48k(0, 0, -1)},
         Phase::holdover,
         0,
         1,
         Reason::invalidTimestamp},
        {"zero timescale of the host time",
         {{{0, 0}, {0, 48000}, 5}},
         Phase::holdover,
         0,
         1,
         Reason::invalidTimestamp},
        {"zero timescale of the writer time",
         {at48k(0, 0), {{480, 48000}, {480, 0}, 5}},
         Phase::holdover,
         0,
         1,
         Reason::invalidTimestamp},
        {"negative tick value",
         {{{-1, 48000}, {0, 48000}, 5}},
         Phase::holdover,
         0,
         1,
         Reason::invalidTimestamp},
        {"invalid first observation then a baseline: back to probing, not counted",
         {at48k(0, 0, -1), at48k(0, 0)},
         Phase::syncProbe,
         1,
         1,
         {}},
        {"a later break replaces the reason without counting",
         {at48k(960, 960), at48k(480, 480), at48k(960, 1440)},
         Phase::holdover,
         0,
         1,
         Reason::writerMappingDiscontinuity},
        {"locked, broken, then three consistent observations lock again",
         {at48k(0, 0), at48k(480, 480), at48k(960, 960), at48k(480, 480), at48k(960, 960),
          at48k(1440, 1440), at48k(1920, 1920)},
         Phase::locked,
         3,
         4,
         {}},
        {"holdover passes through probing on its first consistent observation",
         {at48k(0, 0), at48k(480, 480), at48k(960, 960), at48k(480, 480), at48k(960, 960)},
         Phase::syncProbe,
         1,
         3,
         {}},
        {"staying locked counts no transition",
         {at48k(0, 0), at48k(480, 480), at48k(960, 960), at48k(1440, 1440), at48k(1920, 1920)},
         Phase::locked,
         5,
         1,
         {}},
    };
    // The relocking row shows how transitions add up: probing to locked is 1, the reversed host
    // time to holdover is 2, the next consistent observation back to probing is 3, and the third
    // stable one to locked is 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto evidence = run(c.observations);
        EXPECT_EQ(evidence.phase(), c.phase);
        EXPECT_EQ(evidence.consecutiveStableObservations(), c.stableCount);
        EXPECT_EQ(evidence.transitions(), c.transitions);
        EXPECT_EQ(evidence.holdoverReason(), c.reason);
        // Rejected observations count too, so the total must equal the length of the sequence
        // whatever the verdicts were.
        EXPECT_EQ(evidence.observations(), static_cast<std::int64_t>(c.observations.size()));
    }
}

TEST(SourceSyncEvidenceTest, BreaksOfTheComparisonStoreTheNewTimes) {
    // The reversed time becomes the previous time, so the next one is compared with it.
    auto evidence = run({at48k(960, 960, 10), at48k(480, 480, 20)});
    EXPECT_EQ(evidence.lastOriginalHostPTS(), (AudioClockTicks{480, 48000}));
    EXPECT_EQ(evidence.lastWriterPTS(), (AudioClockTicks{480, 48000}));
    EXPECT_EQ(evidence.lastObservedAtMs(), 20);
    // From the stored 480 this is a step of 10 ms on both clocks, hence consistent.
    evidence.observeAcceptedRealFrame({960, 48000}, {960, 48000}, 30);
    EXPECT_EQ(evidence.phase(), Phase::syncProbe);
    EXPECT_EQ(evidence.consecutiveStableObservations(), 1);
    // One transition into holdover for the reversed time and one back to probing.
    EXPECT_EQ(evidence.transitions(), 2);
}

TEST(SourceSyncEvidenceTest, InvalidObservationKeepsThePreviousTimes) {
    // The second observation has good clock times but a negative observation time, which is enough
    // to keep its 960 from becoming the previous pair.
    auto evidence = run({at48k(480, 480, 10), at48k(960, 960, -1)});
    EXPECT_EQ(evidence.lastOriginalHostPTS(), (AudioClockTicks{480, 48000}));
    EXPECT_EQ(evidence.lastWriterPTS(), (AudioClockTicks{480, 48000}));
    // The rejected -1 is recorded as 0; neither the negative number nor the earlier 10 remains.
    EXPECT_EQ(evidence.lastObservedAtMs(), 0);
    EXPECT_EQ(evidence.observations(), 2);

    // Now the writer's timescale is zero while the observation time is fine. The time 40 is
    // stored, but the writer time stays at 480, so the two are updated independently of each
    // other.
    evidence.observeAcceptedRealFrame({960, 48000}, {960, 0}, 40);
    EXPECT_EQ(evidence.lastObservedAtMs(), 40);
    EXPECT_EQ(evidence.lastWriterPTS(), (AudioClockTicks{480, 48000}));
    // Still compared with the last valid pair: 20 ms on both clocks is consistent.
    evidence.observeAcceptedRealFrame({1440, 48000}, {1440, 48000}, 50);
    EXPECT_EQ(evidence.phase(), Phase::syncProbe);
    // The count restarts at 1 after the two rejected observations, even though the comparison
    // reaches back to the pair from before them.
    EXPECT_EQ(evidence.consecutiveStableObservations(), 1);
}

TEST(SourceSyncEvidenceTest, SnapshotCopiesEveryField) {
    // A mapping break is used because it fills the optional fields, the holdover reason included.
    // The writer's 768 differs from the host's 480, so swapped fields would be noticed.
    const auto evidence = run({at48k(0, 0, 7), at48k(480, 768, 9)});
    const auto snapshot = evidence.snapshot();
    EXPECT_EQ(snapshot, (SourceSyncEvidenceSnapshot{
                            .phase = Phase::holdover,
                            .observations = 2,
                            .consecutiveStableObservations = 0,
                            .transitions = 1,
                            .holdoverReason = Reason::writerMappingDiscontinuity,
                            .lastOriginalHostPTS = AudioClockTicks{480, 48000},
                            .lastWriterPTS = AudioClockTicks{768, 48000},
                            .lastObservedAtMs = 9,
                        }));
    // Evidence without observations must equal a default snapshot, which ties the defaults of the
    // two types together.
    EXPECT_EQ(SourceSyncEvidence().snapshot(), SourceSyncEvidenceSnapshot{});
}

TEST(AudioClockTicksTest, EqualityIsFieldwiseAndSecondsNeedAValidTime) {
    // Both are half a second, yet they are unequal: fractions are not reduced before comparing.
    // Compare seconds() where the duration is what counts.
    const AudioClockTicks half{1, 2};
    const AudioClockTicks quarters{2, 4};
    EXPECT_NE(half, quarters);
    EXPECT_EQ(half.seconds(), 0.5);
    EXPECT_EQ(quarters.seconds(), 0.5);

    struct Case {
        AudioClockTicks ticks;
        bool valid;
    };
    // A valid time has a value of at least zero and a timescale above zero. Zero ticks are fine,
    // and so is the largest 64-bit value, so there is no upper limit on the value.
    for (const auto& c : std::vector<Case>{{{0, 1}, true},
                                           {{0, 0}, false},
                                           {{5, -48000}, false},
                                           {{-1, 48000}, false},
                                           {{INT64_MAX, 1}, true}}) {
        SCOPED_TRACE(std::to_string(c.ticks.value) + "/" + std::to_string(c.ticks.timescale));
        EXPECT_EQ(c.ticks.isValid(), c.valid);
        // seconds() is empty for an invalid time, which keeps a zero timescale from ever becoming
        // a divisor.
        EXPECT_EQ(c.ticks.seconds().has_value(), c.valid);
    }
}

TEST(SourceSyncEvidenceTest, TokensAreExactlyTheListedOnes) {
    // The spellings are written out because the round trips further down would still pass if a
    // token were changed consistently in both directions.
    EXPECT_EQ(rawValue(RecorderSourceKind::microphone), "microphone");
    EXPECT_EQ(rawValue(RecorderSourceKind::system), "system");
    EXPECT_EQ(rawValue(Phase::syncProbe), "sync-probe");
    EXPECT_EQ(rawValue(Phase::locked), "locked");
    EXPECT_EQ(rawValue(Phase::holdover), "holdover");
    EXPECT_EQ(rawValue(Reason::invalidTimestamp), "invalid-timestamp");
    EXPECT_EQ(rawValue(Reason::reversedHostTime), "reversed-host-time");
    EXPECT_EQ(rawValue(Reason::writerMappingDiscontinuity), "writer-mapping-discontinuity");
    EXPECT_EQ(rawValue(Reason::sourceGap), "source-gap");
    for (const auto kind : allCases<RecorderSourceKind>()) {
        EXPECT_EQ(fromRaw<RecorderSourceKind>(rawValue(kind)), kind);
    }
    for (const auto reason : allCases<Reason>()) EXPECT_EQ(fromRaw<Reason>(rawValue(reason)), reason);
    // The texts include a trailing space, a capital letter and the enumerator name syncProbe,
    // whose token is "sync-probe". Reading neither trims nor folds case.
    for (const char* other : {"Microphone", "mic", "", "system ", "syncProbe"}) {
        EXPECT_FALSE(fromRaw<RecorderSourceKind>(other).has_value()) << other;
        EXPECT_FALSE(fromRaw<Phase>(other).has_value()) << other;
    }
}

TEST(SourceSyncEvidenceSnapshotTest, JsonUsesFieldNamesAndOmitsAbsentValues) {
    // Absent values are left out instead of being written as null. The comparison is made on the
    // dumped text, so the order of the keys is fixed as well.
    const auto fresh = SourceSyncEvidence().snapshot().jsonObject();
    EXPECT_EQ(fresh.dump(),
              R"({"phase":"sync-probe","observations":0,"consecutiveStableObservations":0,)"
              R"("transitions":0})");

    const auto broken = run({at48k(0, 0, 7), at48k(480, 768, 9)}).snapshot();
    EXPECT_EQ(broken.jsonObject().dump(),
              R"({"phase":"holdover","observations":2,"consecutiveStableObservations":0,)"
              R"("transitions":1,"holdoverReason":"writer-mapping-discontinuity",)"
              R"("lastOriginalHostPTS":{"value":480,"timescale":48000},)"
              R"("lastWriterPTS":{"value":768,"timescale":48000},"lastObservedAtMs":9})");
    // Goes through text and back, so the check covers the parser and the reading of the optional
    // fields, not just the object in memory.
    const auto back =
        SourceSyncEvidenceSnapshot::fromJson(platform::json::Value::parse(broken.jsonObject().dump()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, broken);
}

TEST(SourceSyncEvidenceSnapshotTest, ReadingBackRefusesMalformedObjects) {
    using Json = platform::json::Value;
    // Each text is well-formed JSON with one thing wrong, so the refusal comes from fromJson and
    // not from the parser. The first lacks consecutiveStableObservations. A counter written as 1.0
    // is refused although its value is whole. The timescale 4294967296 is 2 to the power of 32,
    // which would become 0 if it were cut to 32 bits.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"missing required key", R"({"phase":"locked","observations":1,"transitions":1})"},
        {"unknown phase",
         R"({"phase":"Locked","observations":1,"consecutiveStableObservations":1,"transitions":1})"},
        {"float counter",
         R"({"phase":"locked","observations":1.0,"consecutiveStableObservations":1,"transitions":1})"},
        {"timescale beyond 32 bits",
         R"({"phase":"locked","observations":1,"consecutiveStableObservations":1,"transitions":1,)"
         R"("lastWriterPTS":{"value":1,"timescale":4294967296}})"},
        {"ticks without timescale",
         R"({"phase":"locked","observations":1,"consecutiveStableObservations":1,"transitions":1,)"
         R"("lastWriterPTS":{"value":1}})"},
        {"not an object", R"([1,2])"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const auto parsed = SourceSyncEvidenceSnapshot::fromJson(Json::parse(text));
        // Must stop the test on success, because error() may be read only when no value is
        // present.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().domain, kSourceSyncEvidenceErrorDomain);
    }
}

}  // namespace
}  // namespace zelvar::audio
