// Text helpers shared by the request loop and the transcribe-file command.
#pragma once

#include <string>
#include <string_view>

#include "zelvar/base/utf8.h"

namespace zelvar::asr {

using base::is_valid_utf8;
using base::to_valid_utf8;
using base::trim_unicode_space;

// Appends text as a JSON string literal: quotes, two-character escapes for " \ \b \t \n \f \r,
// \u00xx for the other control characters, everything else unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zelvar::asr
