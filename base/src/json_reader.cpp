/*
 * Parses JSON by recursive descent in a single forward pass, with one cursor shared by all the
 * parsing methods. The outermost object goes through parse_object, which records the wanted
 * members; values nested inside it go through skip_value, which checks them and keeps nothing.
 * Each method starts with the cursor on the first byte of its item and leaves it just past the
 * last. A fault comes back as a filled optional and is passed straight up, so the first one found
 * ends the parse.
 */
#include "zelvar/base/json_reader.h"

#include <cstdint>
#include <optional>

#include "zelvar/base/precondition.h"
#include "zelvar/base/utf8.h"

namespace zelvar::base::json {
namespace {

// The outermost object counts as one level: its members start at depth 1, and a container that
// would open at depth 128 is refused.
constexpr int kMaxDepth = 128;

// Serves one parse only, since the cursor is not rewound. In the optionals its methods return,
// nullopt means success.
class Reader {
public:
    explicit Reader(std::string_view input) : in_(input) {}

    std::expected<std::size_t, ReadFailure> parse(std::span<const std::string_view> keys,
                                                  std::span<Member> members) {
        skip_space();
        if (at_end()) return std::unexpected(fail("EOF while parsing a value"));
        if (peek() != '{') {
            const std::size_t start = pos_;
            // The wrong value is still checked, so a syntax fault inside it is reported first:
            // "[1,]" gives "expected value" at byte 3, while "[1]" gives "expected a JSON object"
            // at byte 0.
            if (auto f = skip_value(0)) return std::unexpected(*f);
            return std::unexpected(ReadFailure{"expected a JSON object", start});
        }
        if (auto f = parse_object(keys, members)) return std::unexpected(*f);
        // Taken before the trailing blanks are skipped, so the result points just after the brace.
        const std::size_t object_end = pos_;
        skip_space();
        if (!at_end()) return std::unexpected(fail("trailing characters"));
        return object_end;
    }

private:
    bool at_end() const { return pos_ >= in_.size(); }
    // Needs a preceding at_end() test or a byte already known to be there; it does no bounds
    // check.
    char peek() const { return in_[pos_]; }
    // Reports the current cursor, so a caller must leave the cursor on the faulty byte before
    // calling.
    ReadFailure fail(std::string description) const {
        return ReadFailure{std::move(description), pos_};
    }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    static int key_index(std::span<const std::string_view> keys, std::string_view key) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return static_cast<int>(i);
        }
        return -1;
    }

