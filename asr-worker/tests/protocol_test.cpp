/*
 * Feeds single request lines to read_request and response structs to render_response, then checks
 * the UTF-8 helpers directly. A read gives a variant that holds either a Request, itself a variant
 * of load, transcribe and unload, or a RequestError with a position. The tests therefore unwrap
 * two levels before they look at a member. Expected messages and JSON are compared as whole
 * strings, so wording, column numbers and member order are all part of what is pinned down here.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <random>

#include "line_mutation.h"
#include "text.h"

namespace zelvar::asr {
namespace {

TEST(ReadRequest, AcceptsEachRequestWhateverTheMemberOrder) {
    {
        // The type comes after the members that depend on it, so the reader cannot judge modelDir
        // or engine as it meets them. The unknown member extra is skipped even with nested values.
        const auto parsed = read_request(
            R"({"modelDir":"/m","engine":"gguf","type":"load","extra":[1,{"a":null}]})");
        const auto* request = std::get_if<Request>(&parsed);
        ASSERT_NE(request, nullptr);
        const auto* load = std::get_if<LoadRequest>(request);
        ASSERT_NE(load, nullptr);
        EXPECT_EQ(load->model_dir, "/m");
    }
    // Four spellings of one request. Blanks, a tab or a carriage return may surround the object, a
    // null language counts as acceptable, and id2 is an unknown member that must not be mistaken
    // for id.
    for (const char* line :
         {R"({"type":"transcribe","id":"","pcm16":"AAA="})",
          R"( {"pcm16":"AAA=","language":"en","id":"","type":"transcribe"} )",
          R"({"type":"transcribe","language":null,"id":"","pcm16":"AAA=","id2":5})",
          "\t{\"type\":\"transcribe\",\"id\":\"\",\"pcm16\":\"AAA=\"}\r"}) {
        SCOPED_TRACE(line);
        const auto parsed = read_request(line);
        const auto* request = std::get_if<Request>(&parsed);
        // The streamed std::get runs only when the assertion fails. On success the variant holds a
        // Request and the same call would throw.
        ASSERT_NE(request, nullptr) << std::get<RequestError>(parsed).to_string();
        const auto* transcribe = std::get_if<TranscribeRequest>(request);
        ASSERT_NE(transcribe, nullptr);
        EXPECT_EQ(transcribe->id, "");
        EXPECT_EQ(transcribe->pcm16, "AAA=");
    }
    // Members that no request lists may repeat; escapes decode.
    const auto parsed = read_request(
        R"({"x":1,"x":2,"type":"transcribe","id":"a\"\\\/\u00e9\ud83d\ude00\n","pcm16":""})");
    ASSERT_TRUE(std::holds_alternative<Request>(parsed));
    EXPECT_EQ(std::get<TranscribeRequest>(std::get<Request>(parsed)).id,
              "a\"\\/\xC3\xA9\xF0\x9F\x98\x80\n");
    // Unload does not use id, so a number there is ignored, while a transcribe request with a
    // non-string id is refused.
    EXPECT_TRUE(std::holds_alternative<UnloadRequest>(
        std::get<Request>(read_request(R"({"type":"unload","id":7})"))));
}

struct BadLine {
    std::string line;
    std::string message;
};

TEST(ReadRequest, RejectsWhatIsNotARequestWithAPosition) {
    // Columns count from 1. Syntax errors point at the offending character, or one past the end
    // when input runs out: "{" gives column 2. A wrong type or unknown value points at the start
    // of that value, so 5 in {"type":5} is column 9. Missing and duplicate members are found once
    // the object is complete and point at its closing brace. Nesting is allowed 128 deep, so the
    // 129th bracket fails. In the last case the second brace already breaks the grammar, at column
    // 7, long before that limit.
    const std::vector<BadLine> cases = {
        {"x", "expected value at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 2"},
        {"[1,2]", "expected a JSON object at line 1 column 1"},
        {"\"load\"", "expected a JSON object at line 1 column 1"},
        {R"({"type":"unload"} {})", "trailing characters at line 1 column 19"},
        {R"({"type":"unload"}{"type":"unload"})", "trailing characters at line 1 column 18"},
        {R"({"type":"unload",})", "key must be a string at line 1 column 18"},
        {R"({"type" "unload"})", "expected ':' at line 1 column 9"},
        {R"({"type":"unload" "x":1})", "expected ',' or '}' at line 1 column 18"},
        {R"({"x":01,"type":"unload"})", "expected ',' or '}' at line 1 column 7"},
        {R"({"x":-,"type":"unload"})", "invalid number at line 1 column 7"},
        {R"({"x":tru,"type":"unload"})", "expected value at line 1 column 9"},
        {R"({"x":"a)", "EOF while parsing a string at line 1 column 8"},
        {"{\"x\":\"a\tb\",\"type\":\"unload\"}",
         "control character found while parsing a string at line 1 column 8"},
        {R"({"x":"\q","type":"unload"})", "invalid escape at line 1 column 8"},
        {R"({"x":"\ud800","type":"unload"})",
         "lone leading surrogate in hex escape at line 1 column 13"},
        {R"({"x":"\udc00","type":"unload"})",
         "lone trailing surrogate in hex escape at line 1 column 13"},
        {R"({})", "missing member \"type\" at line 1 column 2"},
        {R"({"type":5})",
         "invalid type: a number for \"type\", expected a string at line 1 column 9"},
        {R"({"type":"reload"})",
         "unknown request type \"reload\", expected one of \"load\", \"transcribe\", \"unload\" at "
         "line 1 column 9"},
        {R"({"type":"load","modelDir":"/m"})", "missing member \"engine\" at line 1 column 31"},
        {R"({"type":"load","engine":"onnx","modelDir":"/m"})",
         "unknown engine \"onnx\", expected \"gguf\" at line 1 column 25"},
        {R"({"type":"load","engine":"gguf","modelDir":null})",
         "invalid type: null for \"modelDir\", expected a string at line 1 column 43"},
        {R"({"type":"transcribe","id":"a","id":"b","pcm16":""})",
         "duplicate member \"id\" at line 1 column 50"},
        {R"({"type":"transcribe","type":"transcribe","id":"a","pcm16":""})",
         "duplicate member \"type\" at line 1 column 61"},
        {R"({"type":"transcribe","id":null,"pcm16":""})",
         "invalid type: null for \"id\", expected a string at line 1 column 27"},
        {R"({"type":"transcribe","id":"a","pcm16":[]})",
         "invalid type: an array for \"pcm16\", expected a string at line 1 column 39"},
        {R"({"type":"transcribe","id":"a"})", "missing member \"pcm16\" at line 1 column 30"},
        {R"({"type":"transcribe","id":"a","pcm16":"","language":5})",
         "invalid type: a number for \"language\", expected a string at line 1 column 53"},
        {R"({"type":"load","engine":"gguf","modelDir":"/a","modelDir":"/b"})",
         "duplicate member \"modelDir\" at line 1 column 63"},
        {std::string(200, '[') + std::string(200, ']'),
         "recursion limit exceeded at line 1 column 129"},
        {R"({"x":)" + std::string(200, '{'), "key must be a string at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = read_request(c.line);
        const auto* error = std::get_if<RequestError>(&parsed);
        // A line that is wrongly accepted ends the whole test, because ASSERT returns from the
        // function. A wrong message fails just its own case and the loop goes on.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->to_string(), c.message);
    }
}

TEST(ReadRequest, SurvivesRandomBytes) {
    // The fixed seed makes the generator repeat the same number sequence in each run, so a failing
    // round can be reproduced.
    std::mt19937 rng(7);
    const std::string seed =
        R"({"type":"transcribe","id":"x\u0041","pcm16":"AAA=","language":[1.5e3,true,{"k":null}]})";
    // Mostly JSON punctuation, digits and letters from escapes and literals, so that edits reach
    // deep parser states instead of just producing foreign characters.
    const std::string alphabet = "{}[]\":,\\ \tu0123456789abcdefnrtl-+.eE=";
    for (int round = 0; round < 20000; ++round) {
        std::string line = seed;
        // Gives 1 to 6 edits, which pile up on the same copy of the seed.
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            testing::apply_random_edit(line, rng, alphabet, false);
        }
        const auto parsed = read_request(line);
        // An accepted line is fine too and gets no further check. For an error the column may
        // reach size + 1, the place reported when input ends early. The message must be valid
        // UTF-8 even when it quotes text taken from the damaged line.
        if (const auto* error = std::get_if<RequestError>(&parsed)) {
            EXPECT_GE(error->column, 1u);
            EXPECT_LE(error->column, line.size() + 1);
            EXPECT_TRUE(is_valid_utf8(error->to_string())) << line;
        }
    }
}

TEST(RenderResponse, WritesMembersInFixedOrderWithMinimalEscapes) {
    EXPECT_EQ(render_response(LoadedResponse{12}), R"({"type":"loaded","engine":"gguf","ms":12})");
    EXPECT_EQ(render_response(UnloadedResponse{}), R"({"type":"unloaded"})");
    // The largest 64-bit unsigned value must come out digit for digit, which a detour through a
    // double or a signed type would spoil. No value is passed for speech: it is true here and
    // false in the next case, where the text is empty.
    EXPECT_EQ(
        render_response(ResultResponse{"r1", "hello", 1000, 18446744073709551615ull}),
        R"({"type":"result","id":"r1","text":"hello","speech":true,"audioMs":1000,"ms":18446744073709551615})");
    EXPECT_EQ(render_response(ResultResponse{"", "", 0, 0}),
              R"({"type":"result","id":"","text":"","speech":false,"audioMs":0,"ms":0})");
    // An absent id is written as null, which a client can tell apart from the empty string that a
    // request may use as its id.
    EXPECT_EQ(render_response(ErrorResponse{std::nullopt, "bad_request", "x"}),
              R"({"type":"error","id":null,"code":"bad_request","message":"x"})");
    // The zero byte is added as a char, because inside the literal it would end the string there.
    const std::string awkward = std::string("q\"b\\s/\b\t\n\f\r") + '\0' + "\x01\x1f\x7f \xC3\xA9";
    EXPECT_EQ(render_response(ErrorResponse{awkward, "not_loaded", "no model loaded"}),
              "{\"type\":\"error\",\"id\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0000\\u0001\\u001f\x7f "
              "\xC3\xA9\","
              "\"code\":\"not_loaded\",\"message\":\"no model loaded\"}");
}

TEST(Utf8, ValidatesTrimsAndRepairs) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    // In order: a stray continuation byte, overlong forms of two and three bytes, an encoded
    // surrogate, a value above U+10FFFF, a cut-off sequence, and a byte that UTF-8 does not use.
    for (const char* bad :
         {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\xFF"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    // The cut-off pair E2 82 becomes one replacement character, not two. The literals are split
    // before b because b is a hex digit and would be read as part of the escape.
    EXPECT_EQ(to_valid_utf8("a\xFF"
                            "b\xE2\x82"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    // The em space and the ideographic space are trimmed at the ends, while the space between x
    // and y stays.
    EXPECT_EQ(trim_unicode_space(" \t\xE2\x80\x83x y\xE3\x80\x80\n"), "x y");
    // A string made up of nothing but white space, here a no-break space and a next-line control,
    // trims to empty.
    EXPECT_EQ(trim_unicode_space("\xC2\xA0\xC2\x85"), "");
    EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B"),
              "\xE2\x80\x8B");  // zero-width space is not white space
}

}  // namespace
}  // namespace zelvar::asr
