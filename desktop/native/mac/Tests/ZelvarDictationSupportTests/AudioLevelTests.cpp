/*
 * Checks float samples against 16-bit little-endian PCM and bytes against Base64 text. The PCM
 * output is decoded back to integers, so the expected values read as numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ZelvarDictationSupport/AudioLevel.h"

namespace zelvar::dictation {
namespace {

std::vector<int> asInt16(const std::string& bytes) {
    std::vector<int> values;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Without the unsigned casts, a byte of 0x80 or more could sign-extend over the other
        // half. Bytes 00 C0 join to 0xC000, which becomes -16384.
        auto low = static_cast<unsigned char>(bytes[i]);
        auto high = static_cast<unsigned char>(bytes[i + 1]);
        values.push_back(static_cast<std::int16_t>(low | (high << 8)));
    }
    return values;
}

TEST(AudioLevelPcm16, SamplesToLittleEndianValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> samples = {1.5f, 1.0f, 0.5f, -1.0f, -1.5f,  0.0f, -0.5f,
                                        nan,  inf,  -inf, 1e-6f, -1e-6f, 0.25f};
    // Full scale is 32767 in both directions, so 1.5 and infinity clamp there and -1.0 gives
    // -32767. 0.25 scales to 8191.75 and rounds to 8192; NaN lands on the lower limit.
    const std::vector<int> expected = {32767,  32767, 16384,  -32767, -32767, 0,   -16384,
                                       -32767, 32767, -32767, 0,      0,      8192};
    std::string bytes = AudioLevel::pcm16LittleEndian(samples);
    // asInt16 drops an odd last byte, so the length has to be checked separately.
    ASSERT_EQ(bytes.size(), samples.size() * 2);
    EXPECT_EQ(asInt16(bytes), expected);
    // Byte order: 16384 is 0x4000, low byte first.
    EXPECT_EQ(bytes.substr(4, 2), std::string("\x00\x40", 2));
    EXPECT_TRUE(AudioLevel::pcm16LittleEndian({}).empty());
}

TEST(Base64, StandardAlphabetWithPadding) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    // Inputs with zero bytes need an explicit length, since a plain literal would end at the first
    // zero.
    const std::vector<Case> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
        {std::string("\x00\x00", 2), "AAA="},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Encode(c.bytes), c.text);
}

}  // namespace
}  // namespace zelvar::dictation
