/*
 * Checks four duration calculations with tables that pair ordinary values with the edges of their
 * ranges. They work out an excluded interval in seconds, add it to a millisecond count, subtract
 * such a count from a start-to-stop span, and shift the result by a media offset. Unusable input
 * gives an empty optional rather than a number, so the tables mainly fix where clamping ends and
 * refusal begins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ZelvarAudioSupport/AudioCaptureDurationPolicy.h"

namespace zelvar::audio {
namespace {

using P = AudioCaptureDurationPolicy;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(AudioCaptureDurationPolicyTest, ExcludedInterval) {
    struct Case {
        double removed;
        std::optional<double> observed;
        std::optional<double> expected;
    };
    // An observed value replaces the removed one, and a negative outcome is clamped to 0. Both
    // inputs must be finite: NaN with a valid 4.0 observed is still refused, whereas -3.0 with 4.0
    // gives 4.0.
    const std::vector<Case> cases = {
        {3.0, std::nullopt, 3.0},           {3.0, 7.5, 7.5},           {3.0, -2.0, 0.0},
        {-3.0, std::nullopt, 0.0},          {-3.0, 4.0, 4.0},          {kNaN, 4.0, std::nullopt},
        {kInf, std::nullopt, std::nullopt}, {3.0, kInf, std::nullopt}, {3.0, kNaN, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::excludedIntervalSeconds(c.removed, c.observed), c.expected) << c.removed;
    }
}

TEST(AudioCaptureDurationPolicyTest, AddingExcludedInterval) {
    struct Case {
        std::int64_t current;
        double removed;
        std::optional<std::int64_t> expected;
    };
    // Seconds are rounded to whole milliseconds: 0.0125 s is 12.5 ms and adds 13, 0.0124 s adds
    // 12. A negative interval is refused here, not clamped.
    const std::vector<Case> cases = {
        {1000, 0.0125, 1013},
        {1000, 0.0124, 1012},
        {0, 0.0, 0},
        {-1, 1.0, std::nullopt},
        {1000, -0.1, std::nullopt},
        {1000, kNaN, std::nullopt},
        {1000, kInf, std::nullopt},
        // Exactly 2^63 ms is already too large for a 64-bit count.
        {0, 9223372036854775808.0 / 1000, std::nullopt},
        {0, 1e300, std::nullopt},
        // The sum overflows.
        {kMax, 0.001, std::nullopt},
        {kMax - 1, 0.001, kMax},
        {kMax, 0.0, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::addingExcludedInterval(c.current, c.removed), c.expected)
            << c.current << " + " << c.removed;
    }
}

TEST(AudioCaptureDurationPolicyTest, TrustedDuration) {
    struct Case {
        std::int64_t accepted;
        std::int64_t stopped;
        std::int64_t excluded;
        std::optional<std::int64_t> expected;
    };
    // The span less the exclusion: 61000 - 1000 - 5000 = 55000. An exclusion longer than the span
    // gives 0, but a stop at or before the start gives no value, so callers must tell 0 from
    // empty.
    const std::vector<Case> cases = {
        {1000, 61000, 5000, 55000},
        {1000, 61000, 90000, 0},
        {1000, 61000, 60000, 0},
        {1000, 61000, 0, 60000},
        {61000, 61000, 0, std::nullopt},
        {61000, 1000, 0, std::nullopt},
        {1000, 61000, -1, std::nullopt},
        {-1, 61000, 0, std::nullopt},
        {0, kMax, kMax, 0},
        {0, kMax, 0, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::trustedDurationMs(c.accepted, c.stopped, c.excluded), c.expected)
            << c.accepted << " " << c.stopped << " " << c.excluded;
    }
}

TEST(AudioCaptureDurationPolicyTest, MediaTimelineDuration) {
    struct Case {
        std::int64_t trusted;
        double offset;
        std::optional<std::int64_t> expected;
    };
    // A positive offset shortens the duration (55000 - 250 = 54750) and a negative one lengthens
    // it; -1.0 s is still accepted, -1.5 s is not. Half a millisecond goes to the longer duration:
    // 0.0125 s leaves 54987.5, giving 54988. The result must be at least 1 ms, so 54.9996 s, which
    // leaves 0.4, gives no value. Unlike adding an exclusion, overflow from a negative offset
    // stops at kMax.
    const std::vector<Case> cases = {
        {55000, 0.25, 54750},
        {55000, -0.5, 55500},
        {55000, -1.0, 56000},
        {55000, -1.5, std::nullopt},
        {55000, 60.0, std::nullopt},
        {55000, 55.0, std::nullopt},
        {55000, 54.999, 1},
        {55000, 54.9996, std::nullopt},
        {55000, 0.0, 55000},
        {55000, 0.0125, 54988},
        {0, 0.0, std::nullopt},
        {-5, -0.5, std::nullopt},
        {55000, kNaN, std::nullopt},
        {55000, kInf, std::nullopt},
        {55000, -kInf, std::nullopt},
        {55000, 1e306, std::nullopt},
        // Durations beyond 2^53 ms keep their exact value; a lead past the range saturates.
        {kMax - 10, 0.0, kMax - 10},
        {kMax - 10, 0.001, kMax - 11},
        {kMax, -0.5, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::mediaTimelineDurationMs(c.trusted, c.offset), c.expected)
            << c.trusted << " " << c.offset;
    }
}

}  // namespace
}  // namespace zelvar::audio
