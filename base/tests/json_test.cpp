/*
 * Tests the integer rules and the object reader that records chosen members of a JSON line. The
 * rule tests feed hand-built ParsedNumber values, so they do not depend on parsing. The reader
 * tests share kKeys and check values, counts, fault texts and byte positions.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "zelvar/base/json_integer.h"
#include "zelvar/base/json_reader.h"

namespace zelvar::base::json {
namespace {

using Form = ParsedNumber::Form;

// integerLiteral accepts only the integer forms, while wholeNumber also takes a floating value
// without a fraction; both need the result to fit in int64. As a double, -2^63 is exactly the
// smallest int64 and passes, but 2^63 is one past the largest and yields nothing.
TEST(JsonIntegerRule, EachRuleAcceptsItsOwnSpellings) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        ParsedNumber number;
        std::optional<std::int64_t> literal;
        std::optional<std::int64_t> whole;
    };
    const Case cases[] = {
        {"1500", {Form::unsignedInteger, 0, 1500, 0}, 1500, 1500},
        {"-7", {Form::signedInteger, -7, 0, 0}, -7, -7},
        {"2^63 - 1", {Form::unsignedInteger, 0, std::uint64_t(kMax), 0}, kMax, kMax},
        {"2^63", {Form::unsignedInteger, 0, std::uint64_t(kMax) + 1, 0}, {}, {}},
        {"1500.0", {Form::floating, 0, 0, 1500.0}, {}, 1500},
        {"-0.0", {Form::floating, 0, 0, -0.0}, {}, 0},
        {"1500.5", {Form::floating, 0, 0, 1500.5}, {}, {}},
        {"-2^63 as float",
         {Form::floating, 0, 0, -9223372036854775808.0},
         {},
         std::numeric_limits<std::int64_t>::min()},
        {"2^63 as float", {Form::floating, 0, 0, 9223372036854775808.0}, {}, {}},
        {"infinity", {Form::floating, 0, 0, std::numeric_limits<double>::infinity()}, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(apply_integer_rule(c.number, IntegerRule::integerLiteral), c.literal) << c.what;
        EXPECT_EQ(apply_integer_rule(c.number, IntegerRule::wholeNumber), c.whole) << c.what;
    }
}

// A key's index here is the index of its Member in the table passed along: 0 for name, 1 for size.
constexpr std::array<std::string_view, 2> kKeys = {"name", "size"};

TEST(JsonReader, RecordsAskedMembersAndSkipsTheRest) {
    std::array<Member, kKeys.size()> members{};
    const std::string_view line =
        R"( {"other":[1,{"x":null}],"name":"a\u00e9\ud83c\udfa4","size":3,"name":2} )";
    const auto end = read_object_members(line, kKeys, members);
    ASSERT_TRUE(end.has_value());
    // The result is the offset just past the closing brace; the one trailing space is left unread,
    // hence size minus 1.
    EXPECT_EQ(*end, line.size() - 1);
    // count includes repeats, so a duplicate key can be noticed although only its first value is
    // stored.
    EXPECT_EQ(members[0].count, 2);
    EXPECT_EQ(members[0].kind, Kind::string);  // the first value is kept
    // The escapes d83c and dfa4 are a surrogate pair: 0x10000 + (0x3C << 10) + 0x3A4 = 0x1F3A4,
    // four bytes in UTF-8.
    EXPECT_EQ(members[0].text, "a\xC3\xA9\xF0\x9F\x8E\xA4");
    // A string's position is that of its opening quote.
    EXPECT_EQ(members[0].position, line.find("\"a\\u"));
    EXPECT_EQ(members[1].count, 1);
    EXPECT_EQ(members[1].kind, Kind::number);
    EXPECT_STREQ(kind_name(members[1].kind), "a number");
}

TEST(JsonReader, ReportsTheFirstFaultWithItsPosition) {
    struct Case {
        std::string_view line;
        const char* description;
        std::size_t position;
    };
    // Positions are byte offsets from 0. The lone surrogate is reported at 15, the closing quote,
    // where a second escape had to start. In 01 the 0 is already a whole number, so the fault is
    // the 1 at offset 9.
    const Case cases[] = {
        {"", "EOF while parsing a value", 0},
        {"[1]", "expected a JSON object", 0},
        {"{} x", "trailing characters", 3},
        {R"({"name":"\ud800"})", "lone leading surrogate in hex escape", 15},
        {R"({"size":01})", "expected ',' or '}'", 9},
        {"{\"name\":\"a\tb\"}", "control character found while parsing a string", 10},
    };
    for (const Case& c : cases) {
        std::array<Member, kKeys.size()> members{};
        const auto got = read_object_members(c.line, kKeys, members);
        ASSERT_FALSE(got.has_value()) << c.line;
        EXPECT_EQ(got.error().description, c.description) << c.line;
        EXPECT_EQ(got.error().position, c.position) << c.line;
    }
    // The 200 brackets are never closed, so the depth limit must trip before the end of input
    // does. They sit under a key that was not asked for, which shows that skipped values are
    // limited as well.
    std::string deep(200, '[');
    std::array<Member, kKeys.size()> members{};
    const auto tooDeep = read_object_members("{\"x\":" + deep, kKeys, members);
    ASSERT_FALSE(tooDeep.has_value());
    EXPECT_EQ(tooDeep.error().description, "recursion limit exceeded");
}

TEST(JsonReaderDeathTest, ATableWithoutRoomForEveryKeyIsAProgrammingError) {
    std::array<Member, 1> tooFew{};
    // The call aborts, so EXPECT_DEATH runs it in a child process and matches the message on its
    // standard error.
    EXPECT_DEATH((void)read_object_members("{}", kKeys, tooFew),
                 "precondition failed: read_object_members");
}

TEST(JsonReader, TextPositionCountsLinesAndColumnsFromOne) {
    const TextPosition first = text_position("ab\ncd", 1);
    EXPECT_EQ(first.line, 1u);
    EXPECT_EQ(first.column, 2u);
    const TextPosition second = text_position("ab\ncd", 4);
    EXPECT_EQ(second.line, 2u);
    EXPECT_EQ(second.column, 2u);
}

}  // namespace
}  // namespace zelvar::base::json
