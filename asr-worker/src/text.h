// UTF-8 helpers shared by the request loop and the transcribe-file command.
#pragma once

#include <string>
#include <string_view>

namespace zelvar::asr {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Copies the bytes, replacing every ill-formed sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Appends text as a JSON string literal: quotes, two-character escapes for " \ \b \t \n \f \r,
// \u00xx for the other control characters, everything else unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zelvar::asr
