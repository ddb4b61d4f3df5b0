// Sample arithmetic of the dictation program's audio.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace zelvar::dictation {

struct AudioLevel {
    // 16-bit signed little-endian PCM of float samples (full scale ±1.0), two bytes per sample:
    // each sample is limited to [-1, 1], multiplied by 32767 and rounded with halves away from
    // zero, so -1.0 gives -32767 (never -32768); a sample that is not a number gives -32767.
    static std::string pcm16LittleEndian(std::span<const float> samples);
    // 0 for no samples, else the square root of the mean of the squares.
    static float rms(std::span<const float> samples);
    // The meter reading of an rms: 0 at -60 dBFS and below (and for rms not above 0), 1 at
    // 0 dBFS, linear in decibels between.
    static float meterValue(float rms);
    // One channel from several: none gives nothing, one is taken as it is, else sample i is the
    // mean of the channels' sample i over the first channel's length.
    static std::vector<float> downmix(const std::vector<std::vector<float>>& channels);
};

// Standard base64 with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);

}  // namespace zelvar::dictation
