/*
 * Checks the echo canceller from its vector kernels up to its complete estimates, on signals made
 * here so that the right answer is known. Seeded noise serves as the reference, and a delayed,
 * filtered copy of it serves as the microphone. The delay, taps or correlation that come back are
 * then compared with the ones put in. Kernels and cached results are held to exact bits, because a
 * different order of additions would round differently, while fitted values get a tolerance. Each
 * test builds its own signals and objects, so the tests can run in any order, but within a test a
 * filter or kept factor carries state from one call to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ZelvarAudioSupport/AcousticEchoCancellation.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/EchoVectorMath.h"

namespace zelvar::audio {
namespace {

using Reason = AcousticEchoCancellationRejectionReason;
// Samples per second. Durations are written as multiples of it, so 5 * kRate is five seconds, and
// a lag of 160 samples is 10 ms.
constexpr std::int64_t kRate = 16000;

// The generator is created anew on each call, so the same seed and count repeat the same signal,
// and signals meant to be unrelated must have different seeds. The default scale of 0.1 gives a
// mean square near 0.1² = 0.01, which the probe test relies on. The standard leaves the algorithm
// of normal_distribution open, so the samples may differ between standard libraries and the
// thresholds must leave room for that.
std::vector<float> noise(std::size_t count, std::uint32_t seed, float scale = 0.1f) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> x(count);
    for (float& v : x) v = normal(generator);
    return x;
}

// y[t] = Σₖ taps[k]·x[t − delay − k] (zero before the signal starts).
std::vector<float> echoOf(const std::vector<float>& x, std::int64_t delay,
                          const std::vector<float>& taps) {
    // The output keeps the input's length, so the part of the echo that would ring on after the
    // last sample is cut off.
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t t = 0; t < x.size(); ++t) {
        // Summing in double and rounding once at the end keeps this model's own error well below
        // the tolerances it is used with.
        double sum = 0.0;
        for (std::size_t k = 0; k < taps.size(); ++k) {
            // The index has to be signed: with a delay of 160, sample t = 5 gives 5 − 160 − 0 =
            // −155, which is skipped as silence before the start. In unsigned arithmetic it would
            // wrap to a huge index. A negative delay is not handled here, since it could point
            // past the end of x.
            const std::int64_t source =
                static_cast<std::int64_t>(t) - delay - static_cast<std::int64_t>(k);
            if (source >= 0)
                sum += static_cast<double>(taps[k]) * x[static_cast<std::size_t>(source)];
        }
        y[t] = static_cast<float>(sum);
    }
    return y;
}

// Takes a by value and adds into that copy, so the caller's signal stays as it was. The loop runs
// over a's length, so b must be at least as long.
std::vector<float> plus(std::vector<float> a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

// A short decaying room response with a direct path.
std::vector<float> roomResponse() {
    // The first tap is the largest, so the correlation peak falls on the echo's delay itself. The
    // squares add up to about 0.0504, a total gain of about 0.2245 or −13 dB, which lies inside
    // the limits the linear estimate accepts.
    return {0.2f, -0.08f, 0.05f, 0.03f, -0.02f, 0.012f, -0.006f, 0.003f};
}

TEST(AcousticEchoCancellationTest, RejectionReasonsHaveTheirTokensInOrder) {
    // Listed in the order of the enumerators, because the loop takes each row's position as the
    // expected numeric value. A reason inserted in the middle must be inserted at the same place
    // here.
    const std::vector<std::pair<Reason, std::string_view>> cases = {
        {Reason::noEligibleWindow, "no-eligible-window"},
        {Reason::insufficientAlignedDuration, "insufficient-aligned-duration"},
        {Reason::referenceBelowPower, "reference-below-power"},
        {Reason::correlationBelowThreshold, "correlation-below-threshold"},
        {Reason::firNonPositiveDefinite, "fir-non-positive-definite"},
        {Reason::firNonfiniteSolution, "fir-nonfinite-solution"},
        {Reason::gainBelowSafeMinimum, "gain-below-safe-minimum"},
        {Reason::gainAboveSafeMaximum, "gain-above-safe-maximum"},
        {Reason::heldOutValidationFailed, "held-out-validation-failed"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
        EXPECT_EQ(rawValue(cases[i].first), cases[i].second);
    }
}

// `count` samples of unit normal noise.
template <typename T>
std::vector<T> normalNoise(std::size_t count, std::mt19937& generator) {
    // The generator comes in by reference and moves on, so successive calls give different
    // vectors. Swapping two calls in a test changes the data of both.
    std::normal_distribution<T> normal(0, 1);
    std::vector<T> x(count);
    for (T& v : x) v = normal(generator);
    return x;
}

// The forms of one vector kernel to hold against the scalar sums: narrow, the one chosen for
// this processor, and wide where the processor has it.
template <typename Kernel>
std::vector<std::pair<const char*, Kernel>> kernelForms(Kernel narrow, Kernel chosen, Kernel wide) {
    std::vector<std::pair<const char*, Kernel>> forms = {{"narrow", narrow}, {"chosen", chosen}};
    // The wide form is only run where the processor has such vectors, since calling it elsewhere
    // could execute instructions the processor lacks. On such a machine the tests cover two forms
    // instead of three.
    if (echo_math::hasWideVectors()) forms.emplace_back("wide", wide);
    return forms;
}

// The several-at-once dot products must give the very bits of the single ones: lengths around
// the lane widths, unequal lengths within one call (the tails past the common part) and
// operands at every alignment.
template <typename T, std::size_t N>
void expectSeveralProductsMatchSingleOnes() {
    // One kernel call is compared with N separate calls of dotProduct, for each form, start offset
    // and row of lengths.
    std::mt19937 generator(11);
    const auto a = normalNoise<T>(80, generator);
    const auto b = normalNoise<T>(90, generator);
    // A run with N = 4 reads only the first four lengths of each row, so the right halves count
    // for N = 8 alone. The longest length is 70. With the largest offset of 3 it reaches element
    // 73 of the 80 in a, and with the largest start of 7 element 77 of the 90 in b. Longer rows
    // need longer vectors.
    const std::size_t cases[][8] = {
        {0, 0, 0, 0, 0, 0, 0, 0},         {1, 2, 3, 4, 5, 6, 7, 8},
        {7, 8, 9, 16, 24, 25, 31, 32},    {17, 16, 15, 14, 13, 9, 8, 1},
        {64, 63, 62, 61, 60, 59, 58, 57}, {33, 0, 70, 8, 70, 41, 3, 66}};
    using Kernel = void (*)(const T*, const T* const[N], const std::size_t[N], T[N]);
    const auto kernels =
        kernelForms<Kernel>(&echo_math::dotProductsNarrow<T, N>, &echo_math::dotProducts<T, N>,
                            &echo_math::dotProductsWide<T, N>);
    // Uneven starts keep the operands of one call from sharing an alignment, so a kernel that
    // assumed aligned loads would be caught.
    const std::size_t starts[8] = {0, 1, 5, 2, 3, 7, 4, 6};
    for (const auto& [name, kernel] : kernels) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            for (const auto& count : cases) {
                const T* operands[N];
                for (std::size_t r = 0; r < N; ++r) {
                    // Operands 0, 3 and 6 move along with a, while the others stay put. The
                    // offsets therefore change the alignment of a relative to some operands and
                    // keep it relative to others within the same call.
                    operands[r] = b.data() + starts[r] + (r % 3 == 0 ? offset : 0);
                }
                // Left uninitialised on purpose of the check: the kernel must write each of the N
                // results itself, also where the length is 0.
                T out[N];
                kernel(a.data() + offset, operands, count, out);
                for (std::size_t r = 0; r < N; ++r) {
                    const T single =
                        echo_math::dotProduct(a.data() + offset, operands[r], count[r]);
                    // The bytes are compared because == would accept 0.0 for −0.0, and a tolerance
                    // would hide a changed order of additions.
                    EXPECT_EQ(std::memcmp(&single, &out[r], sizeof single), 0)
                        << name << " of " << N << " offset " << offset << " count " << count[r]
                        << ": " << out[r] << " vs " << single;
                }
            }
        }
    }
}

TEST(AcousticEchoCancellationTest, SeveralDotProductsAtOnceMatchTheSingleOnesBitForBit) {
    expectSeveralProductsMatchSingleOnes<float, 4>();
    expectSeveralProductsMatchSingleOnes<double, 4>();
    expectSeveralProductsMatchSingleOnes<float, 8>();
    expectSeveralProductsMatchSingleOnes<double, 8>();
}

// Stricter than == in telling 0.0 from −0.0, and looser in accepting two NaNs with the same bits.
// Meant for float and double, whose bytes all belong to the value.
template <typename T>
bool sameBits(T x, T y) {
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// The fused cross and energy sums and the running energies must be the very sums of the single
// dot products, in every form of the kernel and for unequal lengths within one call.
TEST(AcousticEchoCancellationTest, CrossEnergyAndRunningEnergySumsMatchTheSingleOnesBitForBit) {
    std::mt19937 generator(5);
    const auto a = normalNoise<float>(80, generator);
    const auto b = normalNoise<float>(100, generator);
    using Kernel =
        void (*)(const float*, const float* const[4], const std::size_t[4], float[4], float[4]);
    const auto kernels = kernelForms<Kernel>(&echo_math::crossAndEnergiesNarrow<float, 4>,
                                             &echo_math::crossAndEnergies<float, 4>,
                                             &echo_math::crossAndEnergiesWide<float, 4>);
    // The offsets of the second operands are 1, 2, 7 and 20, so the furthest read is 20 + 77 = 97
    // of the 100 samples in b. The row 80, 79, 78, 77 uses a up to its last sample.
    const std::size_t cases[][4] = {{0, 0, 0, 0}, {1, 2, 3, 4}, {80, 79, 78, 77}, {9, 41, 16, 70}};
    for (const auto& [name, kernel] : kernels) {
        for (const auto& count : cases) {
            const float* const others[4] = {b.data() + 1, b.data() + 2, b.data() + 7,
                                            b.data() + 20};
            // Each call yields two results per operand: its product with a, and its product with
            // itself over the same length. Both are checked against separate dot products.
            float cross[4], energy[4];
            kernel(a.data(), others, count, cross, energy);
            for (std::size_t r = 0; r < 4; ++r) {
                EXPECT_TRUE(
                    sameBits(cross[r], echo_math::dotProduct(a.data(), others[r], count[r])))
                    << name << " cross, count " << count[r];
                EXPECT_TRUE(
                    sameBits(energy[r], echo_math::dotProduct(others[r], others[r], count[r])))
                    << name << " energy, count " << count[r];
            }
        }
    }
    // Ascending lengths that include nothing, the whole vector, and values just below, at and just
    // above multiples of eight, where a lane remainder begins or ends.
    const std::vector<std::size_t> counts = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 80};
    // One pass yields the energy of the first counts[i] samples for each i. To match bit for bit,
    // it has to finish each prefix with the same grouping of additions as a dot product of that
    // length, without disturbing the sums it carries on to the next.
    const auto running = echo_math::prefixEnergies(a.data(), counts);
    ASSERT_EQ(running.size(), counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        EXPECT_TRUE(sameBits(running[i], echo_math::dotProduct(a.data(), a.data(), counts[i])))
            << "count " << counts[i];
    }
}

// Lane sums of two by four products, finished with DotLanes to each product's own length, are
// the single dot products' bits (the factorisation goes on this way one column later).
TEST(AcousticEchoCancellationTest, LaneSumsFinishedLaterMatchTheSingleOnesBitForBit) {
    std::mt19937 generator(13);
    const auto a = normalNoise<double>(70, generator);
    const auto b = normalNoise<double>(90, generator);
    using Kernel = void (*)(const double* const[2], const double* const[4], std::size_t,
                            echo_math::DotLanes<double>[2][4]);
    const auto kernels = kernelForms<Kernel>(&echo_math::laneSumsNarrow<double, 2, 4>,
                                             &echo_math::laneSums<double, 2, 4>,
                                             &echo_math::laneSumsWide<double, 2, 4>);
    // The starts within a and b differ, so the eight column and row pairs are all different
    // products. The longest count is 64 + 1 = 65, which reaches 3 + 65 = 68 of 70 in a and 20 + 65
    // = 85 of 90 in b.
    const double* const columns[2] = {a.data(), a.data() + 3};
    const double* const rows[4] = {b.data(), b.data() + 1, b.data() + 9, b.data() + 20};
    for (const auto& [name, kernel] : kernels) {
        for (const std::size_t length : {0, 1, 4, 5, 7, 8, 33, 64}) {
            // The kernel gets only the part that fills whole groups of four, so a length of 33
            // gives 32, and lengths 0 and 1 give 0, leaving all the work to the tail.
            const std::size_t common = length / 4 * 4;
            echo_math::DotLanes<double> lanes[2][4];
            kernel(columns, rows, common, lanes);
            for (std::size_t m = 0; m < 2; ++m) {
                for (std::size_t n = 0; n < 4; ++n) {
                    // The second column runs one element further than the first. For length 7 the
                    // common part is 4 and the counts are 7 and 8, so the second tail is a
                    // complete group of four, which add must treat just as the kernel would have.
                    const std::size_t count = length + m;
                    // Must come before total(): it takes in the elements from common up to count,
                    // which the kernel has not seen.
                    lanes[m][n].add(columns[m], rows[n], common, count);
                    EXPECT_TRUE(sameBits(lanes[m][n].total(),
                                         echo_math::dotProduct(columns[m], rows[n], count)))
                        << name << " length " << count;
                }
            }
        }
    }
}

// Sixteen shifts at once keep each shift's sums in plain sequential order.
TEST(AcousticEchoCancellationTest, ShiftedSumsMatchSequentialLoopsBitForBit) {
    std::mt19937 generator(9);
    const auto a = normalNoise<double>(120, generator);
    const auto b = normalNoise<double>(160, generator);
    using Kernel = void (*)(const double*, const double*, std::size_t, const std::size_t[16],
                            double[16], double[16]);
    const auto kernels =
        kernelForms<Kernel>(&echo_math::shiftedSumsNarrow<16>, &echo_math::shiftedSums<16>,
                            &echo_math::shiftedSumsWide<16>);
    for (const auto& [name, kernel] : kernels) {
        for (const std::size_t first : {0, 3, 21}) {
            std::size_t counts[16];
            // The lengths differ from shift to shift and do not fall steadily: q = 5 gives 120 −
            // 35 = 85, while q = 6 gives 120 − 42 % 40 = 118. The furthest read of b is at q = 12
            // with first = 21, where 116 + 21 + 12 = 149 of its 160 elements are used.
            for (std::size_t q = 0; q < 16; ++q) counts[q] = 120 - (q * 7) % 40;
            double cross[16], energy[16];
            kernel(a.data(), b.data(), first, counts, cross, energy);
            for (std::size_t q = 0; q < 16; ++q) {
                // The expected sums are written out as plain loops instead of calls to dotProduct,
                // because these kernels promise one running sum per shift, and sums split over
                // lanes would round differently.
                double c = 0.0;
                double e = 0.0;
                for (std::size_t j = 0; j < counts[q]; ++j) {
                    c += a[j] * b[j + first + q];
                    e += b[j + first + q] * b[j + first + q];
                }
                EXPECT_TRUE(sameBits(c, cross[q])) << name << " shift " << first + q;
                EXPECT_TRUE(sameBits(e, energy[q])) << name << " shift " << first + q;
            }
        }
    }
}

// Every lag's correlation, on both sides of zero and near the minimum overlap, is the one the
// three single dot products of its overlap give; the best of a range is found among them.
TEST(AcousticEchoCancellationTest, BestCorrelationGivesEachLagTheSumsOfItsOwnOverlap) {
    std::mt19937 generator(3);
    std::normal_distribution<float> normal(0, 1);
    // The lengths differ so that positive and negative lags are limited by different signals, and
    // an overlap computed from the wrong one shows up.
    std::vector<float> system(300), microphone(257);
    for (float& v : system) v = normal(generator);
    for (std::size_t i = 0; i < microphone.size(); ++i) {
        // An echo 17 samples late with gain 0.6 under noise of 0.3. The correlation to expect at
        // lag 17 is about 0.6 / √(0.36 + 0.09) ≈ 0.89, far above what chance gives at other lags
        // with a long overlap.
        microphone[i] = (i >= 17 ? 0.6f * system[i - 17] : 0.0f) + 0.3f * normal(generator);
    }
    const auto expected = [&](std::int64_t lag) {
        // A positive lag skips the start of the microphone, a negative one the start of the
        // reference. Lag 17 pairs microphone[17] with system[0] and overlaps by min(257 − 17, 300)
        // = 240 samples. Lag −100 pairs microphone[0] with system[100] and overlaps by min(257,
        // 200) = 200.
        const std::int64_t j = std::max<std::int64_t>(-lag, 0);
        const std::int64_t i = std::max<std::int64_t>(lag, 0);
        const std::int64_t overlap = std::min<std::int64_t>(257 - i, 300 - j);
        // For these lengths an overlap of 25 samples is the least that counts. Lag 232 still has
        // 257 − 232 = 25, while lag 233 has 24 and is worth 0. At the outer lags the overlap is
        // zero or negative, so this return must come before the conversion to an unsigned count.
        if (overlap < 25 || overlap <= 0) return 0.0f;
        const auto n = static_cast<std::size_t>(overlap);
        const float* r = system.data() + j;
        const float* m = microphone.data() + i;
        const float energy = echo_math::dotProduct(r, r, n) * echo_math::dotProduct(m, m, n);
        // Written as a negated comparison so that a NaN energy is turned away along with zero,
        // before the division.
        if (!(energy > 0.0f)) return 0.0f;
        return echo_math::dotProduct(r, m, n) / std::sqrt(energy);
    };
    AcousticEchoCancellation::BestCorrelation best{-300, 0.0f};
    // A range of a single lag makes the search return that lag's own value, which exposes each
    // correlation and not just the winner.
    for (std::int64_t lag = -300; lag <= 300; ++lag) {
        const auto one =
            AcousticEchoCancellation::findBestCorrelation(system, microphone, lag, lag);
        EXPECT_TRUE(sameBits(one.correlation, expected(lag))) << "lag " << lag;
        // The strict comparison keeps the earlier of two equal magnitudes, the same rule the
        // search follows.
        if (std::fabs(expected(lag)) > std::fabs(best.correlation)) best = {lag, expected(lag)};
    }
    const auto found = AcousticEchoCancellation::findBestCorrelation(system, microphone, -300, 300);
    EXPECT_EQ(found.lag, 17);
    EXPECT_EQ(found.lag, best.lag);
    EXPECT_TRUE(sameBits(found.correlation, best.correlation));
}

// A kept reference factor serves further fits against the very same reference only, and every
// fit gives the taps a fresh one gives.
TEST(AcousticEchoCancellationTest, KeptReferenceFactorGivesTheTapsOfAFreshFit) {
    std::mt19937 generator(21);
    std::normal_distribution<float> normal(0, 1);
    const auto noise = [&](std::size_t n) {
        std::vector<float> x(n);
        for (float& v : x) v = normal(generator);
        return x;
    };
    // Four thousand samples are far more than the 64 taps fitted, so the normal equations of this
    // noise have a unique, well determined solution. The microphones are unrelated noise, which is
    // enough here since only equality of two fits is tested.
    const auto reference = noise(4000);
    auto otherReference = reference;
    otherReference[1234] += 0.25f;  // one sample apart
    const auto firstMicrophone = noise(4000);
    const auto secondMicrophone = noise(4000);
    // Shared by all the fits below, so their order is part of the test: each fit meets the factor
    // that the one before it left behind.
    AcousticEchoCancellationReferenceFactor kept;
    const struct {
        const char* name;
        const std::vector<float>* system;
        const std::vector<float>* microphone;
        std::int64_t taps;
    } fits[] = {
        {"first", &reference, &firstMicrophone, 64},
        {"same reference", &reference, &secondMicrophone, 64},
        {"fewer taps", &reference, &secondMicrophone, 32},
        {"reference one sample apart", &otherReference, &secondMicrophone, 32},
        {"back to the first", &reference, &firstMicrophone, 32},
    };
    // Only the second fit has the same reference and tap count as its predecessor. The third
    // changes the number of taps, the fourth one sample of the reference, and the fifth the
    // reference again, so a factor reused on too loose a match would give different taps.
    for (const auto& fit : fits) {
        SCOPED_TRACE(fit.name);
        const auto fresh =
            AcousticEchoCancellation::fitFIR(*fit.system, *fit.microphone, -5, fit.taps);
        const auto keeping =
            AcousticEchoCancellation::fitFIR(*fit.system, *fit.microphone, -5, fit.taps, kept);
        ASSERT_TRUE(fresh.has_value());
        ASSERT_TRUE(keeping.has_value());
        ASSERT_EQ(fresh->size(), keeping->size());
        EXPECT_EQ(std::memcmp(fresh->data(), keeping->data(), fresh->size() * sizeof(float)), 0);
        // After a fit the kept object describes that fit's reference and tap count, whether or not
        // its factor was reused. This is what the next fit is compared against.
        EXPECT_EQ(kept.system, *fit.system);
        EXPECT_EQ(kept.length, fit.taps);
    }
    // A refused fit leaves nothing kept.
    EXPECT_EQ(AcousticEchoCancellation::fitFIR(std::vector<float>(4000, 0.0f), firstMicrophone, 0,
                                               32, kept)
                  .error(),
              Reason::firNonPositiveDefinite);
    // The last successful fit had filled the object, so an empty reference shows that the refusal
    // cleared it. A factor from before the refusal can then not be mistaken for a current one.
    EXPECT_TRUE(kept.system.empty());
}

TEST(AcousticEchoCancellationTest, BlockAverage) {
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(AcousticEchoCancellation::blockAverage(x, 1), x);
    EXPECT_EQ(AcousticEchoCancellation::blockAverage(x, 0), x);
    // Only whole blocks are averaged: (1 + 2) / 2 = 1.5, then 3.5 and 5.5, and the seventh sample
    // is dropped. For the same reason a block of 8 gives nothing from 7 samples, while sizes 0 and
    // 1 return the input unchanged.
    EXPECT_EQ(AcousticEchoCancellation::blockAverage(x, 2), (std::vector<float>{1.5f, 3.5f, 5.5f}));
    EXPECT_EQ(AcousticEchoCancellation::blockAverage(x, 3), (std::vector<float>{2.0f, 5.0f}));
    EXPECT_TRUE(AcousticEchoCancellation::blockAverage(x, 8).empty());
}

TEST(AcousticEchoCancellationTest, BestCorrelationKeepsTheEarlierOfEqualPeaksAndItsSign) {
    // An alternating signal correlates with itself at exactly −1 one sample either way.
    std::vector<float> alternating(20);
    for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -1.0f : 1.0f;
    const auto best =
        AcousticEchoCancellation::findBestCorrelation(alternating, alternating, -1, 1);
    // Lags −1, 0 and 1 all have magnitude 1, as −1, +1 and −1, so the result is the first of them
    // and keeps its sign. The comparison can be exact because the sums are small whole numbers:
    // −19 / √(19 · 19) = −1.
    EXPECT_EQ(best.lag, -1);
    EXPECT_EQ(best.correlation, -1.0f);

    // Lags whose overlap is below the minimum (8 samples for short signals) count as 0, so the
    // best stays at the lower bound with 0.
    const auto tooFar =
        AcousticEchoCancellation::findBestCorrelation(alternating, alternating, 13, 19);
    // With 20 samples, lag 13 leaves an overlap of 7, one too few, and the later lags leave less
    // still.
    EXPECT_EQ(tooFar.lag, 13);
    EXPECT_EQ(tooFar.correlation, 0.0f);
    const auto lastCounted =
        AcousticEchoCancellation::findBestCorrelation(alternating, alternating, 12, 12);
    EXPECT_EQ(lastCounted.correlation, 1.0f);  // 8 samples of overlap at lag 12
}

TEST(AcousticEchoCancellationTest, SeedFindsTheDelayOfAnEcho) {
    const auto reference = noise(5 * kRate, 1);
    struct Case {
        const char* name;
        std::vector<float> microphone;
        std::optional<double> hint;
        std::int64_t baseDelay;
        float minimumCorrelation;
    };
    const auto delayed160 = echoOf(reference, 160, {1.0f});
    const auto inverted = echoOf(reference, 480, {-0.5f});
    const auto room =
        plus(echoOf(reference, 640, roomResponse()), noise(reference.size(), 2, 0.002f));
    // One second lies outside the coarse search (−0.2 … +0.3 s): only the hint finds it.
    const auto late = echoOf(reference, kRate, {0.3f});
    const std::vector<Case> cases = {
        {"delayed by 10 ms", delayed160, std::nullopt, 32, 0.99f},
        {"inverted", inverted, std::nullopt, 480 - 128, 0.99f},
        {"room", room, std::nullopt, 640 - 128, 0.8f},
        {"late, hinted", late, 1.0, kRate - 128, 0.99f},
        {"late, hint off by 0.1 s", late, 0.9, kRate - 128, 0.99f},
    };
    // The base delay is the lag of the peak minus 128, so an echo at 160 gives 32 and one at 640
    // gives 512. In the room case the taps share the energy, and the direct path alone explains
    // about 0.2 / 0.2245 ≈ 0.89 of it, which is why that case asks for 0.8 only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seed =
            AcousticEchoCancellation::correlationSeedResult(reference, c.microphone, kRate, c.hint);
        ASSERT_TRUE(seed.has_value()) << rawValue(seed.error());
        EXPECT_EQ(seed->baseDelay, c.baseDelay);
        EXPECT_GE(std::fabs(seed->correlation), c.minimumCorrelation);
        EXPECT_EQ(seed->system.size(), reference.size());
        EXPECT_EQ(seed->microphone.size(), reference.size());
    }
    const auto inv =
        AcousticEchoCancellation::correlationSeedResult(reference, inverted, kRate, {});
    // The loop above looks at magnitudes only; this shows that the sign of an inverted echo
    // survives in the result.
    EXPECT_LT(inv->correlation, 0.0f);
}

// The hint's window starts at the lag ⌊(hint − 0.15) × decimated rate⌋, rounded down: with a
// negative hint the lag just below the truncated bound is still searched.
TEST(AcousticEchoCancellationTest, TheHintWindowsLowerEndIsRoundedDown) {
    // The roles are turned round: the microphone is the source and the reference a delayed copy of
    // it, which makes the lag negative. One decimated sample stands for 8 samples, so the
    // decimated rate is 2000 per second.
    const auto microphone = noise(5 * kRate, 5);
    // The reference carries what the microphone heard 1301 decimated samples (650.5 ms) earlier.
    const auto system = echoOf(microphone, 1301 * 8, {1.0f});
    // Centred on the lag, and with the lag at the window's lower end (−1300.6 → −1301).
    for (const double hint : {-0.6505, -0.5003}) {
        SCOPED_TRACE(hint);
        const auto seed =
            AcousticEchoCancellation::correlationSeedResult(system, microphone, kRate, hint);
        ASSERT_TRUE(seed.has_value()) << rawValue(seed.error());
        // The peak is at −1301 · 8 = −10408 samples and the base delay 128 before it, at −10536.
        // With the second hint, (−0.5003 − 0.15) · 2000 = −1300.6 would become −1300 if cut
        // towards zero, and the search would start one lag after the peak.
        EXPECT_EQ(seed->baseDelay, -1301 * 8 - 128);
        EXPECT_GE(std::fabs(seed->correlation), 0.99f);
    }
}

TEST(AcousticEchoCancellationTest, SeedRefusals) {
    const auto reference = noise(5 * kRate, 3);
    const std::vector<float> silence(reference.size(), 0.0f);
    const auto late = echoOf(reference, kRate, {0.3f});
    const auto unrelated = noise(reference.size(), 4);
    // 47840 / 16000 = 2.99 s, or 160 samples short of three seconds.
    const std::vector<float> short299(reference.begin(), reference.begin() + 47840);
    struct Case {
        const char* name;
        std::vector<float> system;
        std::vector<float> microphone;
        std::int64_t rate;
        std::optional<double> hint;
        Reason reason;
    };
    // The silent reference is reported as lacking power and not as uncorrelated, so the power test
    // has to come before the correlation. An infinite hint must end in the same refusal as no
    // hint, without reaching the arithmetic of the search window as a usable number.
    const std::vector<Case> cases = {
        {"2.99 s", short299, short299, kRate, {}, Reason::insufficientAlignedDuration},
        {"rate 0", reference, reference, 0, {}, Reason::insufficientAlignedDuration},
        {"silent reference", silence, reference, kRate, {}, Reason::referenceBelowPower},
        {"unrelated microphone",
         reference,
         unrelated,
         kRate,
         {},
         Reason::correlationBelowThreshold},
        {"late without hint", reference, late, kRate, {}, Reason::correlationBelowThreshold},
        {"late, hint beyond 2 s", reference, late, kRate, 2.5, Reason::correlationBelowThreshold},
        {"late, hint not finite", reference, late, kRate, std::numeric_limits<double>::infinity(),
         Reason::correlationBelowThreshold},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seed =
            AcousticEchoCancellation::correlationSeedResult(c.system, c.microphone, c.rate, c.hint);
        // An assertion that ends the test, because error() has no meaning on a result that holds a
        // value.
        ASSERT_FALSE(seed.has_value());
        EXPECT_EQ(seed.error(), c.reason);
    }
}

TEST(AcousticEchoCancellationTest, FitRecoversARoomResponse) {
    const auto reference = noise(4 * kRate, 5);
    const auto taps = roomResponse();
    // Fits that start a few samples before the direct path; lags on both sides of zero and tap
    // counts that are not multiples of four.
    struct Case {
        std::int64_t echoDelay;
        std::int64_t lead;
        std::int64_t length;
    };
    // The first lag fitted is the delay minus the lead: 300 − 4 = 296, 2 − 5 = −3, 1 − 3 = −2 and
    // 130 − 2 = 128. In each case lead + 8 stays within the length, so the whole response fits
    // into the taps.
    for (const Case c : {Case{300, 4, 16}, Case{2, 5, 19}, Case{1, 3, 37}, Case{130, 2, 13}}) {
        SCOPED_TRACE(testing::Message() << "delay " << c.echoDelay << " length " << c.length);
        const auto microphone = echoOf(reference, c.echoDelay, taps);
        const auto fit =
            AcousticEchoCancellation::fitFIR(reference, microphone, c.echoDelay - c.lead, c.length);
        ASSERT_TRUE(fit.has_value());
        ASSERT_EQ(fit->size(), static_cast<std::size_t>(c.length));
        const auto lead = static_cast<std::size_t>(c.lead);
        for (std::size_t k = 0; k < fit->size(); ++k) {
            // Tap k stands for lag delay − lead + k, so the response starts at index lead. With
            // delay 2 and lead 5, tap 5 is lag −3 + 5 = 2 and should be 0.2, while taps 0 to 4
            // should be near zero.
            const float expected = k >= lead && k < lead + taps.size() ? taps[k - lead] : 0.0f;
            EXPECT_NEAR((*fit)[k], expected, 2e-3f) << "tap " << k;
        }
    }
}

TEST(AcousticEchoCancellationTest, FitRefusals) {
    const auto reference = noise(kRate, 6);
    auto withNaN = reference;
    withNaN[100] = std::numeric_limits<float>::quiet_NaN();
    auto withInfinity = reference;
    // Placed in the very last sample, so that a check or sum that stops early would miss it.
    withInfinity.back() = std::numeric_limits<float>::infinity();
    const std::vector<float> silence(reference.size(), 0.0f);
    // Energies beyond the float range make the normal equations overflow.
    std::vector<float> huge(reference.size());
    // The samples themselves stay finite at around 1e29, but their squares are around 1e58, past
    // the largest float of about 3.4e38. Checking the input for finite values is therefore not
    // enough to catch this case.
    for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = reference[i] * 1e30f;
    struct Case {
        const char* name;
        std::vector<float> system;
        std::vector<float> microphone;
        std::int64_t length;
        Reason reason;
    };
    // A reference of zeros has zero energy at each lag, so the factorisation finds no positive
    // pivot, and asking for no taps is reported with the same reason. Bad values and overflow have
    // a reason of their own.
    const std::vector<Case> cases = {
        {"no taps", reference, reference, 0, Reason::firNonPositiveDefinite},
        {"NaN in the reference", withNaN, reference, 8, Reason::firNonfiniteSolution},
        {"infinity in the microphone", reference, withInfinity, 8, Reason::firNonfiniteSolution},
        {"silent reference", silence, reference, 8, Reason::firNonPositiveDefinite},
        {"overflowing energy", huge, huge, 8, Reason::firNonfiniteSolution},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fit = AcousticEchoCancellation::fitFIR(c.system, c.microphone, 0, c.length);
        ASSERT_FALSE(fit.has_value());
        EXPECT_EQ(fit.error(), c.reason);
    }
}

TEST(AcousticEchoCancellationTest, Probes) {
    const auto reference = noise(6 * kRate, 7);
    const auto microphone = echoOf(reference, 800, {0.3f});
    const std::vector<float> silence(reference.size(), 0.0f);
    const auto unrelated = noise(reference.size(), 8);
    // Copies the first n samples; n must not exceed the length of x.
    const auto cut = [](const std::vector<float>& x, std::size_t n) {
        return std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
    };

    const auto full = AcousticEchoCancellation::probe(reference, microphone, kRate);
    ASSERT_TRUE(full.has_value());
    EXPECT_GT(full->correlation, 0.9f);
    // Noise of scale 0.1 has a mean square near 0.1² = 0.01.
    EXPECT_NEAR(full->referenceMeanSquare, 0.01f, 0.001f);

    struct Case {
        const char* name;
        std::vector<float> system;
        std::vector<float> microphone;
        std::optional<Reason> probeReason;
        std::optional<Reason> powerReason;
    };
    // Each case names two outcomes, since the power-only probe skips the correlation: an unrelated
    // microphone fails the full probe and passes the other. In the 1600-sample case the echo
    // arrives after 800 samples, so only 800 pairs overlap at the right lag, and that must be
    // enough.
    const std::vector<Case> cases = {
        // 1600 samples are examined; 1599 are too few.
        {"1600 samples", cut(reference, 1600), cut(microphone, 1600), std::nullopt, std::nullopt},
        {"1599 samples", cut(reference, 1599), cut(microphone, 1599),
         Reason::insufficientAlignedDuration, Reason::insufficientAlignedDuration},
        {"silent reference", silence, microphone, Reason::referenceBelowPower,
         Reason::referenceBelowPower},
        {"unrelated microphone", reference, unrelated, Reason::correlationBelowThreshold,
         std::nullopt},
        {"echo", reference, microphone, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = AcousticEchoCancellation::probe(c.system, c.microphone, kRate);
        const auto power = AcousticEchoCancellation::powerOnlyProbe(c.system, c.microphone, kRate);
        if (c.probeReason) {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error(), *c.probeReason);
        } else {
            EXPECT_TRUE(p.has_value());
        }
        if (c.powerReason) {
            ASSERT_FALSE(power.has_value());
            EXPECT_EQ(power.error(), *c.powerReason);
        } else {
            ASSERT_TRUE(power.has_value());
            // Zero stands for a correlation that was not measured, so callers must not read it as
            // a poor match.
            EXPECT_EQ(power->correlation, 0.0f);
            EXPECT_GT(power->referenceMeanSquare, 0.005f);
        }
    }
    // The power-only probe reads only the microphone's length.
    const auto power = AcousticEchoCancellation::powerOnlyProbe(reference, silence, kRate);
    // A silent microphone of the right length passes, and the power reported equals the one the
    // full probe gives for the same reference.
    ASSERT_TRUE(power.has_value());
    EXPECT_EQ(power->referenceMeanSquare,
              AcousticEchoCancellation::probe(reference, microphone, kRate)->referenceMeanSquare);
}

TEST(AcousticEchoCancellationTest, HeldOutTest) {
    const auto reference = noise(3 * kRate, 9);
    const auto echo = echoOf(reference, 400, {0.5f});
    const auto inverted = echoOf(reference, 400, {-0.5f});
    const auto unrelated = noise(reference.size(), 10);
    // A path of one tap of 0.5 at the peak, 128 taps after the base delay.
    AcousticEchoCancellationEstimate estimate{400 - 128, std::vector<float>(512, 0.0f), 0.9f, 0.0f};
    // The tap's delay is the base delay plus its index, 272 + 128 = 400, the delay of the echo
    // made above.
    estimate.coefficients[128] = 0.5f;
    auto weak = estimate;
    weak.coefficients[128] = 1.5f;  // predicts three times the echo: gain 1/3
    const auto n = static_cast<std::int64_t>(reference.size());
    struct Case {
        const char* name;
        const std::vector<float>* microphone;
        const AcousticEchoCancellationEstimate* estimate;
        std::int64_t heldOutStart;
        bool passes;
    };
    // The reference has 48000 samples, so n − 16000 holds out the last second and n − 1600 the
    // last tenth of one. Starts outside the signal must give false instead of reading out of
    // bounds. The inverted echo matches the prediction in shape but needs a gain of −1, so a good
    // match alone does not pass.
    const std::vector<Case> cases = {
        {"matching echo", &echo, &estimate, n - 16000, true},
        {"exactly 1600 held-out samples", &echo, &estimate, n - 1600, true},
        {"1599 held-out samples", &echo, &estimate, n - 1599, false},
        {"negative start", &echo, &estimate, -1, false},
        {"start at the end", &echo, &estimate, n, false},
        {"inverted echo: negative gain", &inverted, &estimate, n - 16000, false},
        {"unrelated microphone", &unrelated, &estimate, n - 16000, false},
        {"prediction three times too strong", &echo, &weak, n - 16000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AcousticEchoCancellation::validatesHeldOutPath(reference, *c.microphone,
                                                                 c.heldOutStart, *c.estimate),
                  c.passes);
    }
    // A delay that leaves no reference to filter fails.
    auto beyond = estimate;
    // With a delay of n, sample t would need reference sample t − n, which is negative for each t
    // in the signal.
    beyond.baseDelaySamples = n;
    EXPECT_FALSE(
        AcousticEchoCancellation::validatesHeldOutPath(reference, echo, n - 16000, beyond));
}

TEST(AcousticEchoCancellationTest, StreamingFilterIgnoresBlockBoundaries) {
    const auto x = noise(5000, 11);
    const std::vector<float> taps = {0.5f, -0.25f, 0.125f, 0.0625f, -0.03125f};
    // The result for the signal in one piece is what the split runs below must reproduce.
    StreamingEchoReferenceFilter whole(taps);
    const auto expected = whole.process(x);
    // The output is the convolution of the signal with the taps, zeros before it.
    const auto direct = echoOf(x, 0, taps);
    // A small tolerance is allowed here because echoOf sums in double and the filter may round in
    // another way. The runs of the filter against each other get none.
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(expected[i], direct[i], 1e-6f) << i;

    for (const std::vector<std::size_t>& sizes :
         {std::vector<std::size_t>{1, 1, 1, 4997}, {4, 3, 2000, 2993}, {2500, 2500}}) {
        // A new filter for each split, since the samples remembered from the previous run would
        // otherwise leak into the first outputs. The sizes of a split must add up to 5000. Blocks
        // of 1, 3 and 4 are shorter than the five taps, so the history has to be pieced together
        // from several blocks.
        StreamingEchoReferenceFilter filter(taps);
        std::vector<float> out;
        std::size_t at = 0;
        for (std::size_t size : sizes) {
            const auto block = filter.process(std::span<const float>(x).subspan(at, size));
            ASSERT_EQ(block.size(), size);
            out.insert(out.end(), block.begin(), block.end());
            at += size;
        }
        EXPECT_EQ(out, expected);
    }
}

TEST(AcousticEchoCancellationTest, StreamingFilterEdges) {
    const std::vector<float> block = {1.0f, 2.0f, 3.0f};
    StreamingEchoReferenceFilter none(std::vector<float>{});
    // Without taps the filter passes its input through, where a plain convolution with no taps
    // would give zeros.
    EXPECT_EQ(none.process(block), block);
    StreamingEchoReferenceFilter single(std::vector<float>{2.0f});
    EXPECT_EQ(single.process(block), (std::vector<float>{2.0f, 4.0f, 6.0f}));
    // A single tap needs no earlier samples, so the second call gives the same output as the
    // first.
    EXPECT_EQ(single.process(block), (std::vector<float>{2.0f, 4.0f, 6.0f}));
    EXPECT_TRUE(single.process({}).empty());
    // Taps longer than the block reach back across several blocks.
    StreamingEchoReferenceFilter longer(std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(longer.process(block), (std::vector<float>{0.0f, 0.0f, 0.0f}));
    // The only nonzero tap delays by four samples. The second block covers times 3, 4 and 5, which
    // need samples −1, 0 and 1, that is 0, 1 and 2.
    EXPECT_EQ(longer.process(block), (std::vector<float>{0.0f, 1.0f, 2.0f}));
}

TEST(AcousticEchoCancellationTest, LinearEstimateOfARoom) {
    const auto reference = noise(5 * kRate, 12);
    const auto taps = roomResponse();
    const auto microphone = plus(echoOf(reference, 640, taps), noise(reference.size(), 13, 0.001f));
    const auto estimate =
        AcousticEchoCancellationRenderer::estimateResultForBackend(reference, microphone, {});
    ASSERT_TRUE(estimate.has_value()) << rawValue(estimate.error());
    // The estimate starts 128 taps before the peak at 640, so the response is expected from tap
    // 128 onwards.
    EXPECT_EQ(estimate->baseDelaySamples, 640 - 128);
    ASSERT_EQ(estimate->coefficients.size(), 512u);
    double norm = 0.0;
    for (std::size_t k = 0; k < 512; ++k) {
        const float expected = k >= 128 && k < 128 + taps.size() ? taps[k - 128] : 0.0f;
        EXPECT_NEAR(estimate->coefficients[k], expected, 3e-3f) << "tap " << k;
        norm += static_cast<double>(estimate->coefficients[k]) * estimate->coefficients[k];
    }
    // The gain is the root of the summed squares of the fitted taps in decibels, here about 20 ·
    // log10(0.2245) ≈ −13 dB. It is computed from the estimate's own taps, so the tolerance covers
    // rounding only and not the error of the fit.
    EXPECT_NEAR(estimate->echoGainDb, 20.0 * std::log10(std::sqrt(norm)), 1e-3);
    EXPECT_GT(estimate->correlation, 0.8f);
    // The fitted path passes the held-out test on samples it was not fitted on.
    const auto held = AcousticEchoCancellationRenderer::estimateResultForBackend(
        std::span(reference).first(4 * kRate), std::span(microphone).first(4 * kRate), {});
    // This estimate saw the first four seconds only. The test that follows gets the full signals
    // and starts at sample 64000, so it judges the path on the fifth second.
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(
        AcousticEchoCancellation::validatesHeldOutPath(reference, microphone, 4 * kRate, *held));
}

TEST(AcousticEchoCancellationTest, LinearEstimateGainLimits) {
    const auto reference = noise(4 * kRate, 14);
    struct Case {
        float gain;
        std::optional<Reason> reason;
    };
    // With a single tap the gain in decibels is 20 · log10(gain): about −66, −54, −9.4 and −8 for
    // the four cases. The limits thus lie between the first two and the last two. Scaling does not
    // change the correlation, so the gain alone decides the outcome.
    const std::vector<Case> cases = {
        {0.0005f, Reason::gainBelowSafeMinimum},
        {0.002f, std::nullopt},
        {0.34f, std::nullopt},
        {0.4f, Reason::gainAboveSafeMaximum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gain);
        const auto microphone = echoOf(reference, 200, {c.gain});
        const auto estimate =
            AcousticEchoCancellationRenderer::estimateResultForBackend(reference, microphone, {});
        if (c.reason) {
            ASSERT_FALSE(estimate.has_value());
            EXPECT_EQ(estimate.error(), *c.reason);
        } else {
            ASSERT_TRUE(estimate.has_value()) << rawValue(estimate.error());
            EXPECT_NEAR(estimate->echoGainDb, 20.0f * std::log10(c.gain), 0.05f);
        }
    }
}

TEST(AcousticEchoCancellationTest, AdaptiveEstimateSeedsAroundTheClockModelsLag) {
    const auto reference = noise(5 * kRate, 15);
    // 1.2 s: outside the plain coarse search, found around the model's lag.
    const auto microphone = echoOf(reference, 19200, {0.8f});
    // The 1.2 is the lag in seconds and matches the echo, 19200 / 16000 = 1.2. Changing one
    // without the other moves the echo away from where the search looks.
    const AcousticEchoClockModel clock{0.0, 1.2, 100.0, 1.0, 5};
    const auto estimate =
        AcousticEchoCancellationRenderer::estimateResultForBackend(reference, microphone, clock);
    ASSERT_TRUE(estimate.has_value()) << rawValue(estimate.error());
    EXPECT_EQ(estimate->baseDelaySamples, 19200 - 128);
    // With a clock model the result carries only the base delay and the correlation. The taps are
    // empty and the gain is 0, which here means not measured and not a gain of 0 dB.
    EXPECT_TRUE(estimate->coefficients.empty());
    EXPECT_EQ(estimate->echoGainDb, 0.0f);
    // A strong echo is no refusal on this path: no filter is fitted and no gain tested.
    const auto loud = echoOf(reference, 800, {3.0f});
    // This echo lies at 800 / 16000 = 0.05 s, far from the model's 1.2 s, so the usual range near
    // zero must still be searched beside the model's window. Its gain of 3 is well above the 0.4
    // that the path without a clock refuses.
    EXPECT_TRUE(AcousticEchoCancellationRenderer::estimateResultForBackend(reference, loud, clock)
                    .has_value());
    const auto plain =
        AcousticEchoCancellationRenderer::estimateResultForBackend(reference, microphone, {});
    ASSERT_FALSE(plain.has_value());
    // The same two signals without the clock are refused, which shows that the model's lag made
    // the difference above.
    EXPECT_EQ(plain.error(), Reason::correlationBelowThreshold);
}

}  // namespace
}  // namespace zelvar::audio
