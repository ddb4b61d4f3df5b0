// UTF-8 validation, decoding and encoding, and Unicode white space, for every target.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar::base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One decoded sequence. An ill-formed sequence decodes to U+FFFD with `valid` false and `length`
// the maximal ill-formed prefix (at least one byte), the part one U+FFFD replaces.
struct Utf8Sequence {
    char32_t codePoint = 0;
    std::size_t length = 0;
    bool valid = false;
};

// The sequence starting at bytes[pos]; `pos` must be inside `bytes`. Well-formed means no
// overlong form, no surrogate and nothing above U+10FFFF.
Utf8Sequence decode_utf8(std::string_view bytes, std::size_t pos);

// True when every sequence of `bytes` is well-formed.
bool is_valid_utf8(std::string_view bytes);

// A copy of `bytes` in which every ill-formed sequence is replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t codePoint);

// Unicode White_Space characters.
bool is_unicode_space(char32_t c);

// `text` without Unicode white space at either end. An ill-formed sequence counts as text.
std::string_view trim_unicode_space(std::string_view text);

// The runs of `text` between Unicode white space.
std::vector<std::string_view> split_unicode_words(std::string_view text);

}  // namespace zelvar::base
