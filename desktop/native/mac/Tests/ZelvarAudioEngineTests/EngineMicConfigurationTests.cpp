// Configuration changes of the running microphone, decided by evidence after a 300 ms window:
// a harmless change keeps the engine, a burst is confirmed by a second window, and a change
// after which no audio arrives puts the microphone into recovery.
#include "MicEngineFixture.h"

namespace zelvar::audio {
namespace {

using ::testing::Contains;
using testing::MicEngineTest;

class EngineMicConfigurationTest : public MicEngineTest {
protected:
    void startRecording() {
        makeRecording("mic-48k-stereo");
        start();
        advanceMs(1000);
        ASSERT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
    }
    std::size_t kept() const {
        return lines.starting("audio_input_configuration_change_healthy_frames_continued").size();
    }
};

TEST_F(EngineMicConfigurationTest, AChangeWhileFramesFlowKeepsTheEngine) {
    startRecording();
    // A notification of an engine that is no longer current is dropped uncounted.
    Mic::notifyConfigurationChange(*recorder, 1);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(lines.starting("audio_input_configuration_changed").empty());

    Mic::notifyConfigurationChange(*recorder);
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(), Contains("audio_input_configuration_changed count=1 coalesced=false"));
    advanceMs(299);
    EXPECT_EQ(kept(), 0u);
    advanceMs(1);
    EXPECT_EQ(kept(), 1u);
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
    EXPECT_EQ(Access::coreState(*recorder).microphoneConfigurationChangeCount(), 1);
    EXPECT_FALSE(Access::micErrorCode(*recorder).has_value());
}

// A burst of notifications inside the window makes one decision, 300 ms after the first; the
// burst asks for confirmation, which one more window gives.
TEST_F(EngineMicConfigurationTest, ABurstIsDecidedOnceAndConfirmed) {
    startRecording();
    Mic::notifyConfigurationChange(*recorder);
    advanceMs(100);
    Mic::notifyConfigurationChange(*recorder);
    advanceMs(100);
    Mic::notifyConfigurationChange(*recorder);
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(), Contains("audio_input_configuration_changed count=1 coalesced=false"));
    EXPECT_THAT(lines.all(), Contains("audio_input_configuration_changed count=3 coalesced=true"));
    // The first window ends 300 ms after the first notification and opens the confirmation.
    advanceMs(100);
    EXPECT_EQ(kept(), 0u);
    advanceMs(299);
    EXPECT_EQ(kept(), 0u);
    advanceMs(1);
    EXPECT_EQ(kept(), 1u);
    advanceMs(2000);
    EXPECT_EQ(kept(), 1u);
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
}

// A device change stops the engine: no audio arrives after it, so the microphone goes into
// recovery once, however many notifications the burst brought.
TEST_F(EngineMicConfigurationTest, AChangeThatStopsTheAudioRecoversOnce) {
    startRecording();
    ASSERT_TRUE(world->setDeviceSampleRate("mic-48k-stereo", 44100));
    advanceMs(100);
    ASSERT_TRUE(world->setDeviceSampleRate("mic-48k-stereo", 48000));
    advanceMs(500);
    EXPECT_EQ(lines.starting("audio_input_configuration_changed").size() -
                  linesWith("coalesced=true").size(),
              1u);
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::recovering);
    EXPECT_EQ(Access::micErrorCode(*recorder), "configuration-change");
    EXPECT_EQ(status()["audioTracks"]["mic"]["errorCode"], "configuration-change");
    EXPECT_EQ(kept(), 0u);
    // The accepted-frame watchdog does not start a second recovery of a recovering microphone.
    advanceMs(3000);
    EXPECT_TRUE(lines.starting("audio_input_frame_gap_recovery_started").empty());
}

// While start-up still owns the microphone's start, a change is only counted and logged.
TEST_F(EngineMicConfigurationTest, AChangeDuringTheStartIsLeftToStartUp) {
    driver.startPinnedMic = [this](const std::string&, const std::function<std::string()>& body) {
        std::string uid = body();
        Mic::notifyConfigurationChange(*recorder);
        hangFor(10);
        return uid;
    };
    makeRecording("mic-48k-stereo");
    start();
    EXPECT_THAT(lines.all(), Contains("audio_input_configuration_changed count=1 coalesced=true "
                                      "owner=startup-hal"));
    advanceMs(1000);
    EXPECT_EQ(kept(), 0u);
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
}

}  // namespace
}  // namespace zelvar::audio
