/*
 * Decides by the number's form first and by the rule second: the rule matters only for floating
 * values, while literals need just a range check.
 */
#include "zelvar/base/json_integer.h"

#include <cmath>
#include <limits>

namespace zelvar::base::json {

std::optional<std::int64_t> apply_integer_rule(const ParsedNumber& number, IntegerRule rule) {
    switch (number.form) {
        case ParsedNumber::Form::signedInteger:
            return number.signedValue;
        case ParsedNumber::Form::unsignedInteger:
            // Compared as unsigned, because a cast before the test could turn 9223372036854775808
            // negative.
            if (number.unsignedValue >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(number.unsignedValue);
        case ParsedNumber::Form::floating: {
            if (rule != IntegerRule::wholeNumber) return std::nullopt;
            const double d = number.floatingValue;
            // 2^63 is the first double beyond the range.
            if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
                d >= 9223372036854775808.0) {
                // Refused before the cast, which is undefined for values out of range. 1500.0
                // passes and 1500.5 does not; -2^63 itself is accepted.
                return std::nullopt;
            }
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

}  // namespace zelvar::base::json
