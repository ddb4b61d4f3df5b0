#include "text.h"

#include <cstdint>

namespace zelvar::asr {
namespace {

// Length of the well-formed UTF-8 sequence at bytes[i], or 0 when it is ill-formed.
size_t sequence_length(std::string_view bytes, size_t i, char32_t* code_point) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    size_t length;
    char32_t value;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > bytes.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const uint8_t next = byte(i + k);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code_point = value;
    return length;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the maximal ill-formed prefix at i that is replaced by one U+FFFD.
size_t invalid_length(std::string_view bytes, size_t i) {
    const uint8_t lead = static_cast<uint8_t>(bytes[i]);
    size_t expected = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    size_t k = 1;
    for (; k < expected && i + k < bytes.size(); ++k) {
        const uint8_t next = static_cast<uint8_t>(bytes[i + k]);
        const uint8_t lo = k == 1 ? low : 0x80;
        const uint8_t hi = k == 1 ? high : 0xBF;
        if (next < lo || next > hi) break;
    }
    return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t c;
        const size_t length = sequence_length(bytes, i, &c);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t c;
        const size_t length = sequence_length(bytes, i, &c);
        if (length > 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_length(bytes, i);
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    // Leading side: walk forward over white-space code points.
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        const size_t length = sequence_length(text, begin, &c);
        if (length == 0 || !is_unicode_space(c)) break;
        begin += length;
    }
    // Trailing side: find the last non-space code point by a forward walk from begin.
    size_t end = begin;
    size_t i = begin;
    while (i < text.size()) {
        char32_t c;
        size_t length = sequence_length(text, i, &c);
        if (length == 0) {
            length = 1;
            end = i + 1;
        } else if (!is_unicode_space(c)) {
            end = i + length;
        }
        i += length;
    }
    return text.substr(begin, end - begin);
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace zelvar::asr
