// Text helpers shared by the upload and the service calls: UTF-8 handling of reply bodies,
// Unicode white space, query encoding and the checks applied to credentials and file names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelvar/base/utf8.h"

namespace zelvar::core {

// Reply bodies become text through to_valid_utf8 (invalid sequences become U+FFFD).
using base::split_unicode_words;
using base::to_valid_utf8;
using base::trim_unicode_space;

// application/x-www-form-urlencoded value: alphanumerics and "*-._" stay, a blank becomes "+",
// every other byte is percent-encoded.
std::string form_urlencode(std::string_view value);

// "{base}{path}" with every trailing "/" of the base removed.
std::string join_base_url(std::string_view base, std::string_view path);

// A credential that would end a header line or a C string early.
bool has_line_break_or_nul(std::string_view value);

// `text` with every occurrence of each secret replaced by "[redacted]": as given, form- or
// URI-encoded (either hexadecimal case) and JSON-escaped (with or without "\/"). Secrets shorter
// than four characters are left alone: hiding them would only garble the text.
std::string redact(std::string text, const std::vector<std::string>& secrets);

// The file name of a multipart part inside its quoted Content-Disposition parameter: a quote,
// CR and LF are percent-encoded so the name can never close the parameter or the header.
std::string escape_part_file_name(std::string_view name);

}  // namespace zelvar::core
