/*
 * Does arithmetic on times held as a 64-bit count over a 32-bit timescale, along with infinities,
 * an indefinite value and an invalid one. Sums, comparisons and scale changes work in 128 bits;
 * sums and scale changes then narrow through fromWide(), which turns overflow into an infinity and
 * carries the rounded flag. add() and subtract() share addSigned(), which settles non-numeric
 * operands before it touches a value. The range methods build on these operations and treat a
 * range as half-open.
 */
#include "zelvar/platform/media/media_time.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

namespace zelvar::platform::media {

namespace {

using i128 = __int128;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Kind rank for the total order of compare().
int rank(const MediaTime& t) {
    // Validity is tested first, so an invalid time ranks highest whatever other flags it has. The
    // resulting order is negative infinity, numbers, positive infinity, indefinite, invalid.
    if (!t.isValid()) return 4;
    if (t.flags & MediaTime::kIndefinite) return 3;
    if (t.flags & MediaTime::kPositiveInfinity) return 2;
    if (t.flags & MediaTime::kNegativeInfinity) return 0;
    return 1;
}

// Used on remainders, whose magnitude stays below the denominator, so the negation cannot
// overflow.
i128 abs128(i128 v) { return v < 0 ? -v : v; }

// numerator / denominator rounded half away from zero; `exact` reports whether no rounding
// happened. The denominator is positive.
i128 divideRounded(i128 numerator, i128 denominator, bool& exact) {
    i128 q = numerator / denominator;
    i128 r = numerator % denominator;
    exact = (r == 0);
    // Integer division truncates toward zero, so a remainder of at least half moves q one step
    // outwards. For -7 / 2, q is -3 and r is -1; 2 >= 2 holds and the result is -4. The sign is
    // taken from the numerator because q can be 0, as in -1 / 2.
    if (2 * abs128(r) >= denominator) {
        q += (numerator < 0) ? -1 : 1;
    }
    return q;
}

// A numeric time from a 128-bit value, or the infinity of its sign when it does not fit.
MediaTime fromWide(i128 value, std::int32_t timescale, bool rounded) {
    // Both range checks must come before the narrowing cast, which would otherwise drop the high
    // bits.
    if (value > static_cast<i128>(kI64Max)) return MediaTime::positiveInfinity();
    if (value < static_cast<i128>(kI64Min)) return MediaTime::negativeInfinity();
    MediaTime t = MediaTime::make(static_cast<std::int64_t>(value), timescale);
    if (rounded) t.flags |= MediaTime::kHasBeenRounded;
    return t;
}

// Both operands valid: the non-numeric result of a sum, or invalid() meaning "numeric".
bool nonNumericSum(const MediaTime& a, const MediaTime& b, MediaTime& out) {
    if (a.isIndefinite() || b.isIndefinite()) {
        out = MediaTime::indefinite();
        return true;
    }
    const bool aInf = a.isPositiveInfinity() || a.isNegativeInfinity();
    const bool bInf = b.isPositiveInfinity() || b.isNegativeInfinity();
    if (aInf && bInf) {
        // Infinities of the same sign add up to themselves; opposite ones have no defined sum and
        // give invalid.
        out = (a.isPositiveInfinity() == b.isPositiveInfinity()) ? a : MediaTime::invalid();
        return true;
    }
    if (aInf || bInf) {
        out = aInf ? a : b;
        return true;
    }
    // False tells the caller that both operands are numeric and that out was not written.
    return false;
}

// The opposite infinity; other times unchanged (only used for non-numeric operands).
MediaTime negate(const MediaTime& t) {
    if (!t.isValid() || t.isIndefinite()) return t;
    if (t.isPositiveInfinity()) return MediaTime::negativeInfinity();
    if (t.isNegativeInfinity()) return MediaTime::positiveInfinity();
    return t;
}

}  // namespace

MediaTime MediaTime::make(std::int64_t value, std::int32_t timescale) {
    MediaTime t;
    // A zero or negative timescale yields the untouched default object, so callers need no
    // separate error path.
    if (timescale <= 0) return t;
    t.value = value;
    t.timescale = timescale;
    t.flags = kValid;
    return t;
}

MediaTime MediaTime::positiveInfinity() {
    MediaTime t;
    t.timescale = 1;
    t.flags = kValid | kPositiveInfinity;
    return t;
}

MediaTime MediaTime::negativeInfinity() {
    MediaTime t;
    t.timescale = 1;
    t.flags = kValid | kNegativeInfinity;
    return t;
}

MediaTime MediaTime::indefinite() {
    MediaTime t;
    t.timescale = 1;
    t.flags = kValid | kIndefinite;
    return t;
}

MediaTime MediaTime::fromSeconds(double seconds, std::int32_t preferredTimescale) {
    if (std::isnan(seconds) || preferredTimescale <= 0) return invalid();
    if (std::isinf(seconds)) return seconds > 0 ? positiveInfinity() : negativeInfinity();
    const double scaled = seconds * static_cast<double>(preferredTimescale);
    // std::round rounds halves away from zero; 2^63 itself does not fit.
    const double rounded = std::round(scaled);
    // The bounds are asymmetric because -2^63 fits in 64 bits. They precede the cast, since
    // converting an out-of-range double to an integer is undefined.
    if (rounded >= 9223372036854775808.0) return positiveInfinity();
    if (rounded < -9223372036854775808.0) return negativeInfinity();
    MediaTime t = make(static_cast<std::int64_t>(rounded), preferredTimescale);
    // Half a second at timescale 3 scales to 1.5, becomes 2 and is flagged.
    if (rounded != scaled) t.flags |= kHasBeenRounded;
    return t;
}

double MediaTime::seconds() const {
    if (!isValid() || isIndefinite()) return std::numeric_limits<double>::quiet_NaN();
    if (isPositiveInfinity()) return std::numeric_limits<double>::infinity();
    if (isNegativeInfinity()) return -std::numeric_limits<double>::infinity();
    return static_cast<double>(value) / static_cast<double>(timescale);
}

MediaTime MediaTime::convertScale(std::int32_t newTimescale) const {
    if (newTimescale <= 0) return invalid();
    if (!isNumeric()) return *this;
    if (newTimescale == timescale) return *this;
    bool exact = true;
    // Multiplying before dividing keeps the precision: 1/3 at timescale 10 is 10 / 3, giving 3
    // with the rounded flag. A flag set earlier is kept even when this step is exact.
    const i128 v = divideRounded(static_cast<i128>(value) * newTimescale, timescale, exact);
    MediaTime r = fromWide(v, newTimescale, !exact || hasBeenRounded());
    return r;
}

int MediaTime::compare(const MediaTime& a, const MediaTime& b) {
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    // Two times of the same non-numeric kind are equal; their value fields are not read.
    if (ra != 1) return 0;
    // Cross-multiplying avoids division, so 1/2 and 300/600 both yield 600 and compare equal. The
    // direction of the result relies on positive timescales.
    const i128 lhs = static_cast<i128>(a.value) * b.timescale;
    const i128 rhs = static_cast<i128>(b.value) * a.timescale;
    if (lhs == rhs) return 0;
    return lhs < rhs ? -1 : 1;
}

std::string MediaTime::debugDescription() const {
    if (!isValid()) return "invalid";
    if (isIndefinite()) return "indefinite";
    if (isPositiveInfinity()) return "+infinity";
    if (isNegativeInfinity()) return "-infinity";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld/%d", static_cast<long long>(value), timescale);
    return buf;
}

namespace {

// a + sign * b with wide intermediates.
MediaTime addSigned(const MediaTime& a, const MediaTime& b, int sign) {
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    MediaTime special;
    // Subtraction flips a non-numeric b here, so infinity minus infinity becomes a sum of opposite
    // infinities and gives invalid. A numeric b is passed as it is, because its sign is applied to
    // bValue below.
    if (nonNumericSum(a, sign < 0 && !b.isNumeric() ? negate(b) : b, special)) return special;
    const bool rounded = a.hasBeenRounded() || b.hasBeenRounded();
    // Widened before the multiplication, since negating the smallest 64-bit value would overflow
    // in 64 bits.
    const i128 bValue = static_cast<i128>(b.value) * sign;
    if (a.timescale == b.timescale) {
        return fromWide(static_cast<i128>(a.value) + bValue, a.timescale, rounded);
    }
    const std::int64_t lcm =
        std::lcm(static_cast<std::int64_t>(a.timescale), static_cast<std::int64_t>(b.timescale));
    // When the common timescale fits, the sum needs no rounding. For 1/600 + 1/44100 the lcm is
    // 88200, the factors are 147 and 2, and the result is 149/88200.
    if (lcm <= kI32Max) {
        const i128 sum =
            static_cast<i128>(a.value) * (lcm / a.timescale) + bValue * (lcm / b.timescale);
        return fromWide(sum, static_cast<std::int32_t>(lcm), rounded);
    }
    // The exact sum over a.timescale * b.timescale, rounded to the larger timescale. |num| stays
    // below 2^96 and target below 2^31, so num * target fits 128 bits.
    const std::int32_t target = std::max(a.timescale, b.timescale);
    const i128 num = static_cast<i128>(a.value) * b.timescale + bValue * a.timescale;
    const i128 den = static_cast<i128>(a.timescale) * b.timescale;
    bool exact = true;
    const i128 v = divideRounded(num * target, den, exact);
    return fromWide(v, target, rounded || !exact);
}

}  // namespace

MediaTime add(const MediaTime& a, const MediaTime& b) { return addSigned(a, b, 1); }

MediaTime subtract(const MediaTime& a, const MediaTime& b) { return addSigned(a, b, -1); }

// On a tie a is returned. Since compare() ranks invalid above everything else, it counts as the
// largest value, not as an error that spreads.
MediaTime minimum(const MediaTime& a, const MediaTime& b) { return b < a ? b : a; }

MediaTime maximum(const MediaTime& a, const MediaTime& b) { return b > a ? b : a; }

MediaTimeRange MediaTimeRange::fromStartEnd(const MediaTime& start, const MediaTime& end) {
    // An end before the start gives a negative duration, which isValid() rejects below.
    MediaTimeRange r{start, subtract(end, start)};
    if (!r.isValid()) return invalid();
    return r;
}

bool MediaTimeRange::isValid() const {
    if (!start.isValid() || !duration.isValid()) return false;
    // Positive infinity is left out of this test on purpose: it is the duration of a range without
    // an end.
    if (duration.isIndefinite() || duration.isNegativeInfinity()) return false;
    if (duration.isNumeric() && duration.value < 0) return false;
    return true;
}

bool MediaTimeRange::isEmpty() const {
    return isValid() && duration.isNumeric() && duration.value == 0;
}

bool MediaTimeRange::containsTime(const MediaTime& t) const {
    if (!isValid() || !t.isValid()) return false;
    // The end is exclusive, so adjacent ranges never both contain their shared boundary.
    return start <= t && t < end();
}

MediaTimeRange MediaTimeRange::intersection(const MediaTimeRange& other) const {
    if (!isValid() || !other.isValid()) return invalid();
    const MediaTime s = maximum(start, other.start);
    const MediaTime e = minimum(end(), other.end());
    // Ranges that merely touch, such as 0 to 5 and 5 to 10, give s == e and yield zero(). That
    // keeps "no overlap" apart from the invalid() returned for bad input.
    if (e <= s) return zero();
    return MediaTimeRange{s, subtract(e, s)};
}

}  // namespace zelvar::platform::media
