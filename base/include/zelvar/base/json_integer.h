// Named rules for reading a whole number out of a parsed JSON number, so that each record that
// reads integers states which spellings it accepts.
#pragma once

#include <cstdint>
#include <optional>

namespace zelvar::base::json {

enum class IntegerRule {
    // Only an integer literal ("1500") that fits a signed 64-bit integer; "1500.0" and "1.5e3"
    // are refused.
    integerLiteral,
    // An integer literal, or a number with a zero fraction ("1500.0"), within the signed 64-bit
    // range.
    wholeNumber,
};

// A number as a JSON parser keeps it: a signed or unsigned integer literal, or a floating value.
struct ParsedNumber {
    enum class Form { signedInteger, unsignedInteger, floating };
    Form form = Form::signedInteger;
    std::int64_t signedValue = 0;
    std::uint64_t unsignedValue = 0;
    double floatingValue = 0;
};

// The number as a signed 64-bit integer if `rule` accepts it.
std::optional<std::int64_t> apply_integer_rule(const ParsedNumber& number, IntegerRule rule);

// The same for a JSON value of any library that tells the form of its numbers through
// is_number_unsigned(), is_number_integer() and is_number_float() and reads them with get<T>().
// A value that is not a number gives nothing.
template <typename Value>
std::optional<std::int64_t> int64_by_rule(const Value& value, IntegerRule rule) {
    ParsedNumber number;
    if (value.is_number_unsigned()) {
        number.form = ParsedNumber::Form::unsignedInteger;
        number.unsignedValue = value.template get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        number.form = ParsedNumber::Form::signedInteger;
        number.signedValue = value.template get<std::int64_t>();
    } else if (value.is_number_float()) {
        number.form = ParsedNumber::Form::floating;
        number.floatingValue = value.template get<double>();
    } else {
        return std::nullopt;
    }
    return apply_integer_rule(number, rule);
}

}  // namespace zelvar::base::json
