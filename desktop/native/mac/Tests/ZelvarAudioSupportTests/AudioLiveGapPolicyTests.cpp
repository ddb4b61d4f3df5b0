/*
 * Checks three gap policies as plain decision tables: what to do with a live timeline step, how
 * much of two long gaps is shared, and where audio lands after a wake. A row holds the arguments
 * and the full expected decision, so a re-anchoring row checks its millisecond count as well as
 * its kind. Rows share no state and may be reordered; the boundary rows fix on which side of a
 * limit equality falls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ZelvarAudioSupport/AudioCommonGapPolicy.h"
#include "ZelvarAudioSupport/AudioLiveGapPolicy.h"
#include "ZelvarAudioSupport/AudioWakeArrivalPolicy.h"

namespace zelvar::audio {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^63 ms expressed in seconds: exactly representable, and one past the 64-bit range.
constexpr double kTwoTo63MsInSeconds = 9223372036854775808.0 / 1000;

TEST(AudioLiveGapPolicyTest, DecisionTable) {
    using D = AudioLiveGapDecision;
    using K = D::Kind;
    // The rows place this threshold at 0.01 s or above and below 0.02 s, because 0.01 keeps and
    // 0.02 fills. The row with 0.0 against a threshold of 0.0 shows that a step equal to its
    // threshold is kept.
    const double sys = AudioLiveGapPolicy::systemFillThresholdSeconds;
    struct Case {
        double d;
        std::optional<double> g;
        double h;
        D expected;
    };
    // An observed gap counts as agreeing up to 1 s of difference: 0.3 against 0.25 fills, while
    // 0.3 against 2.0 is 1.7 s apart and re-anchors with 2000 ms. 12.0 against 11.0 agrees and is
    // long, so it stays sparse. 1.0005 s becomes 1001 ms, rounded rather than cut. In the last row
    // the next lower double is 2 s less; times 1000 it rounds to 2^63 - 2048, which still fits.
    const std::vector<Case> cases = {
        // Without an observed gap.
        {0.005, std::nullopt, sys, D::of(K::keep)},
        {0.01, std::nullopt, sys, D::of(K::keep)},
        {0.02, std::nullopt, sys, D::of(K::fill)},
        {-0.003, std::nullopt, sys, D::of(K::clampOverlap)},
        {0.0, std::nullopt, 0.0, D::of(K::keep)},
        {6.0, std::nullopt, sys, D::of(K::reanchorWithoutFill)},
        {5.0, std::nullopt, sys, D::of(K::fill)},
        {0.04, std::nullopt, AudioLiveGapPolicy::micFillThresholdSeconds, D::of(K::keep)},
        {0.06, std::nullopt, AudioLiveGapPolicy::micFillThresholdSeconds, D::of(K::fill)},
        {-100.0, std::nullopt, sys, D::of(K::clampOverlap)},
        // Invalid inputs.
        {kNaN, std::nullopt, sys, D::of(K::rejectInvalid)},
        {kInf, 1.0, sys, D::of(K::rejectInvalid)},
        {0.02, std::nullopt, -0.01, D::of(K::rejectInvalid)},
        {0.02, std::nullopt, kNaN, D::of(K::rejectInvalid)},
        {0.02, std::nullopt, kInf, D::of(K::rejectInvalid)},
        {0.3, kInf, sys, D::of(K::rejectInvalid)},
        {0.3, kNaN, sys, D::of(K::rejectInvalid)},
        // With an observed gap.
        {0.3, 0.25, sys, D::of(K::fill)},
        {0.3, 2.0, sys, D::reanchorPreservingObservedGap(2000)},
        {12.0, 11.5, sys, D::of(K::preserveSparseGap)},
        {12.0, 11.0, sys, D::of(K::preserveSparseGap)},
        {0.1, 30.0, sys, D::reanchorPreservingObservedGap(30000)},
        {6.0, 2.0, sys, D::of(K::reanchorWithoutFill)},
        {2.0, -0.5, sys, D::of(K::reanchorWithoutFill)},
        {-0.002, 0.0, sys, D::of(K::clampOverlap)},
        {0.005, 0.004, sys, D::of(K::keep)},
        // Exactly 5 s is not a long gap, and a divergence of exactly 1 s is agreement.
        {5.0, 5.0, sys, D::of(K::fill)},
        {4.0, 5.0, sys, D::of(K::fill)},
        {0.1, 5.0, sys, D::reanchorPreservingObservedGap(5000)},
        {0.0, 1.0005, sys, D::reanchorPreservingObservedGap(1001)},
        // Observed gaps beyond the 64-bit millisecond range never reach an integer conversion.
        {0.0, kTwoTo63MsInSeconds, sys, D::of(K::reanchorWithoutFill)},
        {0.0, 1e300, sys, D::of(K::reanchorWithoutFill)},
        {0.0, std::nextafter(kTwoTo63MsInSeconds, 0.0), sys,
         D::reanchorPreservingObservedGap(9223372036854773760)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioLiveGapPolicy::decide(c.d, c.g, c.h), c.expected)
            << "d=" << c.d << " g=" << (c.g ? std::to_string(*c.g) : "absent") << " h=" << c.h;
    }
}

// A gap is long above 5 s, and two long ones share the smaller: 8.0 and 6.5 give 6.5. The
// arguments are not symmetric when one is absent: 8.0 alone passes through, but a missing first
// value gives nothing. A second value that is present but short, NaN or infinite cancels the
// result.
TEST(AudioCommonGapPolicyTest, SharedPartOfLongGaps) {
    struct Case {
        std::optional<double> s;
        std::optional<double> o;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        {8.0, std::nullopt, 8.0},  {8.0, 6.5, 6.5},
        {6.5, 8.0, 6.5},           {8.0, 4.0, std::nullopt},
        {4.0, 8.0, std::nullopt},  {5.0, std::nullopt, std::nullopt},
        {8.0, 5.0, std::nullopt},  {std::nullopt, 8.0, std::nullopt},
        {kNaN, 8.0, std::nullopt}, {kInf, std::nullopt, std::nullopt},
        {8.0, kInf, std::nullopt}, {8.0, kNaN, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioCommonGapPolicy::commonIntervalSeconds(c.s, c.o), c.expected)
            << (c.s ? *c.s : -1) << " / " << (c.o ? *c.o : -1);
    }
}

// Up to 1 s of difference keeps the relative delay, as with 31.0 against 30.0. Beyond that the
// observed delay wins, so 2.0 against 0.0005 re-anchors to 0.5 ms rounded up to 1. A negative
// first value is accepted, a negative observed delay is rejected. A delay past the 64-bit range is
// rejected too, where the live gap policy answers reanchorWithoutFill.
TEST(AudioWakeArrivalPolicyTest, DecisionTable) {
    using D = AudioWakeArrivalDecision;
    using K = D::Kind;
    struct Case {
        double p;
        double o;
        D expected;
    };
    const std::vector<Case> cases = {
        {30.2, 30.0, D::of(K::preserveRelativeDelay)},
        {31.0, 30.0, D::of(K::preserveRelativeDelay)},
        {2.0, 30.0, D::reanchorToObservedDelay(30000)},
        {2.0, 0.0005, D::reanchorToObservedDelay(1)},
        {0.5, 0.0005, D::of(K::preserveRelativeDelay)},
        {-2.0, 0.0005, D::reanchorToObservedDelay(1)},
        {-2.0, 0.0, D::reanchorToObservedDelay(0)},
        {2.0, -1.0, D::of(K::rejectInvalid)},
        {kNaN, 1.0, D::of(K::rejectInvalid)},
        {1.0, kInf, D::of(K::rejectInvalid)},
        {-kInf, 1.0, D::of(K::rejectInvalid)},
        // 2^63 ms and beyond have no 64-bit count.
        {0.0, kTwoTo63MsInSeconds, D::of(K::rejectInvalid)},
        {0.0, 1e300, D::of(K::rejectInvalid)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioWakeArrivalPolicy::decide(c.p, c.o), c.expected) << c.p << " / " << c.o;
    }
}

}  // namespace
}  // namespace zelvar::audio
