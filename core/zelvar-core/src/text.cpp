#include "text.h"

namespace zelvar::core {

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
