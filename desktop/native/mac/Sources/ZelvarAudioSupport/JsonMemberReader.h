// Strict reading of one JSON object's members into a record: integers must be JSON integers in
// range (a float, also one with an integral value, is refused), enumeration tokens must be one
// of the type's raw values, required members must be present. The first problem is kept, the
// rest of the read becomes a no-op, and `finish` reports that problem as the read's error.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>

#include "ZelvarAudioSupport/RawValue.h"
#include "zelvar/base/json_integer.h"
#include "zelvar/platform/error.h"
#include "zelvar/platform/json.h"

namespace zelvar::audio::detail {

class JsonMemberReader {
public:
    using Json = platform::json::Value;

    // `domain` and `code` make the error; `record` names the object in its description.
    JsonMemberReader(const Json& json, const char* record, const char* domain, std::int64_t code)
        : json_(json), record_(record), domain_(domain), code_(code) {
        if (!json_.is_object()) fail("", "is not an object");
    }

    std::int64_t integer(const char* key) { return optionalInteger(key, true).value_or(0); }

    std::optional<std::int64_t> optionalInteger(const char* key, bool required = false) {
        return optionalIntegerIn(key, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max(), required);
    }

    // An integer within [lowest, highest].
    std::optional<std::int64_t> optionalIntegerIn(const char* key, std::int64_t lowest,
                                                  std::int64_t highest, bool required = false) {
        const Json* value = member(key, required);
        if (!value) return std::nullopt;
        const std::optional<std::int64_t> parsed =
            base::json::int64_by_rule(*value, base::json::IntegerRule::integerLiteral);
        if (!parsed || *parsed < lowest || *parsed > highest) {
            fail(key, "is not an integer in range");
            return std::nullopt;
        }
        return parsed;
    }

    template <typename Enum>
    Enum token(const char* key) {
        return optionalToken<Enum>(key, true).value_or(Enum{});
    }

    template <typename Enum>
    std::optional<Enum> optionalToken(const char* key, bool required = false) {
        const Json* value = member(key, required);
        if (!value) return std::nullopt;
        if (!value->is_string()) {
            fail(key, "is not a string");
            return std::nullopt;
        }
        if (auto parsed = fromRaw<Enum>(value->get<std::string>())) return parsed;
        fail(key, "holds an unknown token");
        return std::nullopt;
    }

    // A nested record read by `Record::fromJson`, which returns std::expected<Record, Error>.
    template <typename Record>
    std::optional<Record> optionalRecord(const char* key, bool required = false) {
        const Json* value = member(key, required);
        if (!value) return std::nullopt;
        auto parsed = Record::fromJson(*value);
        if (parsed) return *parsed;
        if (!error_) error_ = parsed.error();
        return std::nullopt;
    }

    template <typename Record>
    std::expected<Record, platform::PlatformError> finish(Record record) const {
        if (error_) return std::unexpected(*error_);
        return record;
    }

protected:
    // The member `key`, or null when it is absent (a problem when `required`) or a problem is
    // already kept.
    const Json* member(const char* key, bool required) {
        if (error_) return nullptr;
        const auto found = json_.find(key);
        if (found == json_.end()) {
            if (required) fail(key, "is missing");
            return nullptr;
        }
        return &*found;
    }

    void fail(const char* key, const char* what) {
        if (error_) return;
        std::string description = record_;
        if (*key) description += std::string(" key \"") + key + "\"";
        description += std::string(" ") + what;
        error_ = platform::PlatformError(domain_, code_, description);
    }

private:
    const Json& json_;
    const char* record_;
    const char* domain_;
    std::int64_t code_;
    std::optional<platform::PlatformError> error_;
};

}  // namespace zelvar::audio::detail
