// Microphone set-up details: the voice-processing gain compensation that follows the device's
// input stream configuration, and the profile line of a slow set-up.
#include <algorithm>

#include "MicEngineFixture.h"

namespace zelvar::audio {
namespace {

using ::testing::Contains;
using testing::MicEngineTest;
using testing::ScopedEnvironment;

class EngineMicSetupTest : public MicEngineTest {
protected:
    float peakWritten() const {
        float peak = 0;
        for (const auto& b : micAppends())
            for (std::int64_t i = 0; i < b.frameCount; ++i)
                peak = std::max(peak, std::fabs(b.floatChannel(0)[i]));
        return peak;
    }
};

// A two-channel built-in microphone whose channels are discrete (the raw voice-processing
// capture) is 20 dB too quiet: the gain compensation turns on, and the converted samples are
// raised and soft-limited. A stereo layout, or a USB device, leaves it off.
TEST_F(EngineMicSetupTest, RawVoiceProcessingCaptureIsCompensated) {
    struct Case {
        const char* name;
        const char* transport;
        std::uint32_t layoutTag;
        bool active;
    };
    const Case cases[] = {
        {"built-in, discrete in order", "built-in", (147u << 16) | 2, true},
        {"built-in, unknown layout", "built-in", 0xFFFF0002u, true},
        {"built-in, stereo layout", "built-in", (101u << 16) | 2, false},
        {"usb, discrete in order", "usb", (147u << 16) | 2, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uid = "two-channel-" + std::to_string(n++);
        ASSERT_TRUE(
            world
                ->addDevice(platform::json::Value::parse(
                    std::string(R"({"uid": ")") + uid + R"(", "transport": ")" + c.transport +
                    R"(", "inputStreams": [2], "sampleRate": 48000, "layoutTag": )" +
                    std::to_string(c.layoutTag) +
                    R"(, "sound": {"tone": {"hz": 300, "amplitude": 0.1}}})"))
                .has_value());
        const auto modeLinesBefore = lines.starting("audio_input_voice_processing_mode").size();
        makeRecording(uid);
        start();
        advanceMs(1000);
        EXPECT_EQ(Mic::voiceProcessingGain(*recorder), c.active);
        EXPECT_EQ(lines.starting("audio_input_voice_processing_mode").size(),
                  modeLinesBefore + (c.active ? 1 : 0));
        if (c.active) {
            EXPECT_THAT(lines.all(), Contains("audio_input_voice_processing_mode active=true "
                                              "channels=2 gainDb=20 trigger=start"));
            // 0.1 raised tenfold, above 0.8 limited to 0.8 + 0.2 tanh(1).
            EXPECT_NEAR(peakWritten(), 0.8f + 0.2f * std::tanh(1.0f), 0.01f);
        } else {
            EXPECT_NEAR(peakWritten(), 0.1f, 0.01f);
        }
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

// The device's stream configuration is watched: when it stops being the raw capture the gain
// goes off, and a change that leaves the mode as it was logs nothing.
TEST_F(EngineMicSetupTest, TheGainFollowsTheStreamConfiguration) {
    ASSERT_TRUE(world
                    ->addDevice(platform::json::Value::parse(
                        R"({"uid": "raw-mic", "transport": "built-in", "inputStreams": [2],
                            "sampleRate": 48000, "layoutTag": 9633794})"))
                    .has_value());
    makeRecording("raw-mic");
    start();
    ASSERT_TRUE(Mic::voiceProcessingGain(*recorder));
    ASSERT_TRUE(world->setDeviceStreams("raw-mic", {3}, {}));
    dispatcher.runUntilIdle();
    // Three channels are still the raw capture.
    EXPECT_TRUE(Mic::voiceProcessingGain(*recorder));
    EXPECT_EQ(lines.starting("audio_input_voice_processing_mode").size(), 1u);
    ASSERT_TRUE(world->setDeviceStreams("raw-mic", {1}, {}));
    dispatcher.runUntilIdle();
    EXPECT_FALSE(Mic::voiceProcessingGain(*recorder));
    EXPECT_THAT(lines.all(), Contains("audio_input_voice_processing_mode active=false channels=1 "
                                      "gainDb=0 trigger=stream-configuration"));
}

// A set-up slower than 500 ms reports where its time went; the back ends are timed alike, the
// HAL input taking one milestone for its engine, binding and format.
TEST_F(EngineMicSetupTest, ASlowSetUpLogsItsProfile) {
    struct Case {
        const char* backend;
        int slowMs;
        const char* line;  // none: no profile line
    };
    const Case cases[] = {
        {"engine", 500, nullptr},
        {"engine", 600,
         "audio_input_setup_profile findMs=0 selectMs=0 engineMs=600 bindMs=600 formatMs=600 "
         "totalMs=600"},
        {"hal", 600,
         "audio_input_setup_profile findMs=0 selectMs=0 engineMs=600 bindMs=600 formatMs=600 "
         "totalMs=600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.backend) + " " + std::to_string(c.slowMs));
        ScopedEnvironment backend("ZELVAR_MIC_CAPTURE_BACKEND", c.backend);
        const auto profilesBefore = lines.starting("audio_input_setup_profile").size();
        // Making the capture unit takes the time.
        const int slow = c.slowMs;
        world->onCall("AudioComponentInstanceNew", [this, slow] { hangFor(slow); });
        makeRecording("mic-44k-mono");
        start();
        const auto profiles = lines.starting("audio_input_setup_profile");
        if (c.line) {
            ASSERT_EQ(profiles.size(), profilesBefore + 1);
            EXPECT_EQ(profiles.back(), c.line);
        } else {
            EXPECT_EQ(profiles.size(), profilesBefore);
        }
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

}  // namespace
}  // namespace zelvar::audio
