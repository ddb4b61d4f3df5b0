/*
 * Pins down when multichannel microphone input is reduced to its first channel, and how the gain
 * stage treats samples. Both policies take a channel count plus an optional layout tag and are
 * checked against the same tag constants, so their layout rules can be compared row by row. The
 * gain tests run on small in-place buffers, covering the linear range, the limiter and the
 * accepted sample counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ZelvarAudioSupport/MicConverterChannelMapPolicy.h"
#include "ZelvarAudioSupport/MicVoiceProcessingGain.h"

using namespace zelvar::audio;

namespace {
// A layout tag keeps its channel count in the low 16 bits, hence the "| 2" in all three constants.
constexpr std::uint32_t kStereo = (101u << 16) | 2;  // a real stereo layout
constexpr std::uint32_t kUnknown2 = kChannelLayoutTagUnknown | 2;
constexpr std::uint32_t kDiscrete2 = kChannelLayoutTagDiscreteInOrder | 2;
}  // namespace

// Four channels map whatever the tag says, while two channels map only when the tag is unknown or
// discrete. A stereo tag or a missing one leaves two channels alone, and one or zero channels
// never give a map here.
TEST(MicConverterChannelMapPolicy, MonoChannelMap) {
    struct Case {
        std::uint32_t channels;
        std::optional<std::uint32_t> tag;
        bool mapsToFirst;
    } cases[] = {
        {1, std::nullopt, false}, {1, kUnknown2, false},    {4, std::nullopt, true},
        {4, kStereo, true},       {2, kUnknown2, true},     {2, kDiscrete2, true},
        {2, kStereo, false},      {2, std::nullopt, false}, {0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto map = MicConverterChannelMapPolicy::monoChannelMap(c.channels, c.tag);
        ASSERT_EQ(map.has_value(), c.mapsToFirst) << c.channels;
        if (map) {
            // The single entry 0 means one output channel fed from input channel 0.
            EXPECT_EQ(std::vector<int>(map->begin(), map->end()), std::vector<int>{0});
        }
    }
}

// With the first argument true, the answers follow the same layout rule as the mono map. With it
// false, even four channels are refused.
TEST(MicVoiceProcessingGainPolicy, RawVoiceProcessingMode) {
    EXPECT_TRUE(MicVoiceProcessingGainPolicy::isRawVoiceProcessingMode(true, 3, std::nullopt));
    EXPECT_TRUE(MicVoiceProcessingGainPolicy::isRawVoiceProcessingMode(true, 2, kUnknown2));
    EXPECT_TRUE(MicVoiceProcessingGainPolicy::isRawVoiceProcessingMode(true, 2, kDiscrete2));
    EXPECT_FALSE(MicVoiceProcessingGainPolicy::isRawVoiceProcessingMode(true, 2, kStereo));
    EXPECT_FALSE(MicVoiceProcessingGainPolicy::isRawVoiceProcessingMode(true, 2, std::nullopt));
    EXPECT_FALSE(MicVoiceProcessingGainPolicy::isRawVoiceProcessingMode(true, 1, kUnknown2));
    EXPECT_FALSE(MicVoiceProcessingGainPolicy::isRawVoiceProcessingMode(false, 4, kUnknown2));
}

TEST(MicVoiceProcessingGainPolicy, GainAndSoftLimiter) {
    EXPECT_EQ(
        MicVoiceProcessingGainPolicy::linearGain,
        static_cast<float>(std::pow(10.0, MicVoiceProcessingGainPolicy::compensationDb / 20.0)));
    // With gain 10 the knee lies at an input of 0.08. Above it the expected values fit 0.8 + 0.2 *
    // tanh((y - 0.8) / 0.2), where y is the amplified sample: 0.1 gives y = 1 and 0.8 + 0.2 *
    // tanh(1) = 0.95232. Negative samples mirror this, and huge ones end at exactly 1 or -1.
    std::vector<float> samples = {0.05f, 0.08f, 0.1f, 0.2f, -0.2f, 1.0f, 0.0f, -1000.0f};
    MicVoiceProcessingGainPolicy::apply(10.0f, samples.data(), 8);
    EXPECT_EQ(samples[0], 0.5f);
    EXPECT_EQ(samples[1], 0.79999995f);
    EXPECT_NEAR(samples[2], 0.95232f, 1e-5);
    EXPECT_NEAR(samples[3], 0.9999976f, 1e-6);
    EXPECT_NEAR(samples[4], -0.9999976f, 1e-6);
    EXPECT_EQ(samples[5], 1.0f);
    EXPECT_EQ(samples[6], 0.0f);
    EXPECT_EQ(samples[7], -1.0f);

    // The limiter curve is continuous at the knee, monotonic, and never exceeds 1.
    float below = 0.08f, above = std::nextafter(0.0801f, 1.0f);
    MicVoiceProcessingGainPolicy::apply(10.0f, &below, 1);
    MicVoiceProcessingGainPolicy::apply(10.0f, &above, 1);
    EXPECT_LT(below, above);
    EXPECT_NEAR(above, below, 0.002f);
    float previous = 0;
    for (float x = 0.0f; x < 2.0f; x += 0.001f) {
        // The call overwrites its buffer, so a copy keeps the loop variable intact.
        float y = x;
        MicVoiceProcessingGainPolicy::apply(10.0f, &y, 1);
        EXPECT_GE(y, previous) << x;
        EXPECT_LE(y, 1.0f) << x;
        previous = y;
    }
    float untouched = 0.3f;
    MicVoiceProcessingGainPolicy::apply(10.0f, &untouched, 0);
    EXPECT_EQ(untouched, 0.3f);
}

// The count is signed, and a negative one ends the process with a message instead of being treated
// as empty.
TEST(MicVoiceProcessingGainPolicyDeathTest, NegativeCountStopsTheProcess) {
    float x = 0;
    EXPECT_DEATH(MicVoiceProcessingGainPolicy::apply(10.0f, &x, -1), "negative");
}
