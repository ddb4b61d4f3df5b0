// The shipped (trained) pair, run by the worker's block pipeline and ONNX Runtime, must compute
// what the training framework computed on a fixed clip of a held-out scene: the outputs in
// data/trained_pair/ are written by training/pipeline/export.py together with the models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "test_support.h"
#include "zelvar/aec/aec.h"

namespace zelvar::aec {
namespace {

using aec_test::read_samples;

constexpr std::size_t kRate = 16000;
constexpr std::size_t kDelay = 384;
// The clip: echo only for its first 1.5 s, then double talk.
constexpr std::size_t kEchoOnlyEnd = 3 * kRate / 2;
// Float rounding differs between the two FFTs and matrix kernels and runs on through the
// recurrent states; a fault in the export or the pipeline is orders of magnitude larger.
constexpr double kMaxDifference = 1e-5;
// What the shipped pair reaches on this clip (56.5 dB and 6.7 dB, printed by the export), with a
// margin: it fails a pair that lets the echo through, and one that mutes the talker while both
// talk (silence scores 0 dB).
constexpr double kMinEchoReduction = 50.0;
constexpr double kMinDoubleTalkSdr = 4.0;

struct Clip {
    std::vector<float> mic, reference, near, expected;
};

Clip read_clip() {
    const std::filesystem::path dir = ZELVAR_AEC_FIXTURE_DIR;
    Clip c{read_samples(dir / "mic.f32"), read_samples(dir / "reference.f32"),
           read_samples(dir / "near.f32"), read_samples(dir / "expected.f32")};
    return c;
}

// The worker's way: calls of at most 4096 samples, each padded to whole hops.
std::vector<float> run_as_worker(AEC& aec, const Clip& clip) {
    std::vector<float> out;
    for (std::size_t pos = 0; pos < clip.mic.size(); pos += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, clip.mic.size() - pos);
        const std::size_t padded = (n + 127) / 128 * 128;
        std::vector<float> m(clip.mic.begin() + pos, clip.mic.begin() + pos + n);
        std::vector<float> x(clip.reference.begin() + pos, clip.reference.begin() + pos + n);
        m.resize(padded, 0.0f);
        x.resize(padded, 0.0f);
        auto part = aec.process(m, x);
        EXPECT_TRUE(part.has_value()) << part.error().text();
        if (!part) return out;
        out.insert(out.end(), part->begin(), part->begin() + n);
    }
    return out;
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

class TrainedPair : public ::testing::Test {
protected:
    void SetUp() override {
        clip_ = read_clip();
        ASSERT_FALSE(clip_.mic.empty());
        ASSERT_EQ(clip_.reference.size(), clip_.mic.size());
        ASSERT_EQ(clip_.near.size(), clip_.mic.size());
        ASSERT_EQ(clip_.expected.size(), clip_.mic.size());
        // The framework's output has no limiter: the comparison holds only below its threshold.
        float peak = 0.0f;
        for (float s : clip_.expected) peak = std::max(peak, std::fabs(s));
        ASSERT_LT(peak, AEC::kLimiterThreshold);
    }
    Clip clip_;
};

TEST_F(TrainedPair, RuntimeReproducesTheFrameworkOutputs) {
    // AEC::create() uses the models compiled into this test, which are the worker's.
    auto aec = AEC::create();
    ASSERT_TRUE(aec) << aec.error().text();
    const std::vector<float> out = run_as_worker(*aec, clip_);
    ASSERT_EQ(out.size(), clip_.expected.size());
    double diff = 0;
    double max_diff = 0;
    std::size_t worst = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double d = std::fabs(static_cast<double>(out[i]) - clip_.expected[i]);
        diff += d * d;
        if (d > max_diff) max_diff = d, worst = i;
    }
    const double rms_expected = std::sqrt(energy(clip_.expected, 0, out.size()) / out.size());
    const double rms_diff = std::sqrt(diff / out.size());
    EXPECT_LT(max_diff, kMaxDifference) << "at sample " << worst;
    EXPECT_LT(rms_diff, 1e-3 * rms_expected) << "expected rms " << rms_expected;
}

TEST_F(TrainedPair, SuppressesTheEchoAndKeepsTheNearEnd) {
    auto aec = AEC::create();
    ASSERT_TRUE(aec) << aec.error().text();
    const std::vector<float> out = run_as_worker(*aec, clip_);
    ASSERT_EQ(out.size(), clip_.mic.size());
    // Output sample i reflects microphone sample i - 384. Score the echo from 0.5 s on (the
    // states start from zero) and the double talk from 0.1 s after it begins.
    const std::size_t echo_from = kRate / 2;
    const double erle = 10.0 * std::log10(energy(clip_.mic, echo_from, kEchoOnlyEnd) /
                                          energy(out, echo_from + kDelay, kEchoOnlyEnd + kDelay));
    EXPECT_GT(erle, kMinEchoReduction);

    double near_energy = 0;
    double error_energy = 0;
    for (std::size_t i = kEchoOnlyEnd + kRate / 10; i + kDelay < out.size(); ++i) {
        const double s = clip_.near[i];
        const double d = out[i + kDelay] - s;
        near_energy += s * s;
        error_energy += d * d;
    }
    EXPECT_GT(10.0 * std::log10(near_energy / error_energy), kMinDoubleTalkSdr);
}

}  // namespace
}  // namespace zelvar::aec
