// Builds WAV file images for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvar::asr::testing {

// The defaults describe 16-bit mono integer PCM at 16 kHz, which is what wav_from_floats relies
// on. wav_image copies these fields into the header without checking them, so a test can describe
// any format.
struct WavLayout {
    uint16_t format_tag = 1;  // 1 integer PCM, 3 float
    uint16_t channels = 1;
    uint32_t sample_rate = 16000;
    uint16_t bits = 16;
};

// Low byte first, as RIFF stores its integers, whatever the byte order of the host: 0x1234 becomes
// 34 12.
inline void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A RIFF/WAVE image with a "fmt " chunk, optional extra chunks before "data", and the data bytes.
inline std::string wav_image(const WavLayout& layout, const std::string& data,
                             const std::string& extra_chunks = {},
                             uint32_t declared_data_size = UINT32_MAX) {
    std::string body = "WAVE";
    body += "fmt ";
    put32(body, 16);
    put16(body, layout.format_tag);
    put16(body, layout.channels);
    put32(body, layout.sample_rate);
    // Bytes per second, then bytes per frame: the defaults give 16000 * 1 * 16 / 8 = 32000 and 2.
    put32(body, layout.sample_rate * layout.channels * layout.bits / 8);
    put16(body, static_cast<uint16_t>(layout.channels * layout.bits / 8));
    put16(body, layout.bits);
    body += extra_chunks;
    body += "data";
    // UINT32_MAX means the true size. Any other value goes in as given, so the header can disagree
    // with the bytes that follow.
    put32(body, declared_data_size == UINT32_MAX ? static_cast<uint32_t>(data.size())
                                                 : declared_data_size);
    body += data;
    std::string out = "RIFF";
    // The RIFF size counts from "WAVE" onwards, so it leaves out its own four bytes and the "RIFF"
    // tag.
    put32(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

inline std::string pcm16_bytes(const std::vector<int16_t>& values) {
    std::string s;
    // The cast keeps the two's complement bits: -1 becomes 0xFFFF.
    for (const int16_t v : values) put16(s, static_cast<uint16_t>(v));
    return s;
}

// Standard base64 with padding.
inline std::string base64(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t b0 = static_cast<uint8_t>(bytes[i]);
        const uint32_t b1 = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0;
        const uint32_t b2 = i + 2 < bytes.size() ? static_cast<uint8_t>(bytes[i + 2]) : 0;
        // Three bytes form 24 bits, cut into four 6-bit indexes. Missing bytes count as zero and
        // their digits become '=': "Ma" gives 0x4D6100, indexes 19, 22 and 4, so "TWE=".
        const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? alphabet[v & 63] : '=');
    }
    return out;
}

// 16-bit mono 16 kHz WAV image of float samples (clamped, scaled by 32767).
inline std::string wav_from_floats(const std::vector<float>& samples) {
    std::vector<int16_t> values;
    values.reserve(samples.size());
    for (float s : samples) {
        // Clamping first keeps the product within int16_t. The cast then drops the fraction, so
        // 0.5 gives 16383 and -1.0 gives -32767.
        s = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
        values.push_back(static_cast<int16_t>(s * 32767.0f));
    }
    return wav_image(WavLayout{}, pcm16_bytes(values));
}

}  // namespace zelvar::asr::testing
