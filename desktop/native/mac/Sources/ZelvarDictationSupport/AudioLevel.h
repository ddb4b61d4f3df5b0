// Sample arithmetic of the dictation program's audio.
#pragma once

#include <span>
#include <string>

namespace zelvar::dictation {

struct AudioLevel {
    // 16-bit signed little-endian PCM of float samples (full scale ±1.0), two bytes per sample:
    // each sample is limited to [-1, 1], multiplied by 32767 and rounded with halves away from
    // zero, so -1.0 gives -32767 (never -32768); a sample that is not a number gives -32767.
    static std::string pcm16LittleEndian(std::span<const float> samples);
};

// Standard base64 with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);

}  // namespace zelvar::dictation
