/*
 * Checks time values kept as a 64-bit count over a 32-bit timescale, and ranges built from them.
 * Comparison has to be exact across timescales, while arithmetic and conversion may round and must
 * then say so in a flag. The special times, which are invalid, indefinite and the two infinities,
 * have their own rules, and results too large for the count become an infinity. Most tests run
 * tables of cases through one operation.
 */
#include "zelvar/platform/media/media_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using zelvar::platform::media::MediaTime;
using zelvar::platform::media::MediaTimeRange;

namespace {

MediaTime t(std::int64_t v, std::int32_t s) { return MediaTime::make(v, s); }

}  // namespace

TEST(MediaTime, KindsAndValidity) {
    // A default-constructed time is invalid, not zero. Timescales of zero or below give an invalid
    // time as well.
    EXPECT_FALSE(MediaTime().isValid());
    EXPECT_FALSE(t(5, 0).isValid());
    EXPECT_FALSE(t(5, -3).isValid());
    EXPECT_TRUE(t(-5, 3).isNumeric());
    EXPECT_TRUE(MediaTime::positiveInfinity().isPositiveInfinity());
    EXPECT_FALSE(MediaTime::positiveInfinity().isNumeric());
    EXPECT_TRUE(MediaTime::negativeInfinity().isNegativeInfinity());
    EXPECT_TRUE(MediaTime::indefinite().isIndefinite());
    EXPECT_TRUE(std::isnan(MediaTime().seconds()));
    EXPECT_TRUE(std::isnan(MediaTime::indefinite().seconds()));
    EXPECT_EQ(MediaTime::positiveInfinity().seconds(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(MediaTime::negativeInfinity().seconds(), -std::numeric_limits<double>::infinity());
    // 193/16 has an exact binary form, so the conversion to double loses nothing.
    EXPECT_DOUBLE_EQ(t(193, 16).seconds(), 12.0625);
}

TEST(MediaTime, ComparesExactlyAcrossTimescalesAndOrdersTheSpecialTimes) {
    // 1/3 s against 333333333/1e9: doubles would round both sides; the rational order is exact.
    EXPECT_GT(t(1, 3), t(333333333, 1000000000));
    EXPECT_EQ(t(1, 2), t(24000, 48000));
    // Values whose cross products exceed 64 bits.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max() - 1;
    EXPECT_LT(t(big, 1000000007), t(big, 1000000006));
    EXPECT_EQ(t(big, 7), t(big, 7));

    // Listed in strictly ascending order. Indefinite sorts above positive infinity, and invalid
    // above everything else here.
    const MediaTime order[] = {MediaTime::negativeInfinity(),
                               t(-1, 1),
                               t(0, 1),
                               t(1, 48000),
                               MediaTime::positiveInfinity(),
                               MediaTime::indefinite(),
                               MediaTime::invalid()};
    for (std::size_t i = 0; i < std::size(order); ++i) {
        for (std::size_t j = 0; j < std::size(order); ++j) {
            // Comparing the pairs in both directions, and each time with itself, shows that the
            // order is antisymmetric and that special times equal themselves.
            const int c = MediaTime::compare(order[i], order[j]);
            EXPECT_EQ(c, i < j ? -1 : (i > j ? 1 : 0))
                << order[i].debugDescription() << " vs " << order[j].debugDescription();
        }
    }
}

TEST(MediaTime, ArithmeticAcrossTimescales) {
    // The sum is expected in the least common multiple of the two timescales where that fits. For
    // 3/44100 - 1/48000 it is 7056000, giving 3 * 160 - 147 = 333. For 10 - 25/2 it is 2, giving
    // 20 - 25 = -5.
    struct Case {
        MediaTime a, b;
        bool subtract;
        std::int64_t value;
        std::int32_t timescale;
        bool rounded;
    } cases[] = {
        {t(1, 48000), t(1, 48000), false, 2, 48000, false},
        {t(1, 48000), t(1, 16000), false, 4, 48000, false},     // lcm 48000
        {t(3, 44100), t(1, 48000), true, 333, 7056000, false},  // exact in the lcm
        // lcm of two large primes overflows 32 bits: rounded to the larger timescale.
        {t(1, 2147483647), t(1, 2147483629), false, 2, 2147483647, true},
        {t(10, 1), t(25, 2), true, -5, 2, false},
    };
    for (const auto& c : cases) {
        const MediaTime r = c.subtract ? c.a - c.b : c.a + c.b;
        EXPECT_TRUE(r.isNumeric());
        EXPECT_EQ(r.value, c.value) << c.a.debugDescription() << " " << c.b.debugDescription();
        EXPECT_EQ(r.timescale, c.timescale);
        EXPECT_EQ(r.hasBeenRounded(), c.rounded);
    }
}

TEST(MediaTime, ArithmeticWithSpecialTimesAndOverflow) {
    const MediaTime inf = MediaTime::positiveInfinity();
    const MediaTime ninf = MediaTime::negativeInfinity();
    // Invalid wins over indefinite, and indefinite wins over infinity. Opposite infinities added
    // together have no meaningful sum, so they give invalid.
    EXPECT_FALSE((MediaTime() + t(1, 1)).isValid());
    EXPECT_FALSE((MediaTime::indefinite() + MediaTime()).isValid());
    EXPECT_TRUE((MediaTime::indefinite() + inf).isIndefinite());
    EXPECT_TRUE((inf + t(5, 1)).isPositiveInfinity());
    EXPECT_TRUE((t(5, 1) - inf).isNegativeInfinity());
    EXPECT_FALSE((inf + ninf).isValid());
    EXPECT_TRUE((inf - ninf).isPositiveInfinity());
    EXPECT_FALSE((inf - inf).isValid());
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    EXPECT_TRUE((t(max, 1) + t(1, 1)).isPositiveInfinity());
    EXPECT_TRUE((t(min, 1) - t(1, 1)).isNegativeInfinity());
    // Subtracting the minimum from 0 would give 2^63, one more than the largest count, so the
    // result becomes infinity.
    EXPECT_TRUE((t(0, 1) - t(min, 1)).isPositiveInfinity());
    // Here -1 + 2^63 is exactly the largest count and must stay numeric. Negating the right side
    // first would overflow, so the subtraction cannot be done that way.
    const MediaTime r = t(-1, 1) - t(min, 1);
    ASSERT_TRUE(r.isNumeric());
    EXPECT_EQ(r.value, max);
}

TEST(MediaTime, RoundsHalvesAwayFromZero) {
    // Going from 48000 to 16000 divides by 3. 1023 gives exactly 341 with no flag, 1024 gives
    // 341.33 and rounds down, and 1025 gives 341.67 and rounds up to 342.
    struct Case {
        MediaTime in;
        std::int32_t scale;
        std::int64_t value;
        bool rounded;
    } cases[] = {
        {t(12063, 1000), 1000, 12063, false},
        {t(1, 2), 1, 1, true},
        {t(-1, 2), 1, -1, true},
        {t(3, 2), 1, 2, true},
        {t(-3, 2), 1, -2, true},
        {t(1, 3), 1, 0, true},
        {t(1023, 48000), 16000, 341, false},
        {t(1024, 48000), 16000, 341, true},
        {t(1025, 48000), 16000, 342, true},
    };
    for (const auto& c : cases) {
        const MediaTime r = c.in.convertScale(c.scale);
        EXPECT_EQ(r.value, c.value) << c.in.debugDescription();
        EXPECT_EQ(r.timescale, c.scale);
        EXPECT_EQ(r.hasBeenRounded(), c.rounded) << c.in.debugDescription();
    }
    EXPECT_TRUE(MediaTime::positiveInfinity().convertScale(1000).isPositiveInfinity());
    EXPECT_FALSE(t(1, 2).convertScale(0).isValid());
    EXPECT_TRUE(
        t(std::numeric_limits<std::int64_t>::max(), 1).convertScale(2).isPositiveInfinity());
}

TEST(MediaTime, FromSeconds) {
    // 12.0625 * 1000 is 12062.5, a tie that goes away from zero to 12063. The negative time
    // mirrors it.
    EXPECT_EQ(MediaTime::fromSeconds(12.0625, 1000).value, 12063);
    EXPECT_EQ(MediaTime::fromSeconds(-12.0625, 1000).value, -12063);
    EXPECT_EQ(MediaTime::fromSeconds(10.026, 16000).value, 160416);
    EXPECT_EQ(MediaTime::fromSeconds(0.5, 1).value, 1);
    EXPECT_FALSE(MediaTime::fromSeconds(std::nan(""), 1000).isValid());
    EXPECT_FALSE(MediaTime::fromSeconds(1.0, 0).isValid());
    EXPECT_TRUE(MediaTime::fromSeconds(INFINITY, 1000).isPositiveInfinity());
    EXPECT_TRUE(MediaTime::fromSeconds(-INFINITY, 1000).isNegativeInfinity());
    // The scaled value is far beyond 64 bits, so it becomes infinity and is not cast to an
    // integer.
    EXPECT_TRUE(MediaTime::fromSeconds(1e300, 1000).isPositiveInfinity());
}

TEST(MediaTimeRange, EndValidityEmptinessAndIntersection) {
    const auto r = [](std::int64_t s, std::int64_t d, std::int32_t scale) {
        return MediaTimeRange::make(t(s, scale), t(d, scale));
    };
    EXPECT_EQ(r(590, 20, 1).end(), t(610, 1));
    EXPECT_TRUE(r(0, 0, 1).isEmpty());
    EXPECT_FALSE(r(0, 1, 1).isEmpty());
    EXPECT_FALSE(r(0, -1, 1).isValid());
    EXPECT_FALSE(MediaTimeRange::invalid().isValid());
    // An invalid range is not empty either, so callers have to test validity separately.
    EXPECT_FALSE(MediaTimeRange::invalid().isEmpty());
    EXPECT_FALSE(MediaTimeRange::fromStartEnd(t(5, 1), t(4, 1)).isValid());
    EXPECT_TRUE(r(0, 10, 1).containsTime(t(0, 1)));
    // Ranges are half-open: the start belongs to the range and the end does not.
    EXPECT_FALSE(r(0, 10, 1).containsTime(t(10, 1)));

    // The range from 160416/16000 runs from 10.026 to 20 s, so it lies wholly inside 0 to 30 s and
    // comes back unchanged. The last case mixes timescales: 0 to 1 s and 0.5 to 1.5 s share 0.5 to
    // 1 s.
    struct Case {
        MediaTimeRange a, b, expected;
    } cases[] = {
        {r(0, 10, 1), r(5, 10, 1), r(5, 5, 1)},
        {r(0, 10, 1), r(2, 3, 1), r(2, 3, 1)},
        {r(0, 10, 1), r(10, 5, 1), MediaTimeRange::zero()},  // touching ends do not overlap
        {r(0, 10, 1), r(20, 5, 1), MediaTimeRange::zero()},
        {r(160416, 159584, 16000), r(0, 30, 1), r(160416, 159584, 16000)},
        {r(0, 48000, 48000), r(8000, 16000, 16000), MediaTimeRange::make(t(1, 2), t(1, 2))},
    };
    for (const auto& c : cases) {
        const MediaTimeRange i = c.a.intersection(c.b);
        EXPECT_EQ(i, c.expected) << i.start.debugDescription() << "+"
                                 << i.duration.debugDescription();
        // Swapping the operands must not change the result.
        EXPECT_EQ(c.b.intersection(c.a), c.expected);
    }
    EXPECT_FALSE(r(0, 10, 1).intersection(MediaTimeRange::invalid()).isValid());
    // A range with infinite duration has no end to clip with, so the finite range comes back
    // whole.
    const MediaTimeRange open{t(0, 1), MediaTime::positiveInfinity()};
    EXPECT_EQ(open.intersection(r(3, 4, 1)), r(3, 4, 1));
}
