// WAV file reading for the transcribe-file command.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "error.h"

namespace zelvar::asr {

// Reads a mono 16 kHz 16-bit integer WAV file into samples scaled by 1/32767.
std::expected<std::vector<float>, TranscribeError> read_wav_samples(const std::string& path);

}  // namespace zelvar::asr
