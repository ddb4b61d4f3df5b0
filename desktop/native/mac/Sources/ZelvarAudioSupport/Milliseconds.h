// Checked conversions of double-precision times to signed 64-bit counts and saturating sums,
// shared by the timing policies. A double at or above 2^63 (or below -2^63) has no 64-bit
// integer value; converting it would be undefined, so these helpers refuse it instead.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zelvar::audio::detail {

inline constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// 2^63 exactly: the smallest double that no longer fits a signed 64-bit integer.
inline constexpr double kTwoTo63 = 9223372036854775808.0;

// True when `value` is finite and lies in [-2^63, 2^63).
inline bool fitsInt64(double value) {
    return std::isfinite(value) && value < kTwoTo63 && value >= -kTwoTo63;
}

// `value` truncated toward zero, when it fits.
inline std::optional<std::int64_t> truncatedInt64(double value) {
    if (!fitsInt64(value)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(value));
}

// `value` rounded to the nearest integer with halves away from zero, when it fits.
inline std::optional<std::int64_t> roundedInt64(double value) {
    if (!fitsInt64(value)) return std::nullopt;
    const double rounded = std::round(value);
    if (!fitsInt64(rounded)) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

// Rounded like roundedInt64, saturating at the 64-bit range; NaN gives 0.
inline std::int64_t roundedSaturating(double value) {
    if (std::isnan(value)) return 0;
    if (const auto rounded = roundedInt64(value)) return *rounded;
    return value > 0 ? kInt64Max : kInt64Min;
}

inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kInt64Max : kInt64Min;
    return sum;
}

}  // namespace zelvar::audio::detail
