#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ZelvarAudioSupport/AudioCaptureTiming.h"

using namespace zelvar::audio;

namespace {
using Decision = SystemAudioCadencePipelineDecision;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Feeds `count` callbacks of `frames` frames spaced `interval` seconds apart, starting at `t0`,
// and returns every decision.
std::vector<Decision> feed(SystemAudioCadencePipeline& pipeline, int count, std::int64_t frames,
                           double interval, double t0 = 100.0) {
    std::vector<Decision> out;
    for (int i = 0; i < count; ++i)
        out.push_back(pipeline.observe(frames, t0 + i * interval, true));
    return out;
}
}  // namespace

TEST(AudioCaptureTiming, NormalizedSystemSampleRate) {
    struct Case {
        double tap;
        const char* transport;
        std::optional<double> mic, nominal;
        SystemSampleRateNormalization expected;
    } cases[] = {
        {48000, "blue", 16000, std::nullopt, {16000, "bluetooth-hfp"}},
        {48000, "bltn", 16000, std::nullopt, {48000, "tap-format"}},
        {48000, "unknown", 16000, 16000, {48000, "tap-format"}},
        {48000, "blue", 44100, 16000, {16000, "bluetooth-hfp"}},
        {24000, "blue", 16000, std::nullopt, {16000, "bluetooth-hfp"}},
        {23999, "blue", 16000, std::nullopt, {23999, "tap-format"}},
        {48000, "blue", 8000, std::nullopt, {8000, "bluetooth-hfp"}},
        {48000, "blue", 7999, std::nullopt, {48000, "tap-format"}},
        {48000, "blue", 24000, std::nullopt, {24000, "bluetooth-hfp"}},
        {48000, "blue", std::nullopt, std::nullopt, {48000, "tap-format"}},
        {48000, "blue", kNaN, 16000, {16000, "bluetooth-hfp"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            AudioCaptureTiming::normalizedSystemSampleRate(c.tap, c.transport, c.mic, c.nominal),
            c.expected)
            << c.tap << " " << c.transport;
    }
}

// The first closed window proves the rate; the proof then holds for every callback, also those
// inside the next windows, until the cadence contradicts it.
TEST(SystemAudioCadencePipeline, AProvenRateStaysProvenUntilTheCadenceContradictsIt) {
    SystemAudioCadencePipeline pipeline(48000, 48000, 48000);
    auto decisions = feed(pipeline, 8, 480, 0.01);
    for (int i : {0, 1, 2}) EXPECT_EQ(decisions[i], Decision::keep(false)) << i;
    for (int i : {3, 4, 5, 6, 7}) EXPECT_EQ(decisions[i], Decision::keep(true)) << i;
    // A pause restarts the measurement without a verdict: still proven.
    EXPECT_EQ(pipeline.observe(480, 101.0, true), Decision::keep(true));

    // A window at a rate that fits nothing withdraws the proof (it held until then); after a
    // pause, a matching window restores it.
    auto mismatched = feed(pipeline, 4, 160, 0.01, 101.5);
    for (int i : {0, 1, 2}) EXPECT_EQ(mismatched[i], Decision::keep(true)) << i;
    EXPECT_EQ(mismatched[3].kind, Decision::Kind::rejectMismatch);
    auto again = feed(pipeline, 4, 480, 0.01, 102.1);
    for (int i : {0, 1, 2}) EXPECT_EQ(again[i], Decision::keep(false)) << i;
    EXPECT_EQ(again[3], Decision::keep(true));

    // A callback without a valid host time withdraws it too.
    EXPECT_EQ(pipeline.observe(480, 102.14, false), Decision::keep(false));
    EXPECT_EQ(pipeline.observe(480, 102.15, true), Decision::keep(false));
}

TEST(SystemAudioCadencePipeline, SwitchesToTheNormalizedRateThenProvesIt) {
    SystemAudioCadencePipeline pipeline(48000, 48000, 16000);
    auto decisions = feed(pipeline, 4, 160, 0.01);
    EXPECT_EQ(decisions[3].kind, Decision::Kind::switchAdapter);
    EXPECT_EQ(decisions[3].toSampleRate, 16000);
    EXPECT_NEAR(decisions[3].observed, 16000, 1e-6);

    pipeline.adoptAdapter(16000);
    EXPECT_EQ(pipeline.currentSampleRate, 16000);
    // The window that asked for the switch proved the new rate.
    auto next = feed(pipeline, 3, 160, 0.01, 100.04);
    for (int i : {0, 1, 2}) EXPECT_EQ(next[i], Decision::keep(true)) << i;
}

TEST(SystemAudioCadencePipeline, RejectsARateThatFitsNothing) {
    SystemAudioCadencePipeline pipeline(48000, 48000, 48000);
    auto decisions = feed(pipeline, 4, 160, 0.01);
    EXPECT_EQ(decisions[3].kind, Decision::Kind::rejectMismatch);
    EXPECT_NEAR(decisions[3].observedSampleRate, 16000, 1e-6);

    // One interval within 25% of the current rate in the window keeps the tap.
    SystemAudioCadencePipeline mixed(48000, 48000, 48000);
    mixed.observe(480, 0.00, true);
    mixed.observe(160, 0.01, true);  // interval of 480 frames: current evidence
    mixed.observe(160, 0.02, true);
    auto last = mixed.observe(160, 0.03, true);
    EXPECT_EQ(last, Decision::keep(false));
}

TEST(SystemAudioCadencePipeline, InvalidHostTimeResetsTheMeasurement) {
    SystemAudioCadencePipeline pipeline(48000, 48000, 48000);
    feed(pipeline, 3, 480, 0.01);
    EXPECT_EQ(pipeline.observe(480, 100.03, false), Decision::keep(false));
    EXPECT_EQ(pipeline.tracker, SystemAudioCadenceTracker());
    EXPECT_EQ(pipeline.observe(480, 100.04, true), Decision::keep(false));
    EXPECT_EQ(pipeline.tracker.previousTimestampSeconds, 100.04);
    EXPECT_EQ(pipeline.tracker.intervalCount, 0);
}

TEST(SystemAudioCadenceTracker, GapsRestartTheWindowWithoutAVerdict) {
    SystemAudioCadenceTracker tracker;
    tracker.observe(480, 0.0, 48000, std::nullopt);
    tracker.observe(480, 0.01, 48000, std::nullopt);
    EXPECT_EQ(tracker.intervalCount, 1);
    EXPECT_EQ(tracker.observe(480, 0.61, 48000, std::nullopt), SystemAudioCadenceDecision::keep());
    EXPECT_EQ(tracker.intervalCount, 0);
    EXPECT_EQ(tracker.previousTimestampSeconds, 0.61);

    // With an alternative the limit is 1.75 x the longer expected duration of the previous
    // callback's frames: 480 frames at 16000 Hz = 0.03 s, limit 0.0525 s.
    SystemAudioCadenceTracker alt;
    alt.observe(480, 0.0, 48000, 16000.0);
    alt.observe(480, 0.052, 48000, 16000.0);
    EXPECT_EQ(alt.intervalCount, 1);
    alt.observe(480, 0.052 + 0.0525, 48000, 16000.0);
    EXPECT_EQ(alt.intervalCount, 0);

    // A timestamp that goes backwards restarts too.
    SystemAudioCadenceTracker back;
    back.observe(480, 1.0, 48000, std::nullopt);
    back.observe(480, 0.9, 48000, std::nullopt);
    EXPECT_EQ(back.intervalCount, 0);
    EXPECT_EQ(back.previousTimestampSeconds, 0.9);
}

TEST(SystemAudioCadenceTracker, InvalidInputResets) {
    struct Case {
        std::int64_t frames;
        double t, c;
        std::optional<double> a;
    } cases[] = {{0, 1.0, 48000, std::nullopt},    {-1, 1.0, 48000, std::nullopt},
                 {480, kNaN, 48000, std::nullopt}, {480, kInf, 48000, std::nullopt},
                 {480, 1.0, 0, std::nullopt},      {480, 1.0, kNaN, std::nullopt},
                 {480, 1.0, 48000, 0.0},           {480, 1.0, 48000, kInf}};
    for (const auto& c : cases) {
        SystemAudioCadenceTracker tracker;
        tracker.observe(480, 0.99, 48000, std::nullopt);
        EXPECT_EQ(tracker.observe(c.frames, c.t, c.c, c.a), SystemAudioCadenceDecision::keep());
        EXPECT_EQ(tracker, SystemAudioCadenceTracker()) << c.frames << " " << c.t << " " << c.c;
    }
}

TEST(SystemAudioCadenceTracker, FrameSumOverflowRestartsInsteadOfWrapping) {
    SystemAudioCadenceTracker tracker;
    tracker.observe(480, 0.0, 48000, std::nullopt);
    tracker.observe(480, 0.01, 48000, std::nullopt);
    tracker.accumulatedFrames = std::numeric_limits<std::int64_t>::max() - 100;
    EXPECT_EQ(tracker.observe(480, 0.02, 48000, std::nullopt), SystemAudioCadenceDecision::keep());
    EXPECT_EQ(tracker.accumulatedFrames, 0);
    EXPECT_EQ(tracker.intervalCount, 0);
    EXPECT_EQ(tracker.previousTimestampSeconds, 0.02);
}

TEST(SystemAudioCadenceTracker, AlternativeThatFitsPoorlyIsRejected) {
    // Observed 20000 Hz against current 48000 and alternative 16000: each interval is 25% off the
    // alternative, so it is unknown evidence; the distinct alternative gives a rejection.
    SystemAudioCadenceTracker tracker;
    SystemAudioCadenceDecision last;
    for (int i = 0; i < 4; ++i) last = tracker.observe(200, i * 0.01, 48000, 16000.0);
    EXPECT_EQ(last.kind, SystemAudioCadenceDecision::Kind::rejectMismatch);
    EXPECT_NEAR(last.observedSampleRate, 20000, 1e-6);
}

namespace {
using TrackerDecision = SystemAudioCadenceDecision;

// Feeds callbacks at the given timestamps, each with its frame count, and returns the last
// decision. An interval carries the frames of the callback that opened it.
TrackerDecision feedTracker(SystemAudioCadenceTracker& tracker,
                            const std::vector<std::pair<double, std::int64_t>>& callbacks,
                            double current, std::optional<double> alternative) {
    TrackerDecision last;
    for (const auto& [t, frames] : callbacks)
        last = tracker.observe(frames, t, current, alternative);
    return last;
}
}  // namespace

TEST(SystemAudioCadenceTracker, OnlyAWindowOfAgreeingIntervalsProvesTheCurrentRate) {
    struct Case {
        const char* name;
        // Frames of the three callbacks that open the three intervals of the window.
        std::int64_t frames[3];
        bool proven;
    };
    const Case cases[] = {
        {"every interval at 48000 Hz", {480, 480, 480}, true},
        // 330 frames in 10 ms is 33000 Hz, 31 % off: the window (43000 Hz) is within 30 % of
        // the current rate, but one interval disagreed.
        {"one interval disagrees", {480, 480, 330}, false},
        {"the disagreeing interval first", {330, 480, 480}, false},
        // 370 frames in 10 ms is 37000 Hz, within 25 %: still agreement.
        {"every interval within 25 %", {480, 370, 480}, true},
    };
    for (const auto& c : cases) {
        SystemAudioCadenceTracker tracker;
        const auto last = feedTracker(
            tracker, {{0.0, c.frames[0]}, {0.01, c.frames[1]}, {0.02, c.frames[2]}, {0.03, 480}},
            48000, std::nullopt);
        EXPECT_EQ(last, TrackerDecision::keep()) << c.name;
        EXPECT_EQ(tracker.lastObservationConfirmedCurrentCadence, c.proven) << c.name;
        EXPECT_EQ(tracker.intervalCount, 0) << c.name << ": the window closed";
    }
}

TEST(SystemAudioCadenceTracker, AWindowPartlyFittingTheAlternativeIsKept) {
    // Current 48000 Hz, alternative 16000 Hz. 160 frames in 10 ms fit the alternative; 200
    // frames (20000 Hz) fit neither rate. The window is far from the current rate.
    struct Case {
        const char* name;
        std::int64_t frames[3];
        TrackerDecision expected;
    };
    const Case cases[] = {
        {"two of three intervals fit the alternative", {160, 160, 200}, TrackerDecision::keep()},
        {"one of three intervals fits the alternative", {200, 160, 200}, TrackerDecision::keep()},
        {"every interval fits the alternative",
         {160, 160, 160},
         TrackerDecision::switchToAlternative(16000)},
        {"no interval fits either rate", {200, 200, 200}, TrackerDecision::rejectMismatch(20000)},
    };
    for (const auto& c : cases) {
        SystemAudioCadenceTracker tracker;
        auto last = feedTracker(
            tracker, {{0.0, c.frames[0]}, {0.01, c.frames[1]}, {0.02, c.frames[2]}, {0.03, 160}},
            48000, 16000.0);
        EXPECT_EQ(last.kind, c.expected.kind) << c.name;
        EXPECT_NEAR(last.observedSampleRate, c.expected.observedSampleRate, 1e-6) << c.name;
    }
}

TEST(SystemAudioCadenceTracker, ASwitchNeedsAClearImprovementOverTheCurrentRate) {
    // Every interval delivers 33000 Hz against a current rate of 48000 Hz (31.25 % off). A switch
    // needs the window within 15 % of the alternative and at least 0.2 closer to it than to the
    // current rate, in relative error.
    struct Case {
        const char* name;
        double alternative;
        SystemAudioCadenceDecision::Kind expected;
    };
    const Case cases[] = {
        // 33000 is 11 % below 37078.65: improvement 0.2025.
        {"improvement just above 0.2", 33000 / 0.89,
         SystemAudioCadenceDecision::Kind::switchToAlternative},
        // 33000 is 11.5 % below 37288.14: improvement 0.1975.
        {"improvement just below 0.2", 33000 / 0.885,
         SystemAudioCadenceDecision::Kind::rejectMismatch},
        // 33000 is 10 % above 30000: improvement 0.2125.
        {"alternative below the window", 30000,
         SystemAudioCadenceDecision::Kind::switchToAlternative},
    };
    for (const auto& c : cases) {
        SystemAudioCadenceTracker tracker;
        const auto last = feedTracker(tracker, {{0.0, 330}, {0.01, 330}, {0.02, 330}, {0.03, 330}},
                                      48000, c.alternative);
        EXPECT_EQ(last.kind, c.expected) << c.name;
        EXPECT_NEAR(last.observedSampleRate, 33000, 1e-6) << c.name;
    }
}

TEST(SystemAudioCadenceTracker, AWindowNeedsAtLeast25Milliseconds) {
    // 96 frames every 2 ms at 48000 Hz: three intervals are not enough time; the window closes
    // at the first interval that brings it to 25 ms (the 13th, 26 ms; 12 make only 24 ms).
    SystemAudioCadenceTracker tracker;
    int provenAt = -1;
    for (int i = 0; i <= 20 && provenAt < 0; ++i) {
        EXPECT_EQ(tracker.observe(96, i * 0.002, 48000, std::nullopt), TrackerDecision::keep());
        if (tracker.lastObservationConfirmedCurrentCadence) provenAt = i;
    }
    EXPECT_EQ(provenAt, 13);
}
