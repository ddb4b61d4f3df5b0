/*
 * Turns one input line into a typed request or an error with a position, and a typed reply into
 * one line of JSON. read_request lets the JSON reader fill an array with one slot per known key,
 * checks the slots in a fixed order and moves their texts into the request. That order decides
 * which fault is reported when a line has several. render_response goes the other way by visiting
 * the reply variant.
 */
#include "protocol.h"

#include <array>

#include "text.h"
#include "zelvar/base/json_reader.h"

namespace zelvar::asr {
namespace {

using base::json::Kind;
using base::json::kind_name;
using base::json::Member;

// The request members the protocol reads, by index into kKeyNames.
enum Key : size_t { kType, kEngine, kModelDir, kId, kPcm16, kLanguage, kKeyCount };

// Entries stand in the order of Key; swapping two of them would silently read one member as
// another.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {"type", "engine", "modelDir",
                                                               "id",   "pcm16",  "language"};

std::string quoted(Key key) {
    std::string out = "\"";
    out += kKeyNames[key];
    out += '"';
    return out;
}

// Line and 1-based column of a byte position in the input.
RequestError located(std::string_view input, std::string description, size_t position) {
    const base::json::TextPosition at = base::json::text_position(input, position);
    return RequestError{std::move(description), at.line, at.column};
}

}  // namespace

std::string RequestError::to_string() const {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::variant<Request, RequestError> read_request(std::string_view line) {
    std::array<Member, kKeyCount> members{};
    const auto object_end = base::json::read_object_members(line, kKeyNames, members);
    if (!object_end) {
        return located(line, object_end.error().description, object_end.error().position);
    }
    // Semantic faults are reported at the end of the object unless a member's value is at fault.
    const size_t end_position = *object_end > 0 ? *object_end - 1 : 0;
    const auto missing = [&](Key key) {
        return located(line, "missing member " + quoted(key), end_position);
    };
    // Tests absence, then repetition, then type, so a member given twice is reported as a
    // duplicate even if its value also has the wrong type. An empty result means no fault, which
    // includes an optional member that is absent.
    const auto check = [&](Key key, bool required,
                           bool null_allowed) -> std::optional<RequestError> {
        const Member& member = members[key];
        if (member.count == 0) {
            if (required) return missing(key);
            return std::nullopt;
        }
        if (member.count > 1) {
            return located(line, "duplicate member " + quoted(key), end_position);
        }
        if (member.kind != Kind::string && !(null_allowed && member.kind == Kind::null)) {
            return located(line,
                           std::string("invalid type: ") + kind_name(member.kind) + " for " +
                               quoted(key) + ", expected a string",
                           member.position);
        }
        return std::nullopt;
    };

    if (auto error = check(kType, true, false)) return *error;
    // This reference into members stays good because the branches below move text only out of
    // other slots.
    const std::string& type = members[kType].text;
    if (type == "load") {
        // The loop order makes a load request that lacks both members report the engine.
        for (const Key key : {kEngine, kModelDir}) {
            if (auto error = check(key, true, false)) return *error;
        }
        // The value is compared only after both members have passed, so a missing modelDir is
        // reported ahead of an unknown engine.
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
        // The language may be absent, null or a string, but a number or a repeated key fails the
        // request.
        if (auto error = check(kLanguage, false, true)) return *error;
        return Request{
            TranscribeRequest{std::move(members[kId].text), std::move(members[kPcm16].text)}};
    }
    // Other known members are not checked here, so an id of the wrong type does not fail an
    // unload.
    if (type == "unload") return Request{UnloadRequest{}};
    return located(line,
                   "unknown request type \"" + type +
                       "\", expected one of \"load\", \"transcribe\", \"unload\"",
                   members[kType].position);
}

std::string render_response(const Response& response) {
    std::string out;
    // Has one overload for each reply type; std::visit does not compile if a type is added to
    // Response without one.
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
            // Derived from the text alone: audio with detected speech still gives false when the
            // joined text is empty.
            out.append(",\"speech\":").append(r.text.empty() ? "false" : "true");
            out.append(",\"audioMs\":").append(std::to_string(r.audio_ms));
            out.append(",\"ms\":").append(std::to_string(r.ms)).append("}");
        }
        void operator()(const ErrorResponse& r) const {
            out.append("{\"type\":\"error\",\"id\":");
            // An absent id is written as null rather than left out, so error replies have the same
            // four keys either way.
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
