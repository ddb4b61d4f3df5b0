/*
 * Checks the decisions a mixdown makes around its audio work, without touching a file: which
 * tracks to mix, whether to trim the timeline, where a track lands, whether a finished candidate
 * has the right length, and which part of an epoch can be echo-cancelled. They follow the order of
 * a mixdown, the timeline decision being an input of the source range calculation. Tables cover
 * the limits on both sides, and bad input is expected to give a rejection, an empty range or no
 * value. Fake media stands in for real tracks where format descriptions are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ZelvarAudioSupport/AudioMixdownPolicies.h"
#include "ZelvarAudioSupport/EchoCancellationEpoch.h"
#include "zelvar/platform/media/fake_media.h"

using namespace zelvar::audio;
using namespace zelvar::platform::media;
using Selection = AudioMixdownSourceSelection;
using Decision = AudioMixdownTimelineDecision;
using E = AudioMixdownSourceEvidence;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The timescale matters in the range tests, which check that a result keeps the scale of its
// source and not just its length.
MediaTime sec(double s, std::int32_t scale = 48000) { return MediaTime::fromSeconds(s, scale); }
}  // namespace

TEST(AudioMixdownPolicies, SourceSelection) {
    // Evidence is written as accepted frames, accepted milliseconds and synthetic fill in
    // milliseconds. A source with no accepted audio may still own a track, as long as its fill
    // explains the length of that track.
    const AudioMixdownSourcePlan systemOnly{E{48000, 1000, 0}, std::nullopt};
    const AudioMixdownSourcePlan silentMic{E{48000, 1000, 0}, E{0, 0, 600000}};
    const AudioMixdownSourcePlan silentMicNoFill{E{48000, 1000, 0}, E{0, 0, 0}};
    const AudioMixdownSourcePlan both{E{48000, 1000, 0}, E{16000, 1000, 0}};
    const AudioMixdownSourcePlan silentSystem{E{0, 0, 2000}, E{16000, 1000, 0}};
    // A silent source's track may exceed its fill by 0.5 s: 600000 ms of fill covers 600.5 s, and
    // 2000 ms covers 1.9 s but not 2.6 s. Negative fill counts as zero, so 0.4 s still passes. A
    // source with accepted audio must have a track of non-zero length, whereas a silent one may
    // lack its track. Without a plan the non-empty tracks are taken. Negative, NaN or infinite
    // durations reject the recording with or without a plan.
    const struct {
        const char* name;
        std::vector<double> durations;
        std::optional<AudioMixdownSourcePlan> plan;
        Selection expected;
    } cases[] = {
        {"no plan, empty mic", {600.0, 0.0}, std::nullopt, Selection::selected({0})},
        {"no plan, both", {600.0, 599.0}, std::nullopt, Selection::selected({0, 1})},
        {"no plan, nothing",
         {0.0, 0.0},
         std::nullopt,
         Selection::rejected("no-usable-audio-source")},
        {"no plan, no tracks", {}, std::nullopt, Selection::rejected("no-usable-audio-source")},
        {"negative", {-1.0, 600.0}, std::nullopt, Selection::rejected("source-duration-outlier")},
        {"not a number", {600.0, kNaN}, both, Selection::rejected("source-duration-outlier")},
        {"infinite", {INFINITY}, std::nullopt, Selection::rejected("source-duration-outlier")},
        {"mic only fill within 0.5 s", {601.0, 600.2}, silentMic, Selection::selected({0})},
        {"mic without fill evidence",
         {601.0, 600.2},
         silentMicNoFill,
         Selection::rejected("source-evidence-mismatch")},
        {"mic fill exactly 0.5 s over", {601.0, 600.5}, silentMic, Selection::selected({0})},
        {"no mic in plan, two tracks",
         {600.0, 600.0},
         systemOnly,
         Selection::rejected("source-evidence-mismatch")},
        {"two sources, one track", {600.0}, both, Selection::rejected("source-evidence-mismatch")},
        {"one source with audio, one track", {600.0}, silentMic, Selection::selected({0})},
        {"selected track of zero length",
         {0.0, 600.0},
         both,
         Selection::rejected("source-evidence-mismatch")},
        {"system silent, mic heard", {1.9, 600.0}, silentSystem, Selection::selected({1})},
        {"system silent beyond its fill",
         {2.6, 600.0},
         silentSystem,
         Selection::rejected("source-evidence-mismatch")},
        {"incoherent plan",
         {600.0},
         AudioMixdownSourcePlan{E{48000, 0, 0}, std::nullopt},
         Selection::rejected("source-evidence-mismatch")},
        {"plan with no audio at all",
         {0.0, 0.0},
         AudioMixdownSourcePlan{E{0, 0, 0}, E{0, 0, 0}},
         Selection::rejected("no-usable-audio-source")},
        {"negative fill counts as none",
         {0.4, 600.0},
         AudioMixdownSourcePlan{E{0, 0, -9000}, E{16000, 1000, 0}},
         Selection::selected({1})},
    };
    for (const auto& c : cases) {
        const Selection got = AudioMixdown::sourceSelection(c.durations, c.plan);
        EXPECT_EQ(got, c.expected)
            << c.name << ": got " << (got.code.empty() ? "selected" : got.code);
    }
}

TEST(AudioMixdownPolicies, TimelineDecision) {
    // The longest end is measured against the expected stop of 600 s: a tail of 2 s is kept, 3.5 s
    // is trimmed, 5.0 s is the last one trimmed and 5.01 s is rejected. Tracks that end early are
    // kept. With no expected stop nothing can be trimmed, so finite positive ends are kept however
    // far apart they are. An empty list, or an expected stop of zero or NaN, is rejected.
    const struct {
        std::vector<double> ends;
        std::optional<double> expected;
        Decision decision;
    } cases[] = {
        {{602.0, 601.0}, 600.0, Decision::keep()},
        {{603.5}, 600.0, Decision::trimToStop(600.0, 3.5)},
        {{605.0}, 600.0, Decision::trimToStop(600.0, 5.0)},
        {{605.01}, 600.0, Decision::rejected("source-duration-outlier")},
        {{0.0}, 600.0, Decision::rejected("source-duration-outlier")},
        {{}, std::nullopt, Decision::rejected("source-duration-outlier")},
        {{600.0, kNaN}, std::nullopt, Decision::rejected("source-duration-outlier")},
        {{600.0, 12.0}, std::nullopt, Decision::keep()},
        {{600.0}, 0.0, Decision::rejected("source-duration-outlier")},
        {{600.0}, kNaN, Decision::rejected("source-duration-outlier")},
        {{300.0}, 600.0, Decision::keep()},  // short tracks are kept
    };
    for (const auto& c : cases) {
        const Decision d = AudioMixdown::timelineDecision(c.ends, c.expected);
        EXPECT_EQ(d.kind, c.decision.kind) << c.ends.size() << " " << c.expected.value_or(-1);
        EXPECT_EQ(d.code, c.decision.code);
        if (d.kind == Decision::Kind::trimToStop) {
            EXPECT_DOUBLE_EQ(d.expectedSeconds, c.decision.expectedSeconds);
            EXPECT_NEAR(d.excessSeconds, c.decision.excessSeconds, 1e-9);
        }
    }
    EXPECT_STREQ(Decision::keep().token(), "keep");
    EXPECT_STREQ(Decision::trimToStop(1, 3).token(), "trim-to-stop");
}

TEST(AudioMixdownPolicies, StartsAndTimelineRanges) {
    // The destination is the track's start less the earliest start: 2.5 - 0.5 = 2.0 s. A negative
    // difference, an invalid time or an infinite one gives zero, so a piece is not placed before
    // the start of the mix.
    EXPECT_EQ(AudioMixdown::normalizedDestinationStart(sec(2.5), sec(0.5)), sec(2.0));
    EXPECT_EQ(AudioMixdown::normalizedDestinationStart(sec(0.5), sec(2.5)), MediaTime::zero());
    EXPECT_EQ(AudioMixdown::normalizedDestinationStart(MediaTime::invalid(), sec(1)),
              MediaTime::zero());
    EXPECT_EQ(AudioMixdown::normalizedDestinationStart(MediaTime::positiveInfinity(), sec(1)),
              MediaTime::zero());

    // Negative infinity would win a plain minimum, so it has to be skipped like the invalid time.
    // 3/2 and 24000/16000 are both 1.5 s; the timescale of 2 checked below shows which of the
    // equal starts was returned.
    const std::vector<MediaTimeRange> ranges = {
        {MediaTime::invalid(), sec(1)},
        {MediaTime::make(3, 2), sec(1)},
        {MediaTime::negativeInfinity(), sec(1)},
        {MediaTime::make(24000, 16000), sec(1)},  // equal to the one before: the first wins
        {MediaTime::make(2, 1), sec(1)},
    };
    const auto earliest = AudioMixdown::earliestValidStart(ranges);
    ASSERT_TRUE(earliest.has_value());
    EXPECT_EQ(earliest->timescale, 2);
    EXPECT_FALSE(AudioMixdown::earliestValidStart({{MediaTime::invalid(), sec(1)}}).has_value());

    const Decision trim = Decision::trimToStop(600, 3);
    const MediaTimeRange late{sec(590), sec(20)};
    // The stop lies at 600 s and the track lands at 590 s, so 10 of its 20 s remain. The cut
    // shortens the end and leaves the source start alone.
    const auto cut = AudioMixdown::sourceRangeForTimeline(late, sec(590), trim);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->start, sec(590));
    EXPECT_EQ(cut->duration, sec(10));
    EXPECT_EQ(cut->duration.timescale, 48000);
    // A track landing exactly at the stop has no time left, and an empty source range has nothing
    // to give. Both return no value instead of an empty range.
    EXPECT_FALSE(AudioMixdown::sourceRangeForTimeline({sec(600), sec(20)}, sec(600), trim));
    EXPECT_FALSE(AudioMixdown::sourceRangeForTimeline({sec(0), sec(0)}, sec(0), trim));
    const auto shortTrack =
        AudioMixdown::sourceRangeForTimeline({sec(0), sec(5, 16000)}, sec(0), trim);
    ASSERT_TRUE(shortTrack.has_value());
    EXPECT_EQ(shortTrack->duration, sec(5));
    EXPECT_EQ(shortTrack->duration.timescale, 16000);
    EXPECT_EQ(AudioMixdown::sourceRangeForTimeline(late, sec(590), Decision::keep()), late);

    // The mix lasts until the latest end, not for the longest duration: 1.5 + 599 = 600.5 s
    // outlasts the track that runs from 0 to 600 s. Ranges that are all empty, or no ranges, give
    // no duration.
    EXPECT_EQ(AudioMixdown::expectedMixedDuration({{sec(0), sec(600)}, {sec(1.5), sec(599)}}),
              600.5);
    EXPECT_FALSE(AudioMixdown::expectedMixedDuration({{sec(0), sec(0)}}).has_value());
    EXPECT_FALSE(AudioMixdown::expectedMixedDuration({}).has_value());
}

TEST(AudioMixdownPolicies, CandidateDurationAndBuckets) {
    // The allowance grows with the expected length and is inclusive at its limit: 500 ms at 100 s,
    // about 1200 ms at 600 s and 2000 ms at an hour. It also holds downwards, as 99500 ms shows. A
    // candidate of zero or negative length does not match, nor does anything match an expected
    // length that is absent, zero or NaN.
    const struct {
        std::int64_t ms;
        std::optional<double> expected;
        bool matches;
    } cases[] = {
        {100500, 100.0, true},    {100501, 100.0, false}, {99500, 100.0, true},
        {601199, 600.0, true},    {601201, 600.0, false}, {3602000, 3600.0, true},
        {3602001, 3600.0, false}, {0, 100.0, false},      {100000, std::nullopt, false},
        {100000, 0.0, false},     {100000, kNaN, false},  {-5, 100.0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioMixdown::candidateDurationMatches(c.ms, c.expected), c.matches)
            << c.ms << " vs " << c.expected.value_or(-1);
    }
    using namespace std::chrono;
    // The upper bound of a bucket is exclusive: 10 ms is already lt50 and 250 ms is lt1000. The
    // duration is not rounded first, so 4999.9 ms stays in lt5000.
    const struct {
        nanoseconds d;
        const char* bucket;
    } buckets[] = {{microseconds(9999), "lt10"},      {milliseconds(10), "lt50"},
                   {milliseconds(249), "lt250"},      {milliseconds(250), "lt1000"},
                   {microseconds(4999900), "lt5000"}, {milliseconds(5000), "gte5000"}};
    for (const auto& b : buckets) EXPECT_EQ(AudioMixdown::durationBucket(b.d), b.bucket);
}

TEST(AudioMixdownPolicies, EchoCancellationEligibleRange) {
    using Epoch = EchoCancellationEpoch;
    const MediaTimeRange everything{MediaTime::zero(), sec(3600)};
    // The epoch's start is pushed back by the delay and by the filter length less one, counted in
    // samples at 16 kHz: 160000 + 160 + 256 = 160416, or 10.026 s. Before that point the filter
    // would reach back to samples from before the epoch. The end stays at 20 s.
    const auto r = AudioMixdown::echoCancellationEligibleDestinationRange(
        Epoch{10000, 20000}, everything, everything, 160, 257);
    EXPECT_EQ(r.start, MediaTime::make(160416, 16000));  // 10.026 s
    EXPECT_EQ(r.end(), sec(20));

    const MediaTimeRange cancellation{sec(12), sec(5)};
    // The cancellation track covers 12 s to 17 s, inside the eligible 10.026 s to 20 s, so it
    // limits both ends.
    const auto clipped = AudioMixdown::echoCancellationEligibleDestinationRange(
        Epoch{10000, 20000}, cancellation, everything, 160, 257);
    EXPECT_EQ(clipped, (MediaTimeRange{sec(12), sec(5)}));

    // These give an empty range: a filter of no length; an epoch of 10 ms, or 160 samples, against
    // a warm-up of 320 + 256 = 576; a negative start; an epoch of no length; and one that ends
    // before it starts.
    const struct {
        Epoch epoch;
        std::int64_t delay, filter;
    } empties[] = {{{10000, 20000}, 160, 0},
                   {{0, 10}, 320, 257},
                   {{-5, 100}, 0, 1},
                   {{500, 500}, 0, 1},
                   {{600, 500}, 0, 1}};
    for (const auto& e : empties) {
        const auto range = AudioMixdown::echoCancellationEligibleDestinationRange(
            e.epoch, everything, everything, e.delay, e.filter);
        EXPECT_TRUE(range.isEmpty()) << e.epoch.startMs << " " << e.filter;
    }
}

TEST(AudioMixdownPolicies, AudioFormatOfATrack) {
    FakeTrackSpec aac;
    // The first description has no stream description and the second does, so the lookup must go
    // on past the first instead of giving up there.
    aac.formatDescriptions =
        std::vector<FormatDescription>{FormatDescription{}, fakeAACFormat(16000, 1)};
    FakeTrackSpec none;
    none.formatDescriptions = std::vector<FormatDescription>{FormatDescription{}};
    FakeTrackSpec failing;
    failing.formatDescriptions = std::unexpected(zelvar::platform::PlatformError("x", 1));
    FakeAssetSpec spec;
    spec.tracks = std::vector<FakeTrackSpec>{aac, none, failing};
    auto tracks = *makeFakeAsset(spec)->loadAudioTracks();
    // A track without a usable description, and one whose descriptions fail to load, both give an
    // empty format. The failure is not passed on, so an unknown format need not stop a mixdown.
    EXPECT_EQ(AudioMixdown::audioFormat(tracks[0]), (AudioTrackFormat{16000.0, 1u}));
    EXPECT_EQ(AudioMixdown::audioFormat(tracks[1]), AudioTrackFormat{});
    EXPECT_EQ(AudioMixdown::audioFormat(tracks[2]), AudioTrackFormat{});
}