    // Only the outermost object comes here, so a wanted key inside a nested object is neither
    // counted nor recorded.
    std::optional<ReadFailure> parse_object(std::span<const std::string_view> keys,
                                            std::span<Member> members) {
        ++pos_;  // '{'
        skip_space();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            return std::nullopt;
        }
        for (;;) {
            std::string key;
            // A comma must be followed by another key: '{"a":1,}' fails at byte 7 with "key must
            // be a string".
            if (auto f = parse_member_key(key)) return f;
            skip_space();
            if (at_end()) return fail("EOF while parsing a value");
            const std::size_t value_position = pos_;
            const int index = key_index(keys, key);
            // A wanted string is parsed here rather than skipped because its decoded text is kept.
            if (index >= 0 && peek() == '"') {
                Member& member = members[static_cast<std::size_t>(index)];
                std::string value;
                if (auto f = parse_string(value)) return f;
                // Counted only after the value has passed its checks. Repeats raise the count but
                // leave the first value in place: '{"a":1,"a":"x"}' gives count 2, kind number and
                // an empty text.
                ++member.count;
                if (member.count == 1) {
                    member.kind = Kind::string;
                    member.text = std::move(value);
                    member.position = value_position;
                }
            } else {
                Kind kind;
                // Sets `kind` on each path that succeeds, so it is never read uninitialised below.
                if (auto f = skip_value(1, &kind)) return f;
                if (index >= 0) {
                    Member& member = members[static_cast<std::size_t>(index)];
                    ++member.count;
                    if (member.count == 1) {
                        member.kind = kind;
                        member.position = value_position;
                    }
                }
            }
            skip_space();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return std::nullopt;
            }
            return fail("expected ',' or '}'");
        }
    }

    // Reads an object member's `"key" :` (blanks allowed around), leaving the position just
    // after the colon.
    std::optional<ReadFailure> parse_member_key(std::string& key) {
        skip_space();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != '"') return fail("key must be a string");
        if (auto f = parse_string(key)) return f;
        skip_space();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != ':') return fail("expected ':'");
        ++pos_;
        return std::nullopt;
    }

    // Validates and skips one value of any kind.
    std::optional<ReadFailure> skip_value(int depth, Kind* kind_out = nullptr) {
        Kind ignored;
        Kind& kind = kind_out ? *kind_out : ignored;
        if (at_end()) return fail("EOF while parsing a value");
        const char c = peek();
        if (c == '"') {
            kind = Kind::string;
            std::string sink;
            return parse_string(sink);
        }
        if (c == '{' || c == '[') {
            // Bounds the recursion, and with it the stack that hostile or broken input can use up.
            if (depth >= kMaxDepth) return fail("recursion limit exceeded");
            kind = c == '{' ? Kind::object : Kind::array;
            const char close = c == '{' ? '}' : ']';
            ++pos_;
            skip_space();
            if (at_end())
                return fail(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
            if (peek() == close) {
                ++pos_;
                return std::nullopt;
            }
            for (;;) {
                skip_space();
                if (c == '{') {
                    std::string key;
                    if (auto f = parse_member_key(key)) return f;
                    skip_space();
                }
                // After a comma a value is required, so "[1,]" fails here on the bracket.
                if (auto f = skip_value(depth + 1)) return f;
                skip_space();
                if (at_end())
                    return fail(c == '{' ? "EOF while parsing an object"
                                         : "EOF while parsing a list");
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (peek() == close) {
                    ++pos_;
                    return std::nullopt;
                }
                return fail(c == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
            }
        }
        if (c == 't' || c == 'f') {
            kind = Kind::boolean;
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            kind = Kind::null;
            return literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            kind = Kind::number;
            return number();
        }
        return fail("expected value");
    }

    // Stops at the first byte that differs. It does not look past the word: for "truex" the caller
    // finds the 'x' where it expects a separator.
    std::optional<ReadFailure> literal(std::string_view word) {
        for (const char expected : word) {
            if (at_end()) return fail("EOF while parsing a value");
            if (peek() != expected) return fail("expected value");
            ++pos_;
        }
        return std::nullopt;
    }

    bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    // Checks the spelling only and never converts, so no number is too large here.
    std::optional<ReadFailure> number() {
        if (peek() == '-') ++pos_;
        if (!digit()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
        // A leading zero stands alone: in "01" the number ends after the 0 and the caller refuses
        // the 1.
        if (peek() == '0') {
            ++pos_;
        } else {
            while (digit()) ++pos_;
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (!digit()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
            while (digit()) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (!digit()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
            while (digit()) ++pos_;
        }
        return std::nullopt;
    }

    // Reads exactly four digits, most significant first: "00e9" goes 0, 0, 14, then 14 * 16 + 9 =
    // 233. On a bad digit the cursor stays on it.
    std::optional<ReadFailure> hex4(std::uint32_t& value) {
        value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail("EOF while parsing a string");
            const char h = peek();
            std::uint32_t digit_value;
            if (h >= '0' && h <= '9') {
                digit_value = static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                digit_value = static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                digit_value = static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                return fail("invalid escape");
            }
            value = value * 16 + digit_value;
            ++pos_;
        }
        return std::nullopt;
    }

    // The input is valid UTF-8, so bytes other than '"', '\\' and controls copy through.
    std::optional<ReadFailure> parse_string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            // Plain bytes are appended a run at a time; the run is empty when an escape or the
            // closing quote comes next.
            const std::size_t run_start = pos_;
            while (!at_end() && peek() != '"' && peek() != '\\' &&
                   static_cast<unsigned char>(peek()) >= 0x20)
                ++pos_;
            out.append(in_.substr(run_start, pos_ - run_start));
            if (at_end()) return fail("EOF while parsing a string");
            const char c = peek();
            if (c == '"') {
                ++pos_;
                return std::nullopt;
            }
            // The run stopped on something other than a quote or backslash, which leaves only a
            // raw byte below 0x20.
            if (c != '\\') return fail("control character found while parsing a string");
            ++pos_;
            if (at_end()) return fail("EOF while parsing a string");
            const char e = peek();
            // Moves past the escape letter so that hex4 starts on its first digit; the default
            // case steps back to report the letter itself.
            ++pos_;
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    std::uint32_t unit;
                    if (auto f = hex4(unit)) return f;
                    if (unit >= 0xDC00 && unit <= 0xDFFF)
                        return fail("lone trailing surrogate in hex escape");
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (in_.substr(pos_, 2) != "\\u")
                            return fail("lone leading surrogate in hex escape");
                        pos_ += 2;
                        std::uint32_t low;
                        if (auto f = hex4(low)) return f;
                        if (low < 0xDC00 || low > 0xDFFF)
                            return fail("lone leading surrogate in hex escape");
                        // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + 0xF400 +
                        // 0x200 = 0x1F600.
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, unit);
                    break;
                }
                default:
                    --pos_;
                    return fail("invalid escape");
            }
        }
    }

    // A view, not a copy: the text must outlive the reader. Recorded member texts are strings of
    // their own.
    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::string:
            return "a string";
        case Kind::null:
            return "null";
        case Kind::boolean:
            return "a boolean";
        case Kind::number:
            return "a number";
        case Kind::array:
            return "an array";
        case Kind::object:
            return "an object";
    }
    // Reached only by a value outside the enumeration, as each enumerator returns above.
    return "a value";
}

std::expected<std::size_t, ReadFailure> read_object_members(std::string_view input,
                                                            std::span<const std::string_view> keys,
                                                            std::span<Member> members) {
    // Too few members would be written out of bounds, so this aborts. Extra ones are cut off and
    // left untouched. Nothing resets the members, so counts add to what they hold, and a failed
    // read leaves those recorded before the fault.
    require(members.size() >= keys.size(), "read_object_members: a member for every key");
    return Reader(input).parse(keys, members.first(keys.size()));
}

TextPosition text_position(std::string_view input, std::size_t position) {
    TextPosition at;
    std::size_t line_start = 0;
    // Counts the line feeds before `position`, so a line feed belongs to the line it ends. The
    // bound on `i` lets a fault at the end of input be located too.
    for (std::size_t i = 0; i < position && i < input.size(); ++i) {
        if (input[i] == '\n') {
            ++at.line;
            line_start = i + 1;
        }
    }
    at.column = position - line_start + 1;
    return at;
}

}  // namespace zelvar::base::json
