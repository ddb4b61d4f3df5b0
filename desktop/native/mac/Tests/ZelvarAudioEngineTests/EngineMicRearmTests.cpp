// The microphone's rearm after it was given up with its writer input kept: a growing schedule of
// at most 12 rearms per outage, deferred by the lid and the suspend fence, and started over when
// frames arrived meanwhile.
#include "MicEngineFixture.h"

namespace zelvar::audio {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::MicEngineTest;

class EngineMicRearmTest : public MicEngineTest {
protected:
    // The microphone given up with its writer input kept. `unplugged`: it is gone from the
    // computer, so no authority read the rearms ask for finds an input.
    void giveUp(bool unplugged = true) {
        makeRecording("mic-48k-stereo");
        start();
        advanceMs(500);
        Mic::giveUpForRearm(*recorder, "candidate-recovery-exhausted");
        ASSERT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::unavailable);
        if (unplugged) {
            ASSERT_TRUE(world->removeDevice("mic-48k-stereo"));
        }
    }
    std::vector<std::int64_t> scheduledDelays() const {
        std::vector<std::int64_t> delays;
        for (const auto& l : lines.starting("audio_input_recovery_rearm_scheduled"))
            delays.push_back(std::stoll(l.substr(l.find("delayMs=") + 8)));
        return delays;
    }
};

TEST_F(EngineMicRearmTest, RearmsFollowTheGrowingScheduleUntilExhausted) {
    giveUp();
    EXPECT_THAT(lines.all(), Contains("audio_input_failed_continue_system "
                                      "reason=candidate-recovery-exhausted retryCount=0 "
                                      "configurationChangeCount=0 routeRearmArmed=true"));
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm_scheduled rearm=1 delayMs=2000"));
    advanceMs(1999);
    EXPECT_TRUE(lines.starting("audio_input_recovery_rearm rearm=").empty());
    advanceMs(1);
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm rearm=1"));

    advanceMs(300'000);
    const std::vector<std::int64_t> expected = {2000,  4000,  8000,  15000, 30000, 30000,
                                                30000, 30000, 30000, 30000, 30000, 30000};
    EXPECT_EQ(scheduledDelays(), expected);
    EXPECT_EQ(lines.starting("audio_input_recovery_rearm rearm=").size(), 12u);
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm_exhausted rearms=12"));
    EXPECT_FALSE(Mic::rearmArmed(*recorder));
    // The last rearm had its chance: the settle deadline judged the recording's liveness.
    EXPECT_FALSE(Mic::rearmSettleArmed(*recorder));
    EXPECT_FALSE(Access::failure(*recorder).has_value());
}

// A microphone that is there again when a rearm asks for it comes back through the authority
// read: a source transaction proves it and promotes it into the track it left, and the outage
// is over.
TEST_F(EngineMicRearmTest, ARearmBringsTheMicrophoneBackThroughTheAuthorityRead) {
    giveUp(false);
    const std::int64_t framesBefore = micFramesWritten();
    const auto systemAppends = fake->inputs().at(0)->appended.size();
    advanceMs(1999);
    EXPECT_TRUE(lines.starting("audio_input_candidate_prepared").empty());
    advanceMs(1);
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm rearm=1"));
    EXPECT_THAT(lines.starting("audio_input_authority_changed"),
                Contains(HasSubstr("provenance=system-default fallback=no-call-context "
                                   "transport=built_in trigger=recovery-rearm "
                                   "transaction=prepare-candidate")));
    advanceMs(2000);
    EXPECT_EQ(lines.starting("audio_input_candidate_promoted").size(), 1u);
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
    EXPECT_EQ(Mic::selection(*recorder)->deviceUID, "mic-48k-stereo");
    EXPECT_GT(micFramesWritten(), framesBefore);
    EXPECT_FALSE(fake->inputs().at(1)->finished);
    // The next round finds the microphone recording: no further rearm asks for it.
    advanceMs(30000);
    EXPECT_EQ(lines.starting("audio_input_recovery_rearm rearm=").size(), 1u);
    EXPECT_EQ(lines.starting("audio_input_candidate_prepared").size(), 1u);
    // The system track recorded on, untouched.
    EXPECT_GT(fake->inputs().at(0)->appended.size(), systemAppends);
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::healthy);
    EXPECT_TRUE(lines.starting("system_audio_recovery_started").empty());
}

TEST_F(EngineMicRearmTest, TheLidDefersARearmAndLeavesNothingArmed) {
    giveUp();
    Access::setHolds(*recorder, true, false);
    advanceMs(2000);
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm_deferred reason=lid-closed"));
    EXPECT_TRUE(lines.starting("audio_input_recovery_rearm rearm=").empty());
    EXPECT_FALSE(Mic::rearmArmed(*recorder));
    EXPECT_FALSE(Mic::rearmSettleArmed(*recorder));
}

TEST_F(EngineMicRearmTest, TheSuspendFenceDefersARearmToTheNextRound) {
    giveUp();
    Access::setHolds(*recorder, false, true);
    advanceMs(2000);
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm_deferred reason=suspend-fence"));
    EXPECT_TRUE(lines.starting("audio_input_recovery_rearm rearm=").empty());
    EXPECT_TRUE(Mic::rearmArmed(*recorder));
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm_scheduled rearm=2 delayMs=4000"));
}

// Frames accepted since the rearm was scheduled end the outage: the next one starts a new
// outage at 2 s instead of asking for the microphone.
TEST_F(EngineMicRearmTest, FramesSinceSchedulingStartANewOutage) {
    giveUp();
    auto& core = Access::coreState(*recorder);
    auto evidence = core.microphoneEvidence();
    evidence.record(1'700'000'000.0, 1600, 100.0);
    core.replaceMicrophoneEvidence(evidence);
    advanceMs(2000);
    EXPECT_TRUE(lines.starting("audio_input_recovery_rearm rearm=").empty());
    EXPECT_EQ(scheduledDelays(), (std::vector<std::int64_t>{2000, 2000}));
    EXPECT_TRUE(Mic::rearmArmed(*recorder));
}

}  // namespace
}  // namespace zelvar::audio
