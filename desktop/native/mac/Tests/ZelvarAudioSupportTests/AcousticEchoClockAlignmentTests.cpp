/*
 * Checks clock alignment between a reference signal and a microphone that hears it late, from raw
 * samples to a resampled reference. Synthetic signals with a known lag and drift go through
 * measureLag, and the lags it finds in successive windows go through estimate, which must recover
 * the line they were built from. Further tests feed estimate hand-made observations, compose two
 * models with refining, and compare in-place resampling with a plain copy. Many cases sit just
 * inside or just outside a limit, so changing a threshold in the aligner means moving the matching
 * pair here. Random input uses fixed seeds, and the tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ZelvarAudioSupport/AcousticEchoClockAlignment.h"

namespace zelvar::audio {
namespace {

// Signed 64-bit, so products such as 6 * kRate stay integers for sample counts, while a division
// with a double on the other side gives seconds.
constexpr std::int64_t kRate = 16000;
using Observation = AcousticEchoClockObservation;

// Noise in bursts of 50 to 300 ms with pauses between them, so the energy envelope has the
// structure speech gives it.
std::vector<float> bursts(std::size_t count, std::uint32_t seed) {
    // The standard fixes the output of mt19937 for a seed but not that of the distributions, so
    // samples can differ between standard libraries. Assertions on these signals therefore use
    // tolerances or wide margins.
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::uniform_int_distribution<int> length(800, 4800);
    std::vector<float> x(count, 0.0f);
    std::size_t at = 0;
    bool on = true;
    while (at < count) {
        const auto n = static_cast<std::size_t>(length(generator));
        // The last stretch usually runs past the end; min cuts it at count, and the outer loop
        // then stops because at has reached or passed count.
        for (std::size_t i = at; i < std::min(count, at + n); ++i)
            x[i] = on ? normal(generator) : 0.0f;
        at += n;
        on = !on;
    }
    return x;
}

std::vector<float> whiteNoise(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> x(count);
    for (float& v : x) v = normal(generator);
    return x;
}

// The microphone hears the reference late by lag(t) = lagAtStart + t·drift seconds, linearly
// interpolated.
std::vector<float> delayed(const std::vector<float>& reference, double lagAtStart, double drift,
                           float gain = 0.5f) {
    std::vector<float> out(reference.size(), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        // Position in the reference, in samples, that is heard at time t. With a lag of 0.25 s and
        // no drift, output 4000 reads position 0, and the 4000 outputs before it have a negative
        // position and stay silent.
        const double source = (t - (lagAtStart + t * drift)) * kRate;
        if (source < 0) continue;
        const auto k = static_cast<std::size_t>(std::floor(source));
        // Interpolation reads k + 1 as well, so a position without a right-hand neighbour is left
        // at zero instead of reading past the end.
        if (k + 1 >= reference.size()) continue;
        const double f = source - static_cast<double>(k);
        out[i] = gain * static_cast<float>(reference[k] + (reference[k + 1] - reference[k]) * f);
    }
    return out;
}

TEST(AcousticEchoClockAlignmentTest, MeasuresTheLagOfAnEcho) {
    const auto reference = bursts(10 * kRate, 1);
    const auto microphone = delayed(reference, 0.25, 0.0);
    const auto m = AcousticEchoClockAlignment::measureLag(reference, microphone, kRate);
    ASSERT_TRUE(m.has_value());
    // The tolerance of 0.5 ms is 8 samples at 16 kHz.
    EXPECT_NEAR(m->lagSeconds, 0.25, 0.0005);
    EXPECT_GT(m->correlation, 0.5f);
    // Noise with deviation 0.1 has mean square 0.01, and bursts and pauses share the same length
    // distribution, so about half the signal is sound: 0.005. The tolerance covers the random
    // split.
    EXPECT_NEAR(m->referenceMeanSquare, 0.005f, 0.002f);

    // The energy envelope ignores the sign: an inverted echo still correlates positively here.
    auto inverted = microphone;
    for (float& v : inverted) v = -v;
    const auto mi = AcousticEchoClockAlignment::measureLag(reference, inverted, kRate);
    ASSERT_TRUE(mi.has_value());
    EXPECT_NEAR(mi->lagSeconds, 0.25, 0.0005);

    // A microphone ahead of the reference gives a negative lag.
    const auto early = AcousticEchoClockAlignment::measureLag(microphone, reference, kRate);
    // Same two signals with the arguments swapped, so the expected size of the lag is unchanged
    // and only its sign flips.
    ASSERT_TRUE(early.has_value());
    EXPECT_NEAR(early->lagSeconds, -0.25, 0.0005);
}

TEST(AcousticEchoClockAlignmentTest, MeasurementRefusals) {
    const auto reference = bursts(10 * kRate, 2);
    const std::vector<float> silence(reference.size(), 0.0f);
    const auto microphone = delayed(reference, 0.1, 0.0);
    // First n samples of x; n must not exceed x.size().
    const auto cut = [](const std::vector<float>& x, std::size_t n) {
        return std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
    };
    // Long white noise: chance correlations of its envelope stay well below the threshold.
    const auto white = whiteNoise(30 * kRate, 3);
    // A different seed gives a second noise stream of the same length, so no true lag exists for
    // the measurement to find.
    const auto unrelated = whiteNoise(white.size(), 4);
    struct Case {
        const char* name;
        std::vector<float> system;
        std::vector<float> microphone;
        std::int64_t rate;
    };
    // Each case breaks one condition. In the first, the reference is one sample short of 3 s
    // (48000 at 16 kHz) although the microphone is longer, so the shorter signal decides. In
    // "beyond 2 s" the echo is real but sits at 2.3 s, outside the lags that are accepted.
    const std::vector<Case> cases = {
        {"47999 common samples", cut(reference, 47999), microphone, kRate},
        {"rate 0", reference, microphone, 0},
        {"silent reference", silence, microphone, kRate},
        {"beyond 2 s", white, delayed(white, 2.3, 0.0), kRate},
        {"unrelated", white, unrelated, kRate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(
            AcousticEchoClockAlignment::measureLag(c.system, c.microphone, c.rate).has_value());
    }
    // Counterpart of the first case: with exactly 48000 common samples the same signals are
    // measured, which shows that length alone caused the refusal.
    EXPECT_TRUE(AcousticEchoClockAlignment::measureLag(cut(reference, 48000), microphone, kRate)
                    .has_value());
}

TEST(AcousticEchoClockAlignmentTest, EnvelopeAndCorrelationHelpers) {
    // Blocks of 2: RMS of (3, 4) and (0, 0) is √12.5 and 0; the trailing sample is ignored.
    const std::vector<float> x = {3.0f, 4.0f, 0.0f, 0.0f, 9.0f};
    const auto envelope = AcousticEchoClockAlignment::energyEnvelope(x, 5, 2);
    ASSERT_EQ(envelope.size(), 2u);
    const float rms = std::sqrt(12.5f);
    // The envelope has its mean removed: block values rms and 0 have mean rms / 2, which leaves
    // rms / 2 and -rms / 2.
    EXPECT_FLOAT_EQ(envelope[0], rms / 2);
    EXPECT_FLOAT_EQ(envelope[1], -rms / 2);
    // A count of 1 does not fill a single block of 2, so the envelope is empty.
    EXPECT_TRUE(AcousticEchoClockAlignment::energyEnvelope(x, 1, 2).empty());

    // Equal magnitudes at lags −1 and +1 of an alternating envelope: the smaller lag is the
    // first the coarse search meets; both are −1 exactly.
    std::vector<float> alternating(80);
    for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -1.0f : 1.0f;
    // An odd shift pairs every 1 with a -1 and gives -1; an even shift pairs equal values and
    // gives 1. The checks below use this to tell a computed result from a refusal.
    EXPECT_EQ(AcousticEchoClockAlignment::normalizedCorrelation(alternating, alternating, -1),
              -1.0f);
    EXPECT_EQ(AcousticEchoClockAlignment::normalizedCorrelation(alternating, alternating, 1),
              -1.0f);
    // The overlap must be half the shorter envelope: 40 of 80.
    EXPECT_EQ(AcousticEchoClockAlignment::normalizedCorrelation(alternating, alternating, 40),
              1.0f);
    // Lag 41 leaves an overlap of 39. An odd lag would give -1 if it were computed, so 0 can only
    // mean that the overlap was refused.
    EXPECT_EQ(AcousticEchoClockAlignment::normalizedCorrelation(alternating, alternating, 41),
              0.0f);
    // Short envelopes need 30 blocks.
    const std::vector<float> shortOne(alternating.begin(), alternating.begin() + 50);
    // With 50 blocks, half would be 25, but the floor of 30 applies: lag 20 leaves 30 and is
    // computed, lag 21 leaves 29 and yields 0.
    EXPECT_EQ(AcousticEchoClockAlignment::normalizedCorrelation(shortOne, shortOne, 20), 1.0f);
    EXPECT_EQ(AcousticEchoClockAlignment::normalizedCorrelation(shortOne, shortOne, 21), 0.0f);
}

TEST(AcousticEchoClockAlignmentTest, Median) {
    // Input need not be sorted. An even count averages the two middle values, here 2 and 3.
    EXPECT_EQ(AcousticEchoClockAlignment::median({3, 1, 2, 4}), 2.5);
    EXPECT_EQ(AcousticEchoClockAlignment::median({5}), 5.0);
    EXPECT_EQ(AcousticEchoClockAlignment::median({9, -1, 4}), 4.0);
    EXPECT_FALSE(AcousticEchoClockAlignment::median({}).has_value());
}

TEST(AcousticEchoClockAlignmentTest, RecoversADriftFromMeasuredWindows) {
    // Two minutes in which the microphone falls behind by 150 ppm from a lag of 80 ms.
    const double drift = 150e-6;
    const auto reference = bursts(120 * kRate, 4);
    const auto microphone = delayed(reference, 0.08, drift);
    std::vector<Observation> observations;
    // Windows of 6 s start every 9 s, and only those that fit entirely are used: 13 of them,
    // starting at 0 to 108 s.
    for (std::int64_t start = 0; start + 6 * kRate <= static_cast<std::int64_t>(reference.size());
         start += 9 * kRate) {
        // Both signals are cut at the same start, so the lag found in a window is still the lag on
        // the common timeline.
        const auto m = AcousticEchoClockAlignment::measureLag(
            std::span(reference).subspan(static_cast<std::size_t>(start), 6 * kRate),
            std::span(microphone).subspan(static_cast<std::size_t>(start), 6 * kRate), kRate);
        ASSERT_TRUE(m.has_value()) << start;
        // The lag is stamped with the middle of its 6 s window, because it changes by 0.9 ms
        // across the window at 150 ppm. Stamping the start instead would shift the fitted line by
        // 0.45 ms.
        observations.push_back({static_cast<double>(start) / kRate + 3.0, m->lagSeconds,
                                m->correlation, m->referenceMeanSquare});
    }
    const auto model = AcousticEchoClockAlignment::estimate(observations, 0.0);
    ASSERT_TRUE(model.has_value());
    EXPECT_NEAR(model->driftPPM, 150.0, 15.0);
    EXPECT_NEAR(model->lagAtEpochStartSeconds, 0.08, 0.001);
    // Equal counts mean that no window was discarded as weak or as an outlier.
    EXPECT_EQ(model->observationCount, static_cast<std::int64_t>(observations.size()));
    EXPECT_LE(model->maximumResidualMilliseconds, 1.0);
}

// Observations on the line lag = 0.1 + 200 ppm · (t − 10), every 5 s from t = 10.
std::vector<Observation> onLine(int count, double spacing = 5.0) {
    std::vector<Observation> list;
    for (int i = 0; i < count; ++i) {
        // The list spans spacing · (count − 1) seconds, which the cases below use to land on
        // either side of the 30 s minimum.
        const double t = 10.0 + spacing * i;
        list.push_back({t, 0.1 + 200e-6 * (t - 10.0), 0.5f, 0.01f});
    }
    return list;
}

TEST(AcousticEchoClockAlignmentTest, EstimateTable) {
    const auto kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<Observation> observations;
        double epochStart;
        bool hasModel;
    };
    auto eight = onLine(8);  // spans 35 s
    auto sixInliers = eight;
    // Two outliers of opposite sign leave 6 of 8 on the line, which is still accepted.
    sixInliers[2].lagSeconds += 0.5;
    sixInliers[5].lagSeconds -= 0.5;
    auto fiveInliers = sixInliers;
    // Copied from sixInliers, so this is the third outlier. The five left still span 35 s and
    // outnumber the four that suffice elsewhere, so the refusal comes from the share of inliers.
    fiveInliers[6].lagSeconds += 0.3;
    auto signs = onLine(8);
    for (auto& o : signs) o.correlation = -0.5f;
    auto weak = onLine(8);
    // Both ends have to be dropped for the refusal: losing only one would leave 30 s, which is
    // enough.
    weak[0].correlation = 0.11f;
    weak[7].correlation = 0.11f;  // the 25 s that remain are too short
    auto quiet = onLine(8);
    // Two ways to be unusable, a tiny energy and NaN. Dropping only the last observation would
    // leave 30 s and still give a model, so the expected refusal needs the NaN to be dropped too.
    quiet[7].referenceMeanSquare = 1e-8f;
    quiet[6].referenceMeanSquare = std::numeric_limits<float>::quiet_NaN();
    auto steep = onLine(8);
    // The largest lag is 0.21 s, far below the 2 s limit, so only the slope of 0.03 s per 5 s can
    // cause the refusal.
    for (std::size_t i = 0; i < steep.size(); ++i) steep[i].lagSeconds = 0.03 * i;  // 6000 ppm
    // "three" spans 40 s, so it fails on the count alone; the two four-point cases differ only in
    // span, 29.9 s against 30 s.
    const std::vector<Case> cases = {
        {"eight on the line", eight, 10.0, true},
        {"three", onLine(3, 20.0), 10.0, false},
        {"span 29.9 s", onLine(4, 29.9 / 3), 10.0, false},
        {"span 30 s", onLine(4, 10.0), 10.0, true},
        {"six inliers of eight", sixInliers, 10.0, true},
        {"five inliers of eight", fiveInliers, 10.0, false},
        {"epoch start not finite", eight, kNaN, false},
        {"negative correlations take part", signs, 10.0, true},
        {"weak correlations are dropped", weak, 10.0, false},
        {"silent references are dropped", quiet, 10.0, false},
        {"drift beyond 5000 ppm", steep, 10.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = AcousticEchoClockAlignment::estimate(c.observations, c.epochStart);
        EXPECT_EQ(model.has_value(), c.hasModel);
        if (model) {
            // Each case that yields a model lies on the onLine line once outliers are gone, and
            // starts its epoch at 10 s, so one set of expected values serves them.
            EXPECT_NEAR(model->driftPPM, 200.0, 1e-4);
            EXPECT_NEAR(model->lagAtEpochStartSeconds, 0.1, 1e-9);
            EXPECT_EQ(model->epochStartSeconds, c.epochStart);
        }
    }
    const auto six = AcousticEchoClockAlignment::estimate(sixInliers, 10.0);
    ASSERT_TRUE(six.has_value());
    EXPECT_EQ(six->observationCount, 6);

    // Observations less than 1 s apart give no slope with each other: two pairs 0.5 s apart
    // that jump by 20 ms each would otherwise pull the median slope to about 515 ppm.
    const std::vector<Observation> pairs = {{10.0, 0.1, 0.5f, 0.01f},
                                            {10.5, 0.12, 0.5f, 0.01f},
                                            {41.0, 0.1 + 31 * 200e-6, 0.5f, 0.01f},
                                            {41.5, 0.12 + 31 * 200e-6, 0.5f, 0.01f}};
    const auto paired = AcousticEchoClockAlignment::estimate(pairs, 10.0);
    ASSERT_TRUE(paired.has_value());
    EXPECT_NEAR(paired->driftPPM, 200.0, 1e-6);
    // The 1 s rule excludes slopes, not observations: all four still count.
    EXPECT_EQ(paired->observationCount, 4);

    // |lag| = 2 s exactly takes part, 2.000001 s does not.
    auto boundary = onLine(5, 10.0);
    for (auto& o : boundary) o.lagSeconds = 1.99 + 0.0025 * (o.timelineSeconds - 10.0) / 10.0;
    // Set explicitly because the formula above may miss 2.0 by a rounding error, and the check
    // needs the exact limit.
    boundary[4].lagSeconds = 2.0;
    const auto atTwo = AcousticEchoClockAlignment::estimate(boundary, 10.0);
    ASSERT_TRUE(atTwo.has_value());
    EXPECT_EQ(atTwo->observationCount, 5);
    boundary[4].lagSeconds = 2.000001;
    const auto pastTwo = AcousticEchoClockAlignment::estimate(boundary, 10.0);
    ASSERT_TRUE(pastTwo.has_value());
    // The four that remain span exactly 30 s, so a model still results and the count shows which
    // observation was left out.
    EXPECT_EQ(pastTwo->observationCount, 4);
}

TEST(AcousticEchoClockAlignmentTest, Refining) {
    // Field order is epoch start, lag in seconds, drift in ppm, largest residual in milliseconds,
    // observation count.
    const AcousticEchoClockModel base{10.0, 0.3, 100.0, 5.0, 8};
    const AcousticEchoClockModel refinement{10.0, 0.05, 20.0, 7.0, 6};
    const auto composed = AcousticEchoClockAlignment::refining(base, refinement);
    ASSERT_TRUE(composed.has_value());
    EXPECT_EQ(composed->epochStartSeconds, 10.0);
    // Drifts do not simply add: 20 · (1 − 0.0001) + 100 = 119.998 ppm, not 120. The tolerance is
    // tight enough to notice a missing product term.
    EXPECT_NEAR(composed->driftPPM, (20e-6 * (1 - 100e-6) + 100e-6) * 1e6, 1e-9);
    // The refinement's lag is scaled by the base drift, giving 0.049995 s. The base lag of 0.3 s
    // does not enter the result.
    EXPECT_NEAR(composed->lagAtEpochStartSeconds, (1 - 100e-6) * 0.05, 1e-12);
    // Residual and count come from the refinement, not from the base.
    EXPECT_EQ(composed->maximumResidualMilliseconds, 7.0);
    EXPECT_EQ(composed->observationCount, 6);

    auto shifted = refinement;
    // Lags refer to the epoch start, so models whose epochs differ by even a microsecond are not
    // composed.
    shifted.epochStartSeconds = 10.000001;
    EXPECT_FALSE(AcousticEchoClockAlignment::refining(base, shifted).has_value());
    auto tooFast = refinement;
    tooFast.driftPPM = 4950.0;  // composes to about 5050 ppm
    EXPECT_FALSE(AcousticEchoClockAlignment::refining(base, tooFast).has_value());
    auto tooLate = refinement;
    // Scaled by the base drift this is still about 2.0998 s, above the 2 s limit.
    tooLate.lagAtEpochStartSeconds = 2.1;
    EXPECT_FALSE(AcousticEchoClockAlignment::refining(base, tooLate).has_value());
}

// The interpolation computed into a separate buffer, as the in-place pass must reproduce.
std::vector<float> resampledCopy(const std::vector<float>& x, std::int64_t n, double r, double o) {
    std::vector<float> out(static_cast<std::size_t>(n));
    const auto L = static_cast<std::int64_t>(x.size());
    for (std::int64_t i = 0; i < n; ++i) {
        const double p = static_cast<double>(i) * r + o;
        const auto k = static_cast<std::int64_t>(std::floor(p));
        // At position L − 1 there is no right-hand neighbour, so the last sample stands in for it;
        // the fraction is 0 there and the value is unaffected.
        const std::int64_t next = std::min(k + 1, L - 1);
        out[static_cast<std::size_t>(i)] =
            x[static_cast<std::size_t>(k)] +
            (x[static_cast<std::size_t>(next)] - x[static_cast<std::size_t>(k)]) *
                static_cast<float>(p - static_cast<double>(k));
    }
    return out;
}

TEST(AcousticEchoClockAlignmentTest, ResamplingInPlaceMatchesACopy) {
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> input(1000);
    for (float& v : input) v = uniform(generator);
    struct Case {
        std::int64_t n;
        double r;
        double o;
    };
    // The cases vary where reads fall relative to writes. Above rate 1 reads stay at or ahead of
    // the output index; below it they fall behind, so a plain forward pass would overwrite samples
    // still needed. With rate 0.99 and offset 0.25 the two cross near index 25, inside the buffer.
    // Lengths 1009 and 1001 also make the buffer grow.
    const std::vector<Case> cases = {
        {1000, 1.0, 0.0},   {990, 1.01, 0.0}, {900, 1.0001, 0.7}, {1000, 0.9999, 0.0},
        {1009, 0.99, 0.25}, {500, 0.5, 0.0},  {2, 0.999, 0.999},  {999, 1.0, 0.5},
        {1001, 0.998, 0.0}, {1, 0.3, 0.9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " r=" << c.r << " o=" << c.o);
        auto buffer = input;
        ASSERT_TRUE(AcousticEchoClockAlignment::resampleReferenceInPlace(buffer, c.n, c.r, c.o));
        // Exact comparison, so the in-place pass has to round as resampledCopy does: position in
        // double, fraction converted to float before the product. Vector equality also requires
        // the buffer to end up with n samples.
        EXPECT_EQ(buffer, resampledCopy(input, c.n, c.r, c.o));
    }
    // Rate 1 and offset 0 to the same length leave the samples as they are.
    auto same = input;
    ASSERT_TRUE(AcousticEchoClockAlignment::resampleReferenceInPlace(same, 1000, 1.0, 0.0));
    EXPECT_EQ(same, input);
    // A read position of exactly L − 1 takes the last input sample.
    std::vector<float> ramp = {0.0f, 1.0f, 2.0f, 3.0f};
    // The seventh output reads 6 · 0.5 = 3, the last index of four samples, while the buffer grows
    // from 4 to 7.
    ASSERT_TRUE(AcousticEchoClockAlignment::resampleReferenceInPlace(ramp, 7, 0.5, 0.0));
    EXPECT_EQ(ramp, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f}));
}

TEST(AcousticEchoClockAlignmentTest, ResamplingRefusalsLeaveTheBufferUntouched) {
    const std::vector<float> input = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> buffer;
        std::int64_t n;
        double r;
        double o;
    };
    // Most cases keep the last read inside the buffer so that one argument alone is at fault: at
    // rate 1.02 it is 3.06 and at offset 1.0 it is 4, both within the last index 4. The final two
    // fail on the range itself, reading at 5 and 4.01.
    const std::vector<Case> cases = {
        {"rate 1.02", input, 4, 1.02, 0.0},
        {"offset 1.0", input, 4, 1.0, 1.0},
        {"negative offset", input, 4, 1.0, -0.1},
        {"rate 0", input, 4, 0.0, 0.0},
        {"rate NaN", input, 4, kNaN, 0.0},
        {"offset NaN", input, 4, 1.0, kNaN},
        {"no output", input, 0, 1.0, 0.0},
        {"one sample", {1.0f}, 1, 1.0, 0.0},
        {"last read past the end", input, 6, 1.0, 0.0},
        {"last read just past the end", input, 5, 1.0, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = c.buffer;
        EXPECT_FALSE(AcousticEchoClockAlignment::resampleReferenceInPlace(buffer, c.n, c.r, c.o));
        // Covers length as well as content, so a refusal must come before any resize or write.
        EXPECT_EQ(buffer, c.buffer);
    }
}

}  // namespace
}  // namespace zelvar::audio
