// Text helpers shared by the upload and the service calls: UTF-8 handling of reply bodies,
// Unicode white space, query encoding and the checks applied to credentials and file names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvar::core {

// Reply bodies as text: invalid UTF-8 sequences become U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Unicode White_Space characters.
bool is_unicode_space(char32_t c);

// `text` must be valid UTF-8 (see to_valid_utf8).
std::string_view trim_unicode_space(std::string_view text);
std::vector<std::string_view> split_unicode_words(std::string_view text);

// application/x-www-form-urlencoded value: alphanumerics and "*-._" stay, a blank becomes "+",
// every other byte is percent-encoded.
std::string form_urlencode(std::string_view value);

// "{base}{path}" with every trailing "/" of the base removed.
std::string join_base_url(std::string_view base, std::string_view path);

// A credential that would end a header line or a C string early.
bool has_line_break_or_nul(std::string_view value);

// `text` with every occurrence of each secret (as given and form-urlencoded) replaced by
// "[redacted]". Secrets shorter than four characters are left alone: hiding them would only
// garble the text.
std::string redact(std::string text, const std::vector<std::string>& secrets);

// The file name of a multipart part inside its quoted Content-Disposition parameter: a quote,
// CR and LF are percent-encoded so the name can never close the parameter or the header.
std::string escape_part_file_name(std::string_view name);

}  // namespace zelvar::core
