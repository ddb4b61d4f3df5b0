// Rational media time: an integer value counted in units of 1/timescale seconds, with flags for
// the non-numeric times (invalid, positive and negative infinity, indefinite). Comparison and
// arithmetic across timescales are exact (128-bit intermediates, no floating point); conversion
// to another timescale rounds half away from zero. A range is a start and a non-negative
// duration.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace zelvar::platform::media {

struct MediaTime {
    enum Flags : std::uint32_t {
        kValid = 1u << 0,
        kHasBeenRounded = 1u << 1,
        kPositiveInfinity = 1u << 2,
        kNegativeInfinity = 1u << 3,
        kIndefinite = 1u << 4,
    };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;

    // The default value is the invalid time.
    constexpr MediaTime() = default;
    // A numeric time; invalid when the timescale is not positive.
    static MediaTime make(std::int64_t value, std::int32_t timescale);
    static MediaTime zero() { return make(0, 1); }
    static MediaTime invalid() { return MediaTime(); }
    static MediaTime positiveInfinity();
    static MediaTime negativeInfinity();
    static MediaTime indefinite();
    // The time nearest to `seconds` in units of 1/preferredTimescale (halves away from zero).
    // NaN or a non-positive timescale gives the invalid time; an infinite or out-of-range value
    // gives the infinity of its sign.
    static MediaTime fromSeconds(double seconds, std::int32_t preferredTimescale);

    bool isValid() const { return (flags & kValid) != 0; }
    bool isPositiveInfinity() const { return isValid() && (flags & kPositiveInfinity) != 0; }
    bool isNegativeInfinity() const { return isValid() && (flags & kNegativeInfinity) != 0; }
    bool isIndefinite() const { return isValid() && (flags & kIndefinite) != 0; }
    // Valid and neither infinite nor indefinite.
    bool isNumeric() const {
        return isValid() && (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) == 0;
    }
    bool hasBeenRounded() const { return (flags & kHasBeenRounded) != 0; }

    // value / timescale; NaN for an invalid or indefinite time, ±infinity for the infinities.
    double seconds() const;
    // The same time in units of 1/newTimescale, halves rounded away from zero (marked rounded
    // when inexact). Non-numeric times keep their kind; a non-positive timescale gives invalid.
    MediaTime convertScale(std::int32_t newTimescale) const;

    // Total order: negative infinity < numeric times (exact rational comparison) < positive
    // infinity < indefinite < invalid; equal kinds of non-numeric time compare equal.
    static int compare(const MediaTime& a, const MediaTime& b);

    std::string debugDescription() const;
};

// Exact rational comparison; see MediaTime::compare for the non-numeric times.
inline bool operator==(const MediaTime& a, const MediaTime& b) {
    return MediaTime::compare(a, b) == 0;
}
inline bool operator<(const MediaTime& a, const MediaTime& b) {
    return MediaTime::compare(a, b) < 0;
}
inline bool operator<=(const MediaTime& a, const MediaTime& b) {
    return MediaTime::compare(a, b) <= 0;
}
inline bool operator>(const MediaTime& a, const MediaTime& b) {
    return MediaTime::compare(a, b) > 0;
}
inline bool operator>=(const MediaTime& a, const MediaTime& b) {
    return MediaTime::compare(a, b) >= 0;
}

// Sum and difference. Same timescales keep theirs; different ones use their least common
// multiple when it fits 32 bits, else the larger timescale with rounding. An invalid operand
// gives invalid; otherwise an indefinite operand gives indefinite; otherwise an infinity wins
// over a numeric time, and opposite infinities give invalid. A result beyond 64 bits becomes the
// infinity of its sign.
MediaTime add(const MediaTime& a, const MediaTime& b);
MediaTime subtract(const MediaTime& a, const MediaTime& b);
inline MediaTime operator+(const MediaTime& a, const MediaTime& b) { return add(a, b); }
inline MediaTime operator-(const MediaTime& a, const MediaTime& b) { return subtract(a, b); }
MediaTime minimum(const MediaTime& a, const MediaTime& b);
MediaTime maximum(const MediaTime& a, const MediaTime& b);

// Test output (GoogleTest prints values through this).
inline void PrintTo(const MediaTime& t, std::ostream* os) { *os << t.debugDescription(); }

struct MediaTimeRange {
    MediaTime start;
    MediaTime duration;

    static MediaTimeRange make(const MediaTime& start, const MediaTime& duration) {
        return MediaTimeRange{start, duration};
    }
    // The range from `start` to `end`; invalid when end precedes start.
    static MediaTimeRange fromStartEnd(const MediaTime& start, const MediaTime& end);
    // Start zero, duration zero.
    static MediaTimeRange zero() { return MediaTimeRange{MediaTime::zero(), MediaTime::zero()}; }
    static MediaTimeRange invalid() { return MediaTimeRange{}; }

    // Start and duration valid, the duration numeric (or positive infinity) and not negative.
    bool isValid() const;
    // Valid with a zero duration.
    bool isEmpty() const;
    MediaTime end() const { return add(start, duration); }
    // start <= t < end.
    bool containsTime(const MediaTime& t) const;
    // The overlap of two ranges: [max(starts), min(ends)); the zero range when they do not
    // overlap; invalid when either is invalid.
    MediaTimeRange intersection(const MediaTimeRange& other) const;

    bool operator==(const MediaTimeRange& other) const {
        return start == other.start && duration == other.duration;
    }
};

inline void PrintTo(const MediaTimeRange& r, std::ostream* os) {
    *os << "[" << r.start.debugDescription() << " +" << r.duration.debugDescription() << "]";
}

}  // namespace zelvar::platform::media
