/*
 * Runs the echo canceller mostly on small model pairs whose output can be worked out by hand, so
 * framing, input order, carried state, limiting and error mapping are checked against known
 * numbers. A test builds an AEC from two models, feeds it microphone and reference samples in one
 * call or several, and compares the result with a delayed signal or a formula. An AEC keeps
 * overlap and model state between calls, so tests that need a fresh start build another instance.
 * The limiter, the magnitude kernel and the error texts are also called directly, without models.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "test_support.h"
#include "zelvar/aec/aec.h"

namespace zelvar::aec {
namespace {

using aec_test::delayed;
using aec_test::model_bytes;
using aec_test::noise;

// Three hops of 128. Each output hop sums up to four overlapping blocks, so a sample comes out
// only when the last block that covers it has been added.
constexpr std::size_t kDelay = 384;

AEC make_pair(const std::string& mask, const std::string& time_domain) {
    auto created = AEC::from_models(model_bytes(mask), model_bytes(time_domain));
    if (!created) ADD_FAILURE() << created.error().text();
    return std::move(*created);
}

// With this pair the output is the delayed microphone, so a mistake in framing, transform or
// overlap shows directly as a wrong sample.
AEC passthrough() {
    return make_pair("test/passthrough_mask.onnx", "test/passthrough_time_domain.onnx");
}

AEC shipped() { return make_pair("mask.onnx", "time_domain.onnx"); }

AEC suppressor() {
    return make_pair("test/suppressor_mask.onnx", "test/suppressor_time_domain.onnx");
}

// Feeds `mic` and `reference` in calls of `call_size` samples and joins the results.
std::vector<float> process_in_calls(AEC& aec, const std::vector<float>& mic,
                                    const std::vector<float>& reference, std::size_t call_size) {
    std::vector<float> out;
    // The last call takes what is left: 96000 samples in calls of 4096 make 23 full calls and one
    // of 1792, which is 14 whole hops. A call size that is no multiple of 128 would turn the end
    // of each call into zeros.
    for (std::size_t start = 0; start < mic.size(); start += call_size) {
        std::size_t n = std::min(call_size, mic.size() - start);
        auto part =
            aec.process(std::span(mic).subspan(start, n), std::span(reference).subspan(start, n));
        // The message is evaluated only when the expectation fails, so error() is not reached on a
        // good result. EXPECT does not leave the function, hence the return below, which gives
        // back a short vector.
        EXPECT_TRUE(part.has_value()) << part.error().text();
        if (!part) return out;
        out.insert(out.end(), part->begin(), part->end());
    }
    return out;
}

void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected,
                     float tolerance) {
    // Must be fatal, as the loop indexes both vectors by the first one's size. It returns from
    // this helper only; the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
    }
}

double energy(std::span<const float> x) {
    double e = 0;
    // Widened before the multiplication, so neither the square nor the long sum is rounded to
    // float.
    for (float s : x) e += static_cast<double>(s) * s;
    return e;
}

TEST(AecPipeline, PassthroughPairDelaysTheMicrophoneBy384AcrossCalls) {
    AEC aec = passthrough();
    std::vector<float> mic = noise(4096 * 3, 1, 0.5f);
    // Different noise from the microphone, so a pipeline that mixed up its two inputs could not
    // pass.
    std::vector<float> reference = noise(mic.size(), 2, 0.5f);
    std::vector<float> out = process_in_calls(aec, mic, reference, 4096);
    expect_near_all(out, delayed(mic, kDelay), 2e-6f);
}

TEST(AecPipeline, InputsAreBoundByPosition) {
    // Mask model: reference over microphone magnitude; with mic = 2 x reference the output is
    // the reference. Time-domain model: a quarter of its third input, the reference block.
    std::vector<float> reference = noise(4096, 3, 0.25f);
    std::vector<float> unrelated = noise(4096, 4, 0.25f);
    std::vector<float> twice(reference.size());
    // The mask becomes 1/2, and half of a doubled reference is the reference. With the inputs
    // swapped the mask would be 2 and the output four times the reference.
    for (std::size_t i = 0; i < twice.size(); ++i) twice[i] = 2.0f * reference[i];

    AEC mask_order = make_pair("test/mask_order_mask.onnx", "test/mask_order_time_domain.onnx");
    auto masked = mask_order.process(twice, reference);
    ASSERT_TRUE(masked) << masked.error().text();
    expect_near_all(*masked, delayed(reference, kDelay), 2e-6f);

    AEC td_order = make_pair("test/td_order_mask.onnx", "test/td_order_time_domain.onnx");
    // The microphone is unrelated noise, so only the reference can give this result: four
    // overlapping blocks, each a quarter of it, add up to the whole.
    auto refined = td_order.process(unrelated, reference);
    ASSERT_TRUE(refined) << refined.error().text();
    expect_near_all(*refined, delayed(reference, kDelay), 2e-6f);
}

// Expected output of the state-counting pair for a constant microphone of 0.5 (low enough for
// the limiter to stay out): at hop k the mask is 1 + k/1024 and the time-domain block is a
// quarter of the masked block plus k/1024.
float state_pair_expected(std::size_t hop, std::size_t position) {
    float sum = 0.0f;
    // Adds the blocks of this hop and of up to three before it; hops 0 to 2 have fewer. For hop 3,
    // position 0, k runs 3, 2, 1, 0 and the sum is 0.5 + 1.125 x 6/1024, about 0.5066.
    for (std::size_t j = 0; j <= std::min<std::size_t>(hop, 3); ++j) {
        const std::size_t k = hop - j;
        // Signed, because the index is negative during the first three hops: hop 2, position 127
        // gives 383 - 384 = -1. There the masked part is silence and only the k/1024 terms remain.
        const auto mic_index = static_cast<long>(128 * hop + position) - static_cast<long>(kDelay);
        const float masked = mic_index >= 0 ? 0.25f * 0.5f * (1.0f + k / 1024.0f) : 0.0f;
        sum += masked + k / 1024.0f;
    }
    return sum;
}

TEST(AecPipeline, StatesCarryAcrossHopsAndCalls) {
    AEC aec = make_pair("test/state_mask.onnx", "test/state_time_domain.onnx");
    std::vector<float> ones(4096, 0.5f);
    std::vector<float> zeros(4096, 0.0f);

    auto first = aec.process(ones, zeros);  // 32 hops
    ASSERT_TRUE(first) << first.error().text();
    // Fewer than 128 samples: no hop, zeros back, nothing advances.
    auto short_call = aec.process(std::span(ones).first(100), std::span(zeros).first(100));
    ASSERT_TRUE(short_call);
    EXPECT_EQ(*short_call, std::vector<float>(100, 0.0f));
    // This hop must run with k = 32. Had the short call advanced the states it would be 33, and
    // states reset per call would make it 0.
    auto second = aec.process(std::span(ones).first(128), std::span(zeros).first(128));  // 1 hop
    ASSERT_TRUE(second) << second.error().text();

    std::vector<float> out = *first;
    out.insert(out.end(), second->begin(), second->end());
    ASSERT_EQ(out.size(), 33u * 128u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The largest value expected is in hop 32, where k sums to 32 + 31 + 30 + 29 = 122: 0.5 +
        // 1.125 x 122/1024 is about 0.634, still under the limiter.
        ASSERT_NEAR(out[i], state_pair_expected(i / 128, i % 128), 1e-5f) << "sample " << i;
    }
}

TEST(AecPipeline, SamplesPastTheLastWholeHopComeBackAsZeros) {
    AEC aec = passthrough();
    std::vector<float> mic = noise(300, 5, 0.5f);
    auto out = aec.process(mic, mic);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 300u);
    // 300 samples hold two whole hops, 256 samples, and the other 44 must be exactly zero, so no
    // tolerance is given.
    for (std::size_t i = 256; i < 300; ++i) EXPECT_EQ((*out)[i], 0.0f);
}

TEST(AecPipeline, FreshCancellersAgreeAndCallSplitsDoNotMatter) {
    std::vector<float> reference = noise(4096 * 4, 6, 0.3f);
    std::vector<float> mic = noise(reference.size(), 7, 0.1f);
    // The microphone is the reference 100 samples late at half level, plus quiet noise of its own.
    for (std::size_t i = 100; i < mic.size(); ++i) mic[i] += 0.5f * reference[i - 100];

    AEC a = shipped();
    AEC b = shipped();
    AEC c = shipped();
    std::vector<float> whole = process_in_calls(a, mic, reference, mic.size());
    std::vector<float> again = process_in_calls(b, mic, reference, mic.size());
    std::vector<float> split = process_in_calls(c, mic, reference, 4096);
    EXPECT_EQ(whole, again);
    // Exact equality holds because 4096 is 32 whole hops, so a split never cuts one. It also needs
    // the limiter to stay out, since that scales each call by the call's own peak.
    EXPECT_EQ(whole, split);
}

TEST(AecPipeline, LimiterScalesEachCallByItsOwnPeak) {
    AEC aec = passthrough();
    std::vector<float> mic(4096, 0.0f);
    mic[1000] = 2.0f;
    mic[2000] = -1.0f;
    std::vector<float> loud_then_quiet = mic;
    loud_then_quiet.insert(loud_then_quiet.end(), 4096, 0.0f);
    loud_then_quiet[4096 + 1000] = 0.5f;
    std::vector<float> out = process_in_calls(aec, loud_then_quiet, loud_then_quiet, 4096);
    // First call: peak 2.0 (delayed) is scaled to 0.99. Second call: peak 0.5, unchanged.
    EXPECT_NEAR(out[1000 + kDelay], 0.99f, 1e-5f);
    // Everything in the call shares one gain, 0.99 / 2.0 = 0.495, including samples that were
    // already within range.
    EXPECT_NEAR(out[2000 + kDelay], -0.495f, 1e-5f);
    // A gain kept from the first call would give 0.2475 here.
    EXPECT_NEAR(out[4096 + 1000 + kDelay], 0.5f, 1e-5f);
}

TEST(AecLimiter, ScalesOnlyAbovePeakOneAndIgnoresNaN) {
    struct Case {
        std::vector<float> in;
        std::vector<float> expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A peak of exactly 1.0 is left alone. Above it the whole buffer is scaled to a peak of 0.99,
    // so with a peak of 2.0 the sample 0.5 becomes 0.5 x 0.495 = 0.2475. An empty buffer is
    // accepted.
    const std::vector<Case> cases{
        {{0.5f, -1.0f, 1.0f}, {0.5f, -1.0f, 1.0f}},
        {{0.5f, -2.0f, 1.0f}, {0.2475f, -0.99f, 0.495f}},
        {{3.0f}, {0.99f}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<float> x = c.in;
        limit_peak(x);
        ASSERT_EQ(x.size(), c.expected.size());
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.expected[i], 1e-6f);
    }
    // NaN takes no part in the peak, which is then 0.5, so nothing is scaled and the NaN stays for
    // later checks to find.
    std::vector<float> with_nan{nan, 0.5f};
    limit_peak(with_nan);
    EXPECT_TRUE(std::isnan(with_nan[0]));
    EXPECT_EQ(with_nan[1], 0.5f);
}

// The magnitudes feed the mask model; they must be the C library's hypot bit for bit, in the
// vector body and in the scalar tail alike, for huge, tiny and non-finite parts too.
TEST(AecSpectrum, MagnitudesAreTheLibrarysHypotBitForBit) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float max = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // Real and imaginary parts alternate, giving twelve chosen bins. Squaring max overflows and
    // squaring 1e-30 underflows in float, so a plain square root of the sum of squares would fail
    // here; hypot of an infinity and a NaN is infinity.
    std::vector<float> bins{3.0f, 4.0f, -0.0f,  0.0f,   max,   max,   -max,   1.0f,
                            tiny, tiny, 1e-30f, 3e-30f, inf,   nan,   nan,    -inf,
                            nan,  2.0f, 5.0f,   inf,    1e19f, 1e19f, 1e-20f, -1e20f};
    std::uint32_t state = 12345;
    auto random_bits = [&state] {
        state = state * 1664525u + 1013904223u;
        return state;
    };
    // 1001 bins is odd, so a vector body of any even width leaves a scalar tail. Random patterns
    // that are not finite become 0.5; those cases come from the fixed list.
    while (bins.size() < 2 * 1001) {
        const float value = std::bit_cast<float>(random_bits());
        bins.push_back(std::isfinite(value) ? value : 0.5f);
    }
    // No magnitude is negative, so a bin left unwritten would still hold -1 and fail.
    std::vector<float> magnitudes(bins.size() / 2, -1.0f);
    spectrum_magnitudes(bins, magnitudes);
    for (std::size_t k = 0; k < magnitudes.size(); ++k) {
        const float expected = std::hypot(bins[2 * k], bins[2 * k + 1]);
        // Compared as bits because NaN never equals NaN as a float.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(magnitudes[k]),
                  std::bit_cast<std::uint32_t>(expected))
            << "bin " << k << ": " << bins[2 * k] << ", " << bins[2 * k + 1];
    }
}

TEST(AecErrors, ModelAndRunFailuresMapToTheirVariants) {
    struct Case {
        std::string mask;
        std::string time_domain;
        Error::Kind kind;
        std::string text;  // exact text, or empty when it is the runtime's own message
    };
    // All of these pairs load; the failure appears only when process runs them.
    const std::vector<Case> cases{
        {"test/nonfinite_mask.onnx", "test/passthrough_time_domain.onnx", Error::Kind::FftError,
         "inverse transform input has a non-zero imaginary part in its first or last bin"},
        {"test/renamed_mask_output.onnx", "test/passthrough_time_domain.onnx",
         Error::Kind::MissingOutput, "Missing output tensor: Identity"},
        {"test/renamed_state_output.onnx", "test/passthrough_time_domain.onnx",
         Error::Kind::MissingOutput, "Missing output tensor: Identity_1"},
        {"test/double_mask.onnx", "test/passthrough_time_domain.onnx", Error::Kind::OrtError, ""},
        {"test/short_mask.onnx", "test/passthrough_time_domain.onnx", Error::Kind::ShapeError,
         "ShapeError/IncompatibleShape: incompatible shapes"},
        // The time-domain model fed to the mask session: its inputs have other shapes.
        {"test/passthrough_time_domain.onnx", "test/passthrough_time_domain.onnx",
         Error::Kind::OrtError, ""},
    };
    // Four whole hops, since with fewer than 128 samples no model would run and no error could
    // appear.
    std::vector<float> mic = noise(512, 8, 0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        // Argument-dependent lookup also finds std::make_pair for these strings. The helper above
        // wins because the arguments are const, which makes both an exact match, and a
        // non-template is then preferred.
        AEC aec = make_pair(c.mask, c.time_domain);
        auto out = aec.process(mic, mic);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), c.kind) << out.error().text();
        if (!c.text.empty()) {
            EXPECT_EQ(out.error().text(), c.text);
        } else {
            EXPECT_FALSE(out.error().text().empty());
        }
    }
}

TEST(AecErrors, UnloadableModelIsAModelLoadError) {
    std::vector<unsigned char> garbage(100, 0x5a);
    auto good = model_bytes("test/passthrough_time_domain.onnx");
    // Puts the broken bytes in each position in turn. The good model is a time-domain one, yet it
    // also loads as a mask, so the garbage alone causes the failure.
    for (auto [mask, time_domain] : {std::pair{garbage, good}, std::pair{good, garbage}}) {
        auto created = AEC::from_models(mask, time_domain);
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().kind(), Error::Kind::ModelLoadError);
        EXPECT_FALSE(created.error().text().empty());
    }
}

TEST(AecErrors, ShapeErrorTextsNameTheKind) {
    EXPECT_EQ(Error::shape(ShapeErrorKind::IncompatibleLayout).text(),
              "ShapeError/IncompatibleLayout: incompatible memory layout");
}

TEST(AecEmbedded, CreateUsesTheModelsLinkedIn) {
    // The test binary links the pass-through pair.
    auto created = AEC::create();
    ASSERT_TRUE(created) << created.error().text();
    std::vector<float> mic = noise(1024, 9, 0.5f);
    auto out = created->process(mic, std::vector<float>(mic.size(), 0.0f));
    ASSERT_TRUE(out);
    expect_near_all(*out, delayed(mic, kDelay), 2e-6f);
}

// The hand-built suppressor pair must suppress a delayed, reverberant echo of a bursty reference
// and leave the microphone alone while the reference is silent.
TEST(AecSuppressorModels, SuppressesEchoAndKeepsNearEnd) {
    const std::size_t n = 16000 * 6;
    std::vector<float> reference = noise(n, 10, 0.3f);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 8000 >= 4800) reference[i] = 0.0f;  // 300 ms on, 200 ms off
    }
    // Echo path: 20 ms to the direct path, then a 100 ms decaying tail.
    std::vector<float> path(320 + 1600, 0.0f);
    path[320] = 0.5f;
    std::vector<float> tail = noise(1600, 12, 0.05f);
    // Starts at 1 to keep the direct tap. The envelope falls to exp(-6.4), about 0.0017, by the
    // end of the tail.
    for (std::size_t t = 1; t < 1600; ++t) path[320 + t] = tail[t] * std::exp(-0.004f * t);
    std::vector<float> echo(n, 0.0f);
    for (std::size_t k = 0; k < path.size(); ++k) {
        // Plain convolution. Starting at k keeps the unsigned i - k from wrapping below zero.
        for (std::size_t i = k; i < n; ++i) echo[i] += path[k] * reference[i - k];
    }
    AEC echo_only = suppressor();
    std::vector<float> out = process_in_calls(echo_only, echo, reference, 4096);
    // After two seconds of adaptation, the echo must be at least 15 dB down.
    const std::size_t from = 2 * 16000;
    // The input window starts 384 samples before the output window, so both cover the same 64000
    // microphone samples.
    double in_energy = energy(std::span(echo).subspan(from - kDelay, n - from));
    double out_energy = energy(std::span(out).subspan(from, n - from));
    EXPECT_LT(10.0 * std::log10(out_energy / in_energy), -15.0);

    std::vector<float> near = noise(n, 11, 0.2f);
    AEC near_only = suppressor();
    std::vector<float> kept = process_in_calls(near_only, near, std::vector<float>(n, 0.0f), 4096);
    double near_in = energy(std::span(near).subspan(from - kDelay, n - from));
    double near_out = energy(std::span(kept).subspan(from, n - from));
    // Bounded on both sides: the near end may be neither weakened nor boosted by more than half a
    // decibel. The instance is new, so nothing learned from the echo run affects it.
    EXPECT_NEAR(10.0 * std::log10(near_out / near_in), 0.0, 0.5);
}

}  // namespace
}  // namespace zelvar::aec
