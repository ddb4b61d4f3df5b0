// A strict reader of one JSON object on one line, for peers whose requests must be checked to
// the byte: it reports the first fault with its byte position, records the members a caller asks
// for (by a key table the caller writes once) and checks and skips every other member.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zelvar::base::json {

enum class Kind { string, null, boolean, number, array, object };

// "a string", "null", "a boolean", "a number", "an array" or "an object".
const char* kind_name(Kind kind);

// One member the caller asked for: how often its key appeared, and the kind, byte position and
// (for a string) decoded text of its first value.
struct Member {
    int count = 0;
    Kind kind = Kind::null;
    std::string text;
    std::size_t position = 0;
};

// The first fault of the input and the byte position it was found at.
struct ReadFailure {
    std::string description;
    std::size_t position = 0;
};

// Reads `input` (valid UTF-8) as one JSON object with only JSON white space around it. A member
// whose key is keys[i] is recorded in members[i] (`members` is as long as `keys`). Containers
// nest at most 128 deep. Gives the byte position just after the object's closing brace.
std::expected<std::size_t, ReadFailure> read_object_members(std::string_view input,
                                                            std::span<const std::string_view> keys,
                                                            std::span<Member> members);

// Line (from 1) and column (from 1, in bytes) of a byte position of `input`.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};
TextPosition text_position(std::string_view input, std::size_t position);

}  // namespace zelvar::base::json
