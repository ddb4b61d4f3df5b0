// Microphone recovery episodes: a microphone missing at the start is restarted at most twice
// within the episode's five seconds; it is recovered when it comes back in time and given up,
// with its writer input kept for a later rearm, when it does not.
#include "MicEngineFixture.h"

namespace zelvar::audio {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::MicEngineTest;

class EngineMicRecoveryTest : public MicEngineTest {
protected:
    static constexpr const char* kDevice =
        R"({"uid": "mic-44k-mono", "transport": "built-in", "inputStreams": [1],
            "sampleRate": 44100, "sound": {"tone": {"hz": 300, "amplitude": 0.1}}})";
};

TEST_F(EngineMicRecoveryTest, AMicrophoneBackWithinTheEpisodeIsRecovered) {
    // The recorded microphone is unplugged before the start.
    makeRecording("mic-44k-mono");
    ASSERT_TRUE(world->removeDevice("mic-44k-mono"));
    start();
    EXPECT_THAT(lines.all(),
                Contains("audio_input_hal_start_throw generation=1 attempt=0 routeGeneration=0 "
                         "stage=setup-failed errorDomain=other osStatus=18 fourCCHex=none"));
    EXPECT_THAT(lines.all(),
                Contains("audio_input_startup_failed stage=setup-failed recoveryScheduled=true"));
    EXPECT_EQ(Access::micErrorCode(*recorder), "startup-setup-failed");
    EXPECT_EQ(status()["audioTracks"]["mic"]["state"], "recovering");

    // The first attempt, a second later, still finds nothing.
    advanceMs(1000);
    EXPECT_THAT(lines.all(), Contains("audio_input_restart_failed attempt=1 "
                                      "reason=restart-setup-failed"));
    advanceMs(500);
    ASSERT_TRUE(world->addDevice(platform::json::Value::parse(kDevice)).has_value());
    advanceMs(1000);
    EXPECT_THAT(lines.all(), Contains("audio_input_restart_attempt attempt=2 max=2"));
    EXPECT_THAT(lines.all(), Contains("audio_input_restart_succeeded attempt=2"));
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
    EXPECT_FALSE(Access::micErrorCode(*recorder).has_value());
    EXPECT_FALSE(Access::coreState(*recorder).microphoneRecovery().isActive());
    EXPECT_GT(micFramesWritten(), 0);
    // Recovering starts the paired clock-sync analysis over for the new route.
    EXPECT_EQ(Access::pairedRouteGeneration(*recorder), 2);
    EXPECT_EQ(Mic::counters(*recorder).recoveryAttempts, 2);
    EXPECT_EQ(Mic::counters(*recorder).routeGeneration, 2);
}

TEST_F(EngineMicRecoveryTest, AMicrophoneThatStaysAwayExhaustsTheEpisode) {
    // The recorded microphone is unplugged before the start.
    makeRecording("mic-44k-mono");
    ASSERT_TRUE(world->removeDevice("mic-44k-mono"));
    start();
    advanceMs(3000);
    EXPECT_THAT(lines.all(), Contains("audio_input_restart_failed attempt=2 "
                                      "reason=restart-setup-failed"));
    EXPECT_THAT(lines.all(), Contains("audio_input_failed_continue_system "
                                      "reason=startup-setup-failed-recovery-exhausted retryCount=2 "
                                      "configurationChangeCount=0 routeRearmArmed=true"));
    auto s = status();
    EXPECT_EQ(s["audioTracks"]["mic"]["state"], "unavailable");
    EXPECT_EQ(s["audioTracks"]["mic"]["errorCode"], "startup-setup-failed-recovery-exhausted");
    // The recording goes on: its system start was issued once the microphone settled, and the
    // microphone's writer input stays open for a rearm.
    EXPECT_TRUE(Access::startupCoordinator(*recorder).systemStartIssued());
    EXPECT_FALSE(Access::failure(*recorder).has_value());
    EXPECT_FALSE(fake->inputs().at(1)->finished);
    // No further attempt follows the exhausted episode.
    const auto attempts = lines.starting("audio_input_restart_attempt").size();
    const auto systemAppends = fake->inputs().at(0)->appended.size();
    advanceMs(5000);
    EXPECT_EQ(lines.starting("audio_input_restart_attempt").size(), attempts);
    // The system track recorded on through all of it, untouched.
    EXPECT_GT(fake->inputs().at(0)->appended.size(), systemAppends);
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::healthy);
    EXPECT_TRUE(lines.starting("system_audio_recovery_started").empty());
}

