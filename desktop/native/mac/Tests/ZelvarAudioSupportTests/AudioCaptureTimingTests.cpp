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

TEST(SystemAudioCadencePipeline, ProvesAMatchingRateOnlyWhenAWindowCloses) {
    SystemAudioCadencePipeline pipeline(48000, 48000, 48000);
    auto decisions = feed(pipeline, 5, 480, 0.01);
    for (int i : {0, 1, 2}) EXPECT_EQ(decisions[i], Decision::keep(false)) << i;
    EXPECT_EQ(decisions[3], Decision::keep(true));
    EXPECT_EQ(decisions[4], Decision::keep(false));
}

TEST(SystemAudioCadencePipeline, SwitchesToTheNormalizedRateThenProvesIt) {
    SystemAudioCadencePipeline pipeline(48000, 48000, 16000);
    auto decisions = feed(pipeline, 4, 160, 0.01);
    EXPECT_EQ(decisions[3].kind, Decision::Kind::switchAdapter);
    EXPECT_EQ(decisions[3].toSampleRate, 16000);
    EXPECT_NEAR(decisions[3].observed, 16000, 1e-6);

    pipeline.adoptAdapter(16000);
    EXPECT_EQ(pipeline.currentSampleRate, 16000);
    auto next = feed(pipeline, 3, 160, 0.01, 100.04);
    EXPECT_EQ(next[2], Decision::keep(true));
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
