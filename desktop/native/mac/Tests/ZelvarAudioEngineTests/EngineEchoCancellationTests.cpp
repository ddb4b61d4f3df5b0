// Echo-cancellation epochs on the media timeline: the output route switching between the
// built-in speakers and headphones opens and closes them, synthetic microphone silence closes
// them, and they reach the status file.
#include "MicEngineFixture.h"

namespace zelvar::audio {
namespace {

using ::testing::Contains;
using testing::MicEngineTest;

class EngineEchoCancellationTest : public MicEngineTest {
protected:
    std::vector<std::string> epochLines() const {
        return lines.starting("audio_echo_cancellation_epoch ");
    }
    // The media position of the last epoch line.
    std::int64_t lastEpochMediaMs() const {
        const std::string line = epochLines().back();
        const auto at = line.find("mediaMs=") + 8;
        return std::stoll(line.substr(at, line.find(' ', at) - at));
    }
};

TEST_F(EngineEchoCancellationTest, SwitchingTheOutputOpensAndClosesEpochsInTheStatusFile) {
    makeRecording("mic-48k-stereo");
    start();
    // Built-in microphone and speakers from the start: open at 0, before any audio persisted.
    EXPECT_THAT(lines.all(), Contains("audio_echo_cancellation_epoch enabled=true "
                                      "mode=offline-adaptive mediaMs=0 transition=opened "
                                      "reason=paired-built-in"));
    advanceMs(3000);

    const auto before = epochLines().size();
    ASSERT_TRUE(world->setDefaultOutput("headphones"));
    dispatcher.runUntilIdle();
    ASSERT_EQ(epochLines().size(), before + 1);
    EXPECT_THAT(epochLines().back(), ::testing::StartsWith("audio_echo_cancellation_epoch "
                                                           "enabled=false mode=offline-adaptive"));
    EXPECT_THAT(epochLines().back(),
                ::testing::EndsWith("transition=closed reason=output-not-built-in"));
    const std::int64_t closedAt = lastEpochMediaMs();
    // The earlier of the two tracks; the silent system track of this microphone-only
    // recording trails the microphone by a quarter second.
    EXPECT_GT(closedAt, 2400);
    EXPECT_LT(closedAt, 3000);

    // Observing the same routes again changes nothing and logs nothing.
    Mic::outputRouteChanged(*recorder);
    EXPECT_EQ(epochLines().size(), before + 1);

    advanceMs(2000);
    ASSERT_TRUE(world->setDefaultOutput("speakers"));
    dispatcher.runUntilIdle();
    ASSERT_EQ(epochLines().size(), before + 2);
    EXPECT_THAT(epochLines().back(),
                ::testing::EndsWith("transition=opened reason=paired-built-in"));
    const std::int64_t reopenedAt = lastEpochMediaMs();
    // Two seconds later, at the later of the two tracks: the microphone's, which leads.
    EXPECT_GE(reopenedAt - closedAt, 2000);
    EXPECT_LE(reopenedAt - closedAt, 2400);

    advanceMs(1000);
    Access::writeStatus(*recorder);
    auto s = status();
    EXPECT_EQ(s["echoCancellationEvidenceReliable"], true);
    const auto& epochs = s["echoCancellationEpochs"];
    ASSERT_EQ(epochs.size(), 2u);
    EXPECT_EQ(epochs[0]["startMs"], 0);
    EXPECT_EQ(epochs[0]["endMs"], closedAt);
    EXPECT_EQ(epochs[1]["startMs"], reopenedAt);
    // The open epoch is listed up to the current position.
    EXPECT_GT(epochs[1]["endMs"].get<std::int64_t>(), reopenedAt + 700);
}

// A microphone without a built-in output, or an output change while a headset microphone is
// pinned, never opens an epoch.
TEST_F(EngineEchoCancellationTest, OnlyABuiltInPairOpensAnEpoch) {
    ASSERT_TRUE(world->setDefaultOutput("headphones"));
    makeRecording("mic-48k-stereo");
    start();
    EXPECT_THAT(lines.all(), Contains("audio_echo_cancellation_epoch enabled=false "
                                      "mode=offline-adaptive mediaMs=0 transition=unchanged "
                                      "reason=output-not-built-in"));
    advanceMs(1000);
    Access::writeStatus(*recorder);
    EXPECT_TRUE(status()["echoCancellationEpochs"].empty());
}

// While the microphone track is carried by synthetic silence it hears nothing: the open epoch
// closes, and the first real frame after it reopens it.
TEST_F(EngineEchoCancellationTest, SyntheticMicrophoneSilenceClosesTheEpochUntilRealAudio) {
    makeRecording("mic-48k-stereo");
    start();
    advanceMs(2000);
    ASSERT_TRUE(world->setCallbacksStopped("mic-48k-stereo", true));
    advanceMs(100);
    // System audio is healthy and ahead: the microphone mux writes one second of silence.
    Mic::markSystemHealthy(*recorder, 96000, driver.monotonicNowMs());
    const MT cursor = *Mic::nextExpected(*recorder);
    const auto before = epochLines().size();
    Mic::advanceMux(*recorder, cursor + MT::make(4200, 1000));
    ASSERT_TRUE(Mic::mux(*recorder).nextPTS.has_value());
    EXPECT_EQ(*Mic::mux(*recorder).nextPTS, cursor + MT::make(1, 1));
    ASSERT_EQ(epochLines().size(), before + 1);
    EXPECT_THAT(epochLines().back(),
                ::testing::EndsWith("transition=closed reason=output-monitoring-unavailable"));

    advanceMs(500);
    ASSERT_TRUE(world->setCallbacksStopped("mic-48k-stereo", false));
    advanceMs(300);
    EXPECT_FALSE(Mic::mux(*recorder).nextPTS.has_value());
    ASSERT_EQ(epochLines().size(), before + 2);
    EXPECT_THAT(epochLines().back(),
                ::testing::EndsWith("transition=opened reason=paired-built-in"));
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
}

// Without the default-output listener no output change can be seen: the evidence is declared
// unreliable at once and no epoch is recorded for the rest of the recording.
TEST_F(EngineEchoCancellationTest, AnOutputListenerThatCannotBeInstalledInvalidatesTheEvidence) {
    world->failCall({"AudioObjectAddPropertyListenerBlock",
                     platform::audio::kAudioHardwarePropertyDefaultOutputDevice, std::nullopt},
                    -50, -1);
    makeRecording("mic-48k-stereo");
    start();
    EXPECT_THAT(lines.all(), Contains("audio_echo_cancellation_epoch enabled=false "
                                      "mode=offline-adaptive mediaMs=0 "
                                      "transition=evidence-invalidated "
                                      "reason=output-monitoring-unavailable"));
    advanceMs(1000);
    Mic::outputRouteChanged(*recorder);
    Access::writeStatus(*recorder);
    auto s = status();
    EXPECT_EQ(s["echoCancellationEvidenceReliable"], false);
    EXPECT_TRUE(s["echoCancellationEpochs"].empty());
}

}  // namespace
}  // namespace zelvar::audio
