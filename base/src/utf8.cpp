/*
 * Decodes, validates, repairs, encodes, trims and splits UTF-8 held in byte strings. The functions
 * that walk text step through it with decode_utf8, which reports a code point, the number of bytes
 * used and whether they were well formed. That length is at least 1 even for a fault, so the loops
 * always move forward. Ill-formed bytes count as non-space, so trimming and splitting keep them;
 * only to_valid_utf8 replaces them. Trimmed text and words are views into the caller's bytes and
 * must not outlive them.
 */
#include "zelvar/base/utf8.h"

#include <cstdint>

namespace zelvar::base {

// pos must be below bytes.size(), since the lead byte is read without a check. On a fault, length
// covers only the bytes accepted so far, so the caller resumes at the byte that broke the
// sequence: E2 82 41 gives length 2, and 'A' is decoded next.
Utf8Sequence decode_utf8(std::string_view bytes, std::size_t pos) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t value = 0;
    // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
    std::uint8_t low = 0x80, high = 0xBF;
    // C0 and C1 could only start two-byte forms of values below 0x80, so they fall through to the
    // fault case.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // E0 with a second byte below A0 would encode a value under 0x800; ED with one above 9F
        // would encode D800 to DFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {kReplacementCharacter, 1, false};
    }
    std::size_t used = 1;
    while (used < length) {
        if (pos + used >= bytes.size()) return {kReplacementCharacter, used, false};
        const std::uint8_t next = byte(pos + used);
        if (next < low || next > high) return {kReplacementCharacter, used, false};
        // The narrowed range applies to the second byte only; later ones may be any continuation
        // byte.
        low = 0x80;
        high = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (next & 0x3F);
        ++used;
    }
    return {value, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Sequence sequence = decode_utf8(bytes, pos);
        if (!sequence.valid) return false;
        pos += sequence.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    // Only a starting size: a lone bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Sequence sequence = decode_utf8(bytes, pos);
        if (sequence.valid) {
            out.append(bytes.substr(pos, sequence.length));
        } else {
            append_utf8(out, kReplacementCharacter);
        }
        pos += sequence.length;
    }
    return out;
}

// The caller must pass a valid code point, as c is not checked here: a surrogate would come out as
// three bytes that decode_utf8 rejects.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

bool is_space_at(const Utf8Sequence& sequence) {
    return sequence.valid && is_unicode_space(sequence.codePoint);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Sequence sequence = decode_utf8(text, begin);
        if (!is_space_at(sequence)) break;
        begin += sequence.length;
    }
    // Walk forwards remembering the end of the last code point that is not white space.
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        const Utf8Sequence sequence = decode_utf8(text, pos);
        pos += sequence.length;
        if (!is_space_at(sequence)) end = pos;
    }
    return text.substr(begin, end - begin);
}

// wordStart is npos while between words, so runs of white space, leading or trailing ones
// included, yield no empty words.
std::vector<std::string_view> split_unicode_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t wordStart = std::string_view::npos;
    while (pos < text.size()) {
        const Utf8Sequence sequence = decode_utf8(text, pos);
        if (is_space_at(sequence)) {
            if (wordStart != std::string_view::npos) {
                words.push_back(text.substr(wordStart, pos - wordStart));
                wordStart = std::string_view::npos;
            }
        } else if (wordStart == std::string_view::npos) {
            wordStart = pos;
        }
        pos += sequence.length;
    }
    // A word that reaches the end of the text has no space after it to close it.
    if (wordStart != std::string_view::npos) words.push_back(text.substr(wordStart));
    return words;
}

}  // namespace zelvar::base
