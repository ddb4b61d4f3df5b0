// Failure values of the speech worker's audio library.
#pragma once

#include <string>

namespace zelvar::asr {

// Failure of the WAV reader: an audio error with a description.
struct TranscribeError {
    std::string description;

    // "audio error: " followed by the description.
    std::string to_string() const { return "audio error: " + description; }
};

}  // namespace zelvar::asr
