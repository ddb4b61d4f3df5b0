#include "protocol.h"

#include <array>

#include "text.h"

namespace zelvar::asr {
namespace {

constexpr int kMaxDepth = 128;

enum class Kind { string, null, boolean, number, array, object };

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
    return "a value";
}

// A member of the request object that the protocol may use.
struct Member {
    int count = 0;
    Kind kind = Kind::null;
    std::string text;  // the value when it is a string
    size_t position = 0;
};

struct Failure {
    std::string description;
    size_t position;
};

class Reader {
public:
    explicit Reader(std::string_view input) : in_(input) {}

    // Parses the whole line as one object; fills the members the protocol knows.
    std::optional<Failure> parse(std::array<Member, 6>& members, size_t& object_end) {
        skip_space();
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() != '{') {
            const size_t start = pos_;
            if (auto f = skip_value(0)) return f;
            return Failure{"expected a JSON object", start};
        }
        if (auto f = parse_object(members)) return f;
        object_end = pos_;
        skip_space();
        if (!at_end()) return fail("trailing characters");
        return std::nullopt;
    }

private:
    bool at_end() const { return pos_ >= in_.size(); }
    char peek() const { return in_[pos_]; }
    Failure fail(std::string description) const { return Failure{std::move(description), pos_}; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    static int key_index(std::string_view key) {
        static constexpr std::array<std::string_view, 6> kKeys = {"type", "engine", "modelDir",
                                                                  "id",   "pcm16",  "language"};
        for (size_t i = 0; i < kKeys.size(); ++i) {
            if (kKeys[i] == key) return static_cast<int>(i);
        }
        return -1;
    }

    std::optional<Failure> parse_object(std::array<Member, 6>& members) {
        ++pos_;  // '{'
        skip_space();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            return std::nullopt;
        }
        for (;;) {
            std::string key;
            if (auto f = parse_member_key(key)) return f;
            skip_space();
            if (at_end()) return fail("EOF while parsing a value");
            const size_t value_position = pos_;
            const int index = key_index(key);
            if (index >= 0 && peek() == '"') {
                Member& member = members[static_cast<size_t>(index)];
                std::string value;
                if (auto f = parse_string(value)) return f;
                ++member.count;
                if (member.count == 1) {
                    member.kind = Kind::string;
                    member.text = std::move(value);
                    member.position = value_position;
                }
            } else {
                Kind kind;
                if (auto f = skip_value(1, &kind)) return f;
                if (index >= 0) {
                    Member& member = members[static_cast<size_t>(index)];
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

    // Validates and skips one value of any kind.
    // Reads an object member's `"key" :` (blanks allowed around), leaving the position just
    // after the colon.
    std::optional<Failure> parse_member_key(std::string& key) {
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

    std::optional<Failure> skip_value(int depth, Kind* kind_out = nullptr) {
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

    std::optional<Failure> literal(std::string_view word) {
        for (const char expected : word) {
            if (at_end()) return fail("EOF while parsing a value");
            if (peek() != expected) return fail("expected value");
            ++pos_;
        }
        return std::nullopt;
    }

    bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    std::optional<Failure> number() {
        if (peek() == '-') ++pos_;
        if (!digit()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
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

    std::optional<Failure> hex4(uint32_t& value) {
        value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail("EOF while parsing a string");
            const char h = peek();
            uint32_t digit_value;
            if (h >= '0' && h <= '9') {
                digit_value = static_cast<uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                digit_value = static_cast<uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                digit_value = static_cast<uint32_t>(h - 'A' + 10);
            } else {
                return fail("invalid escape");
            }
            value = value * 16 + digit_value;
            ++pos_;
        }
        return std::nullopt;
    }

    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // The input is valid UTF-8, so bytes other than '"', '\\' and controls copy through.
    std::optional<Failure> parse_string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            const size_t run_start = pos_;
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
            if (c != '\\') return fail("control character found while parsing a string");
            ++pos_;
            if (at_end()) return fail("EOF while parsing a string");
            const char e = peek();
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
                    uint32_t unit;
                    if (auto f = hex4(unit)) return f;
                    if (unit >= 0xDC00 && unit <= 0xDFFF)
                        return fail("lone trailing surrogate in hex escape");
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (in_.substr(pos_, 2) != "\\u")
                            return fail("lone leading surrogate in hex escape");
                        pos_ += 2;
                        uint32_t low;
                        if (auto f = hex4(low)) return f;
                        if (low < 0xDC00 || low > 0xDFFF)
                            return fail("lone leading surrogate in hex escape");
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

    std::string_view in_;
    size_t pos_ = 0;
};

enum Key { kType, kEngine, kModelDir, kId, kPcm16, kLanguage };

constexpr std::array<const char*, 6> kKeyNames = {"type", "engine", "modelDir",
                                                  "id",   "pcm16",  "language"};

// Line and 1-based column of a byte position in the input.
RequestError located(std::string_view input, std::string description, size_t position) {
    RequestError error{std::move(description), 1, 0};
    size_t line_start = 0;
    for (size_t i = 0; i < position && i < input.size(); ++i) {
        if (input[i] == '\n') {
            ++error.line;
            line_start = i + 1;
        }
    }
    error.column = position - line_start + 1;
    return error;
}

}  // namespace

std::string RequestError::to_string() const {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::variant<Request, RequestError> read_request(std::string_view line) {
    std::array<Member, 6> members{};
    Reader reader(line);
    size_t object_end = 0;
    if (auto failure = reader.parse(members, object_end)) {
        return located(line, std::move(failure->description), failure->position);
    }
    // Semantic faults are reported at the end of the object unless a member's value is at fault.
    const size_t end_position = object_end > 0 ? object_end - 1 : 0;
    const auto missing = [&](Key key) {
        return located(line, std::string("missing member \"") + kKeyNames[key] + "\"",
                       end_position);
    };
    const auto check = [&](Key key, bool required,
                           bool null_allowed) -> std::optional<RequestError> {
        const Member& member = members[key];
        if (member.count == 0) {
            if (required) return missing(key);
            return std::nullopt;
        }
        if (member.count > 1) {
            return located(line, std::string("duplicate member \"") + kKeyNames[key] + "\"",
                           end_position);
        }
        if (member.kind != Kind::string && !(null_allowed && member.kind == Kind::null)) {
            return located(line,
                           std::string("invalid type: ") + kind_name(member.kind) + " for \"" +
                               kKeyNames[key] + "\", expected a string",
                           member.position);
        }
        return std::nullopt;
    };

    if (auto error = check(kType, true, false)) return *error;
    const std::string& type = members[kType].text;
    if (type == "load") {
        for (const Key key : {kEngine, kModelDir}) {
            if (auto error = check(key, true, false)) return *error;
        }
        if (members[kEngine].text != "gguf") {
            return located(line,
                           "unknown engine \"" + members[kEngine].text + "\", expected \"gguf\"",
                           members[kEngine].position);
        }
        return Request{LoadRequest{EngineKind::gguf, std::move(members[kModelDir].text)}};
    }
    if (type == "transcribe") {
        for (const Key key : {kId, kPcm16}) {
            if (auto error = check(key, true, false)) return *error;
        }
        if (auto error = check(kLanguage, false, true)) return *error;
        return Request{
            TranscribeRequest{std::move(members[kId].text), std::move(members[kPcm16].text)}};
    }
    if (type == "unload") return Request{UnloadRequest{}};
    return located(line,
                   "unknown request type \"" + type +
                       "\", expected one of \"load\", \"transcribe\", \"unload\"",
                   members[kType].position);
}

std::string render_response(const Response& response) {
    std::string out;
    struct Renderer {
        std::string& out;
        void operator()(const LoadedResponse& r) const {
            out.append("{\"type\":\"loaded\",\"engine\":\"gguf\",\"ms\":")
                .append(std::to_string(r.ms))
                .append("}");
        }
        void operator()(const ResultResponse& r) const {
            out.append("{\"type\":\"result\",\"id\":");
            append_json_string(out, r.id);
            out.append(",\"text\":");
            append_json_string(out, r.text);
            out.append(",\"speech\":").append(r.text.empty() ? "false" : "true");
            out.append(",\"audioMs\":").append(std::to_string(r.audio_ms));
            out.append(",\"ms\":").append(std::to_string(r.ms)).append("}");
        }
        void operator()(const ErrorResponse& r) const {
            out.append("{\"type\":\"error\",\"id\":");
            if (r.id) {
                append_json_string(out, *r.id);
            } else {
                out.append("null");
            }
            out.append(",\"code\":");
            append_json_string(out, r.code);
            out.append(",\"message\":");
            append_json_string(out, r.message);
            out.append("}");
        }
        void operator()(const UnloadedResponse&) const { out.append("{\"type\":\"unloaded\"}"); }
    };
    std::visit(Renderer{out}, response);
    return out;
}

}  // namespace zelvar::asr
