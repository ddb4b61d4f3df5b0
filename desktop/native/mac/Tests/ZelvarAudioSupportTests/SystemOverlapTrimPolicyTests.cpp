/*
 * Runs two stateless decision functions through tables of inputs and exact results. The trim
 * policy turns an overlap in seconds and a sample rate into no action, a residual of less than a
 * frame, or a whole number of frames to trim. The stop fill policy takes the gap between the last
 * accepted end and the stop position and either fills it or gives a reason for skipping. The last
 * test ties those reasons to their text tokens in both directions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ZelvarAudioSupport/SystemOverlapTrimPolicy.h"
#include "ZelvarAudioSupport/SystemStopFillPolicy.h"

namespace zelvar::audio {
namespace {

using Trim = SystemOverlapTrimPolicy;

TEST(SystemOverlapTrimPolicyTest, DecisionTable) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double overlap;
        double rate;
        Trim::Decision expected;
    };
    // The exact product travels with the decision: 0.00001 s at 48000 is 0.48 frames and stays a
    // residual, while 0.0001 s is 4.8 frames and trims 5. Expected values repeat the
    // multiplication so that the floating-point comparison is exact.
    const std::vector<Case> cases = {
        {0.00001, 48000, Trim::SubFrameResidual{0.00001 * 48000}},
        {0.0001, 48000, Trim::Trim{5, 0.0001 * 48000}},
        {1.0 / 48000, 48000, Trim::Trim{1, (1.0 / 48000) * 48000}},
        {0.5, 48000, Trim::Trim{24000, 24000}},
        {0.0, 48000, Trim::None{}},
        {-0.01, 48000, Trim::None{}},
        {kNaN, 48000, Trim::None{}},
        {kInf, 48000, Trim::None{}},
        {0.01, 0, Trim::None{}},
        {0.01, -48000, Trim::None{}},
        {0.01, kNaN, Trim::None{}},
        {0.01, kInf, Trim::None{}},
        // The product overflows to infinity, or underflows to zero.
        {1e300, 1e300, Trim::None{}},
        {1e-300, 1e-300, Trim::None{}},
        // Beyond the 64-bit frame range the trim saturates.
        {1e20, 48000, Trim::Trim{std::numeric_limits<std::int64_t>::max(), 1e20 * 48000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Trim::decide(c.overlap, c.rate), c.expected) << c.overlap << " @ " << c.rate;
    }
}

TEST(SystemStopFillPolicyTest, DecisionTable) {
    using D = SystemStopFillDecision;
    using R = SystemStopFillSkipReason;
    struct Case {
        std::int64_t frames;
        std::optional<std::int64_t> lastEnd;
        std::int64_t stop;
        D expected;
    };
    // The gap is stop minus lastEnd, and both limits are inclusive: 2 is still jitter, 3 is
    // filled, 5000 is filled, 5001 is too much. A negative gap counts as jitter. The frame count
    // is checked before the anchors, as the row with neither shows, and a negative position counts
    // as a missing anchor while 0 is a valid one.
    const std::vector<Case> cases = {
        {4800, 10000, 10002, D::skip(R::withinJitter)},
        {4800, 10000, 10003, D::fill(3)},
        {4800, 10000, 15000, D::fill(5000)},
        {4800, 10000, 15001, D::skip(R::exceedsCompletenessLimit)},
        {4800, 10000, 9000, D::skip(R::withinJitter)},
        {4800, 10000, 10000, D::skip(R::withinJitter)},
        {0, std::nullopt, 10000, D::skip(R::noAcceptedFrames)},
        {-1, 10000, 12000, D::skip(R::noAcceptedFrames)},
        {4800, std::nullopt, 10000, D::skip(R::missingMonotonicAnchor)},
        {4800, -1, 10000, D::skip(R::missingMonotonicAnchor)},
        {4800, 10000, -1, D::skip(R::missingMonotonicAnchor)},
        {4800, 0, std::numeric_limits<std::int64_t>::max(), D::skip(R::exceedsCompletenessLimit)},
    };
    for (const auto& c : cases) {
        // A missing lastEnd prints as -99, which keeps it apart from the -1 used in the table.
        EXPECT_EQ(SystemStopFillPolicy::decide(c.frames, c.lastEnd, c.stop), c.expected)
            << c.frames << " " << (c.lastEnd ? *c.lastEnd : -99) << " " << c.stop;
    }
}

TEST(SystemStopFillPolicyTest, SkipReasonTokens) {
    const std::vector<std::pair<SystemStopFillSkipReason, std::string>> cases = {
        {SystemStopFillSkipReason::noAcceptedFrames, "no-accepted-frames"},
        {SystemStopFillSkipReason::missingMonotonicAnchor, "missing-monotonic-anchor"},
        {SystemStopFillSkipReason::withinJitter, "within-jitter"},
        {SystemStopFillSkipReason::exceedsCompletenessLimit, "exceeds-completeness-limit"}};
    for (const auto& [value, raw] : cases) {
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<SystemStopFillSkipReason>(raw), value);
    }
    EXPECT_FALSE(fromRaw<SystemStopFillSkipReason>("within_jitter").has_value());
}

}  // namespace
}  // namespace zelvar::audio
