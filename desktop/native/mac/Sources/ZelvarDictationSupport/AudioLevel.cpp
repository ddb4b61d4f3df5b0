/*
 * Converts and measures float audio samples, and encodes bytes as base64 text. The functions keep
 * no state; `pcm16LittleEndian` and `base64Encode` are used in turn to put samples into a JSON
 * request.
 */
#include "ZelvarDictationSupport/AudioLevel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zelvar::dictation {

std::string AudioLevel::pcm16LittleEndian(std::span<const float> samples) {
    std::string out;
    out.resize(samples.size() * 2);
    std::size_t at = 0;
    for (float x : samples) {
        // Stands for samples below -1 and for NaN, which fails the comparison below and so never
        // reaches lround.
        std::int32_t v = -32767;
        // 0.5 gives 16383.5, rounded to 16384 or 0x4000, stored as the bytes 00 40.
        if (x >= -1.0f) v = static_cast<std::int32_t>(std::lround(std::fmin(x, 1.0f) * 32767.0f));
        auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        out[at++] = static_cast<char>(bits & 0xFF);
        out[at++] = static_cast<char>(bits >> 8);
    }
    return out;
}

float AudioLevel::rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float x : samples) sum += static_cast<double>(x) * x;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

float AudioLevel::meterValue(float rms) {
    // Written as a negation so that NaN also reads 0; log10 then gets a positive value.
    if (!(rms > 0)) return 0;
    // An rms of 0.1 is -20 dB, which gives 40 / 60, about 0.67.
    const float value = (20.0f * std::log10(rms) + 60.0f) / 60.0f;
    return std::clamp(value, 0.0f, 1.0f);
}

std::vector<float> AudioLevel::downmix(const std::vector<std::vector<float>>& channels) {
    if (channels.empty()) return {};
    if (channels.size() == 1) return channels.front();
    const std::size_t length = channels.front().size();
    const float scale = 1.0f / static_cast<float>(channels.size());
    std::vector<float> out(length, 0.0f);
    for (std::size_t i = 0; i < length; ++i) {
        float sum = 0;
        // A channel shorter than the first counts as silence past its end but still counts in the
        // divisor: 1.0 beside an ended second channel gives 0.5.
        for (const auto& channel : channels) sum += i < channel.size() ? channel[i] : 0.0f;
        out[i] = sum * scale;
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to an unsigned byte keep values from 0x80 up from being sign-extended into the
        // neighbouring bits.
        std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                          (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                          static_cast<std::uint8_t>(bytes[i + 2]);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    std::size_t left = bytes.size() - i;
    // One byte left gives two characters and "==", two give three and "=". A last byte 0xFF
    // becomes "/w==".
    if (left > 0) {
        std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (left == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(left == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace zelvar::dictation
