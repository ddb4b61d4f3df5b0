#include "text.h"

namespace zelvar::core {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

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

// Decodes one code point at `pos`. Returns the number of bytes consumed; on an invalid sequence
// `c` is U+FFFD and the count is the length of the maximal valid prefix (at least 1).
std::size_t decode(std::string_view s, std::size_t pos, char32_t& c) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        c = kReplacement;
        return 1;
    }
    std::size_t used = 1;
    for (std::size_t i = 0; i < need; ++i) {
        if (pos + used >= s.size()) {
            c = kReplacement;
            return used;
        }
        const auto b = static_cast<unsigned char>(s[pos + used]);
        if (b < lo || b > hi) {
            c = kReplacement;
            return used;
        }
        lo = 0x80;
        hi = 0xBF;
        value = (value << 6) | (b & 0x3F);
        ++used;
    }
    c = value;
    return used;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c = 0;
        const std::size_t n = decode(bytes, pos, c);
        if (c == kReplacement && !(n == 3 && bytes.substr(pos, 3) == "\xEF\xBF\xBD")) {
            append_utf8(out, kReplacement);
        } else {
            out.append(bytes.substr(pos, n));
        }
        pos += n;
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t n = decode(text, begin, c);
        if (!is_unicode_space(c)) break;
        begin += n;
    }
    // Walk forwards remembering the end of the last non-space code point.
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        char32_t c = 0;
        const std::size_t n = decode(text, pos, c);
        pos += n;
        if (!is_unicode_space(c)) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        char32_t c = 0;
        const std::size_t n = decode(text, pos, c);
        if (is_unicode_space(c)) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, pos - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos += n;
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::string form_urlencode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (const char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '*' || b == '-' || b == '.' || b == '_') {
            out.push_back(ch);
        } else if (b == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

std::string join_base_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url.append(path);
    return url;
}

bool has_line_break_or_nul(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

namespace {

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    if (needle.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.replace(pos, needle.size(), with);
        pos += with.size();
    }
}

}  // namespace

std::string redact(std::string text, const std::vector<std::string>& secrets) {
    constexpr std::string_view kHidden = "[redacted]";
    for (const auto& secret : secrets) {
        if (secret.size() < 4) continue;
        replace_all(text, secret, kHidden);
        replace_all(text, form_urlencode(secret), kHidden);
    }
    return text;
}

std::string escape_part_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        switch (ch) {
            case '"':
                out += "%22";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            case '\0':
                out += "%00";
                break;
            default:
                out.push_back(ch);
        }
    }
    return out;
}

}  // namespace zelvar::core
