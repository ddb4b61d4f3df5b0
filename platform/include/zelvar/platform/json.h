// JSON output for files and protocols that others read. nlohmann::json is the value type; the
// writers here refuse a non-finite number instead of silently writing null, so a record with a
// NaN or an infinity fails loudly where it is built rather than corrupting what a reader sees.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "zelvar/platform/error.h"

namespace zelvar::platform::json {

using Value = nlohmann::json;
// Keeps members in insertion order, for protocols whose member order is fixed.
using OrderedValue = nlohmann::ordered_json;

inline constexpr std::int64_t kNonFiniteNumberCode = 1;
inline constexpr const char* kDomain = "zelvar.json";

// Compact serialization (no blanks), keys in the value's own order (sorted for Value,
// insertion order for OrderedValue). Fails when any number in the tree is NaN or infinite.
std::expected<std::string, PlatformError> dump(const Value& value);
std::expected<std::string, PlatformError> dump(const OrderedValue& value);

// Same, indented by `indent` blanks for human-read files.
std::expected<std::string, PlatformError> dumpPretty(const Value& value, int indent = 2);

// True when every number in the tree is finite.
bool allNumbersFinite(const Value& value);
bool allNumbersFinite(const OrderedValue& value);

}  // namespace zelvar::platform::json
