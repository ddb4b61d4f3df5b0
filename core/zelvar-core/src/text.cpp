/*
 * Encodes, joins, checks and masks strings for the upload and the service calls. The functions
 * keep no state between calls and treat text as raw bytes. Masking is the one chain among them:
 * `redact` asks `spellings` for each encoded form of a secret, built by `percent_encode` and
 * `json_escape`, and `replace_all` swaps each form for the marker.
 */
#include "text.h"

#include <algorithm>

namespace zelvar::core {

std::string form_urlencode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes per input byte is the worst case, so the string never has to grow.
    out.reserve(value.size() * 3);
    for (const char ch : value) {
        // Where `char` is signed, a byte from 0x80 up would be negative and `b >> 4` would index
        // outside the table. As unsigned, 0xC3 gives "%C3".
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

// The path must bring its own leading slash: "x//" and "/p" give "x/p", while "x/" and "p" give
// "xp".
std::string join_base_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url.append(path);
    return url;
}

bool has_line_break_or_nul(std::string_view value) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

namespace {

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    // An empty needle matches at every position, so the loop would never end.
    if (needle.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.replace(pos, needle.size(), with);
        // Continues behind the inserted text, so a replacement is never searched again.
        pos += with.size();
    }
}

// Percent-encoding of every byte outside `kept` (and the ASCII letters and digits), in upper- or
// lower-case hexadecimal, with a blank as "+" or as "%20".
std::string percent_encode(std::string_view value, std::string_view kept, bool lower_hex,
                           bool blank_as_plus) {
    const char* hex = lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (const char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            kept.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else if (b == ' ' && blank_as_plus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0F]);
        }
    }
    return out;
}

// The value inside a JSON string: quotes, backslashes and control characters escaped, and the
// slash escaped too when `escape_slash` (writers differ on it).
std::string json_escape(std::string_view value, bool escape_slash) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\' || (ch == '/' && escape_slash)) {
            out.push_back('\\');
            out.push_back(ch);
        } else if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// The ways a reply body may spell a credential it echoes: as is, form- or URI-encoded in either
// hexadecimal case, and JSON-escaped. Longest first, so that no spelling is cut by a shorter one
// it contains.
std::vector<std::string> spellings(const std::string& secret) {
    std::vector<std::string> out{secret, json_escape(secret, false), json_escape(secret, true)};
    // The first set follows form encoding, which keeps "*"; the second follows URI encoding, which
    // keeps "~". With two digit cases and two blanks each, that makes eight candidates beside the
    // three above.
    for (const std::string_view kept : {std::string_view("*-._"), std::string_view("-._~")}) {
        for (const bool lower : {false, true}) {
            for (const bool plus : {false, true}) {
                out.push_back(percent_encode(secret, kept, lower, plus));
            }
        }
    }
    // For a secret "abcd with its leading quote, the JSON form \"abcd contains the plain one;
    // replacing the plain one first would leave a stray backslash before the marker.
    std::sort(out.begin(), out.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

std::string redact(std::string text, const std::vector<std::string>& secrets) {
    constexpr std::string_view kHidden = "[redacted]";
    for (const auto& secret : secrets) {
        // The length is counted in bytes, not characters.
        if (secret.size() < 4) continue;
        for (const auto& spelling : spellings(secret)) replace_all(text, spelling, kHidden);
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
            // A NUL is encoded too, since a reader of C strings would end the name there.
            case '\0':
                out += "%00";
                break;
            // A percent sign passes through unchanged, so a quote and a literal %22 in the name
            // come out alike.
            default:
                out.push_back(ch);
        }
    }
    return out;
}

}  // namespace zelvar::core