// An attempt whose microphone opens and starts but delivers nothing fails two seconds after its
// start, as no frames; the next attempt follows.
TEST_F(EngineMicRecoveryTest, ARestartThatDeliversNoFramesFailsAfterTwoSeconds) {
    makeRecording("mic-44k-mono");
    ASSERT_TRUE(world->removeDevice("mic-44k-mono"));
    start();
    advanceMs(500);
    ASSERT_TRUE(world->addDevice(platform::json::Value::parse(kDevice)).has_value());
    ASSERT_TRUE(world->setCallbacksStopped("mic-44k-mono", true));
    const std::string returned = "audio_input_hal_start_return generation=2 attempt=1 ";
    for (int waited = 0; lines.starting(returned).empty() && waited < 3000; waited += 10)
        advanceMs(10);
    ASSERT_EQ(lines.starting(returned).size(), 1u);
    const std::string failed = "audio_input_restart_failed attempt=1 reason=restart-no-frames";
    advanceMs(1950);
    EXPECT_TRUE(lines.starting(failed).empty());
    advanceMs(100);
    EXPECT_THAT(lines.all(), Contains(failed));
    EXPECT_EQ(micFramesWritten(), 0);
    advanceMs(1500);
    EXPECT_THAT(lines.all(), Contains("audio_input_restart_attempt attempt=2 max=2"));
}

// Attempts that keep hanging are each bounded by their own deadline. The start-up deadline does
// not wait for them: with no microphone call running then, the system source starts and records
// while the microphone's attempts run out. The microphone, given up with its writer input kept,
// is recorded again by the rearm that follows: the deadline of the last attempt, which fires
// after its episode ran out, leaves that input open.
TEST_F(EngineMicRecoveryTest, HangingAttemptsDoNotHoldBackTheSystemSource) {
    driver.startPinnedMic = [this](const std::string&, const std::function<std::string()>& body) {
        hangFor(1500);
        return body();
    };
    makeRecording("mic-44k-mono");
    start();
    advanceMs(4000);
    EXPECT_THAT(lines.all(), Contains("audio_input_hal_start_timeout generation=1 attempt=0 "
                                      "routeGeneration=0 startEntered=false "
                                      "gateInvalidated=false"));
    EXPECT_THAT(lines.all(), Contains("audio_input_hal_start_timeout generation=2 attempt=1 "
                                      "routeGeneration=1 startEntered=false "
                                      "gateInvalidated=false"));
    EXPECT_THAT(lines.all(), Contains("audio_input_restart_failed attempt=1 "
                                      "reason=restart-hal-start-timeout"));
    const auto systemAppends = fake->inputs().at(0)->appended.size();

    advanceMs(4000);
    EXPECT_TRUE(Access::startupCoordinator(*recorder).systemStartIssued());
    // The microphone's next attempt waited for the system start instead of racing it.
    EXPECT_THAT(lines.all(), Contains("audio_input_restart_deferred owner=system-hal"));
    EXPECT_FALSE(Access::failure(*recorder).has_value());
    EXPECT_TRUE(lines.starting("recording_coreaudio_startup_blocked").empty());
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::healthy);
    EXPECT_GT(fake->inputs().at(0)->appended.size(), systemAppends);
    EXPECT_EQ(lines.starting("audio_input_restart_attempt").size(), 2u);
    EXPECT_THAT(lines.all(), Contains("audio_input_hal_start_gate_invalidated generation=3 "
                                      "invalidated=false"));
    const auto givenUp = lines.starting("audio_input_failed_continue_system ");
    ASSERT_EQ(givenUp.size(), 1u);
    EXPECT_THAT(givenUp.front(), HasSubstr("routeRearmArmed=true"));
    EXPECT_FALSE(fake->inputs().at(1)->finished);
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm rearm=1"));
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
    EXPECT_FALSE(Access::coreState(*recorder).microphoneRecovery().isActive());
    EXPECT_GT(micFramesWritten(), 0);
    EXPECT_EQ(status()["state"], "recording");
}

}  // namespace
}  // namespace zelvar::audio
