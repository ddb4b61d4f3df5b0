/*
 * Tests decoding, repair, encoding and white-space handling on literal bytes. Code points are
 * compared together with lengths, since the length decides where a caller goes on after a fault.
 */
#include "zelvar/base/utf8.h"

#include <gtest/gtest.h>

namespace zelvar::base {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndTheMaximalIllFormedPrefix) {
    struct Case {
        const char* bytes;
        char32_t codePoint;
        std::size_t length;
        bool valid;
    };
    // In the last case the bad sequence has length 3, so the A after it survives as its own
    // character. Its literal is split in two because A is a hex digit and would otherwise join the
    // \x8E escape.
    const Case cases[] = {
        {"A", U'A', 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xE2\x82\xAC", 0x20AC, 3, true},
        {"\xF0\x9F\x8E\xA4", 0x1F3A4, 4, true},
        {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // a real U+FFFD is text, not a fault
        {"\x80", 0xFFFD, 1, false},
        {"\xC0\xAF", 0xFFFD, 1, false},          // overlong lead
        {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong three-byte form
        {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
        {"\xE2\x82", 0xFFFD, 2, false},          // cut short: both bytes go as one
        {"\xF0\x9F\x8E"
         "A",
         0xFFFD, 3, false},
    };
    for (const Case& c : cases) {
        const Utf8Sequence got = decode_utf8(c.bytes, 0);
        EXPECT_EQ(got.codePoint, c.codePoint) << c.bytes;
        EXPECT_EQ(got.length, c.length) << c.bytes;
        EXPECT_EQ(got.valid, c.valid) << c.bytes;
    }
}

TEST(Utf8, RepairKeepsRealReplacementCharactersAndEncodesEveryRange) {
    // The real U+FFFD passes through unchanged, while the cut-short E2 82 becomes a single U+FFFD,
    // not one per byte.
    EXPECT_EQ(to_valid_utf8("\xEF\xBF\xBD-\xE2\x82-\xC3\xA9"),
              "\xEF\xBF\xBD-\xEF\xBF\xBD-\xC3\xA9");
    // These values sit on both sides of each change in encoded length: 7F takes one byte, 80 and
    // 7FF two, 800 and FFFF three, 10000 and 10FFFF four.
    for (const char32_t c :
         {U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
        std::string encoded;
        append_utf8(encoded, c);
        const Utf8Sequence back = decode_utf8(encoded, 0);
        EXPECT_TRUE(back.valid) << static_cast<std::uint32_t>(c);
        EXPECT_EQ(back.codePoint, c);
        EXPECT_EQ(back.length, encoded.size());
    }
}

TEST(Utf8, SplitsWordsOnUnicodeSpaceOnly) {
    // U+3000 at the front and U+00A0 between the words count as white space; U+200B does not.
    const auto words = split_unicode_words("\xE3\x80\x80 one\xC2\xA0two\xE2\x80\x8Bthree \n");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], "one");
    EXPECT_EQ(words[1], "two\xE2\x80\x8Bthree");  // zero-width space joins
    EXPECT_TRUE(split_unicode_words(" \t ").empty());
    EXPECT_EQ(trim_unicode_space(" \xFF "), "\xFF");  // an ill-formed byte is kept as text
}

}  // namespace
}  // namespace zelvar::base
