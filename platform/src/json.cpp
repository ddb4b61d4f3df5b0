/*
 * Turns JSON values into text after checking that every number in them is finite, because
 * nlohmann::json would otherwise write NaN or infinity as null and lose the fault silently. Both
 * the plain and the ordered value types share the same templates.
 */
#include "zelvar/platform/json.h"

#include <cmath>

namespace zelvar::platform::json {
namespace {

// Walks arrays and objects depth first and stops at the first non-finite number. Integers,
// strings, booleans and null pass, as do empty containers.
template <class J>
bool finite(const J& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_float:
            return std::isfinite(value.template get<double>());
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            for (const auto& item : value) {
                if (!finite(item)) return false;
            }
            return true;
        default:
            return true;
    }
}

template <class J>
std::expected<std::string, PlatformError> dumpChecked(const J& value, int indent) {
    if (!finite(value)) {
        return std::unexpected(
            PlatformError(kDomain, kNonFiniteNumberCode, "JSON cannot hold a non-finite number"));
    }
    // Invalid UTF-8 in a string is replaced rather than thrown: a diagnostic text must never
    // abort the record it belongs to.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<std::string, PlatformError> dump(const Value& value) {
    // An indent of -1 selects the compact form without line breaks.
    return dumpChecked(value, -1);
}
std::expected<std::string, PlatformError> dump(const OrderedValue& value) {
    return dumpChecked(value, -1);
}
std::expected<std::string, PlatformError> dumpPretty(const Value& value, int indent) {
    return dumpChecked(value, indent);
}
bool allNumbersFinite(const Value& value) { return finite(value); }
bool allNumbersFinite(const OrderedValue& value) { return finite(value); }

}  // namespace zelvar::platform::json
