// The start and the stop of a recording on virtual time: what the start leaves behind, a stop
// that arrives while the writer is set up, the stop's exactly-once claim, its three bounded
// waits in order, and the stop boundary's verdict on each source.
#include <gmock/gmock.h>

#include "EngineFixture.h"

namespace zelvar::audio {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::EngineTest;

class EngineStartStopTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The real mixdown is exercised end to end elsewhere; here it only reports one track.
        mixdownRuns = std::make_shared<int>(0);
    }
    void make(SystemAudioRecorder::Options o,
              SystemAudioRecorder::AssetWriterFactory factory = {}) {
        EngineTest::make(std::move(o), std::move(factory));
        auto runs = mixdownRuns;
        Access::setMixdown(*recorder, [runs](auto&&...) {
            ++*runs;
            AudioMixdownResult result;
            result.trackCount = 1;
            return result;
        });
    }
    std::vector<std::string> linesAmong(std::initializer_list<std::string_view> prefixes) {
        std::vector<std::string> out;
        for (const auto& line : lines.all())
            for (auto prefix : prefixes)
                if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }

    std::shared_ptr<int> mixdownRuns;
};

TEST_F(EngineStartStopTest, StartSetsUpTheWriterAndRecordsOrReturnsTheClassifiedError) {
    make(options(true));  // microphone requested, none selected
    auto outcome = await(recorder->start());
    EXPECT_FALSE(outcome.has_value());
    auto s = status();
    EXPECT_EQ(s["state"], "recording");
    EXPECT_EQ(s["audioTracks"]["mic"]["state"], "unavailable");
    EXPECT_EQ(s["audioTracks"]["mic"]["errorCode"], "selection-failed");
    EXPECT_TRUE(Access::heartbeatRunning(*recorder));
    EXPECT_TRUE(std::filesystem::exists(dir / "rec.m4a"));
    // Without a required microphone the system start is issued at once.
    EXPECT_TRUE(Access::startupCoordinator(*recorder).systemStartIssued());
    await(recorder->stop());

    make(options(), [](const std::filesystem::path&) {
        return std::expected<std::unique_ptr<platform::media::AssetWriter>,
                             platform::PlatformError>(
            std::unexpected(platform::PlatformError("NSOSStatusErrorDomain", -50, "no writer")));
    });
    outcome = await(recorder->start());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->description(), "no writer");
    EXPECT_EQ(outcome->startupFailure.stage, NativeRecordingStartupStage::avassetwriterCreate);
    EXPECT_EQ(outcome->startupFailure.errorCode, NativeRecordingStartupErrorCode::osstatusError);
    EXPECT_FALSE(Access::heartbeatRunning(*recorder));
    // The entry point records it and stops: the status names the failure.
    recorder->publishStartFailure(*outcome);
    await(recorder->stop());
    s = status();
    EXPECT_EQ(s["state"], "error");
    EXPECT_EQ(s["errorMessage"], "no writer");
    EXPECT_EQ(s["startupFailure"]["stage"], "avassetwriter_create");
    EXPECT_EQ(*mixdownRuns, 1);  // only the first recording had a writer to mix
}

// A stop that arrives while the writer is being set up owns the recording: the start's later
// steps keep the stop's state and start nothing.
TEST_F(EngineStartStopTest, AStopDuringWriterSetUpKeepsItsStateAndStartsNothing) {
    make(options());
    Access::setupFormatsAndWriter(*recorder);
    await(recorder->stop());
    // No source delivered anything, so the stop ends in the error that says so.
    ASSERT_EQ(status()["state"], "error");
    const auto failure = Access::failure(*recorder);
    const auto commandsBefore = Access::startupCoordinator(*recorder).systemStartIssued();

    Access::beginRecording(*recorder);
    dispatcher.runUntilIdle();
    EXPECT_EQ(Access::coreState(*recorder).continuity().recorder, AudioRecorderState::error);
    EXPECT_FALSE(Access::heartbeatRunning(*recorder));
    EXPECT_EQ(Access::startupCoordinator(*recorder).systemStartIssued(), commandsBefore);
    advanceMs(6000);
    EXPECT_EQ(status()["state"], "error");
    EXPECT_EQ(Access::failure(*recorder), failure);
    // The finished two-track file is what stays on disk.
    EXPECT_TRUE(std::filesystem::exists(dir / "rec.m4a"));

    // A stop that comes before the writer exists leaves no file to be created behind it.
    std::filesystem::remove(dir / "rec.m4a");
    make(options());
    await(recorder->stop());
    EXPECT_FALSE(await(recorder->start()).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "rec.m4a"));
    EXPECT_EQ(Access::coreState(*recorder).continuity().recorder, AudioRecorderState::error);
}

TEST_F(EngineStartStopTest, OneStopOwnsTheRecordingAndEveryOtherCallWaitsForIt) {
    make(options());
    start();
    Access::proveSystem(*recorder, driver.wallNowMs() / 1000.0);
    AsyncTask<std::monostate> second = AsyncTask<std::monostate>::make().first;
    Access::setMixdown(*recorder, [&](auto&&...) {
        // While the owner mixes, a second stop joins and stays parked.
        second = recorder->stop();
        dispatcher.runUntilIdle();
        EXPECT_FALSE(second.isCompleted());
        EXPECT_EQ(status()["state"], "mixing");
        ++*mixdownRuns;
        AudioMixdownResult result;
        result.trackCount = 1;
        return result;
    });
    auto first = recorder->stop();
    await(first);
    EXPECT_TRUE(second.isCompleted());
    EXPECT_EQ(*mixdownRuns, 1);
    EXPECT_EQ(status()["state"], "finalized");

    // A stop after the completion joins the finished stop and returns at once.
    const auto token = Access::coreState(*recorder).stopPhase();
    auto late = recorder->stop();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(late.isCompleted());
    EXPECT_EQ(Access::coreState(*recorder).stopPhase(), token);
    EXPECT_EQ(*mixdownRuns, 1);
}

// The teardown and the three 750 ms waits, in order: tap stops, the system ingress drain, the
// stop boundary between them and the microphone work.
TEST_F(EngineStartStopTest, TheThreeBoundedWaitsRunInOrderAndOnlyLogWhenTheyExpire) {
    make(options());
    start();
    // A tap stop, an ingress admission and a microphone job that never finish.
    auto systemGroup = Access::systemLifecycleGroup(*recorder);
    auto micGroup = Access::micLifecycleGroup(*recorder);
    systemGroup.enter();
    micGroup.enter();
    AudioIngressGeneration generation(AudioIngressDomain::systemTap, 1, 1);
    auto& ingress = Access::systemIngress(*recorder);
    ASSERT_TRUE(ingress.activate(generation));
    ASSERT_TRUE(ingress.admit(generation).isAccepted());

    const std::int64_t before = driver.monotonicNowMs();
    await(recorder->stop());
    EXPECT_EQ(*Access::captureStoppedMonotonicAtMs(*recorder), before);
    EXPECT_THAT(
        linesAmong({"system_audio_stop", "audio_input_stop"}),
        ElementsAre("system_audio_stop_cleanup_deferred", "system_audio_stop_ingress_drain_timeout",
                    "audio_input_stop_cleanup_deferred"));
    // The output probe ran because no system callback was ever seen: two other processes of
    // the world play audio.
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(), Contains("system_output_activity phase=stop "
                                      "otherProcessesOutputting=2"));
    EXPECT_EQ(driver.monotonicNowMs() - before, 3 * SystemAudioRecorder::stopCleanupWaitMs);
    // The ingress is closed for good: a late callback is turned away.
    EXPECT_EQ(ingress.admit(generation).kind(), AudioIngressDecision::Kind::closed);
    systemGroup.leave();
    micGroup.leave();

    // Nothing pending: the stop does not wait at all.
    make(options());
    start();
    const std::int64_t quick = driver.monotonicNowMs();
    await(recorder->stop());
    EXPECT_EQ(driver.monotonicNowMs(), quick);
}

TEST_F(EngineStartStopTest, TheStopBoundaryJudgesEachSourceByItsProof) {
    struct Case {
        const char* name;
        AudioTrackState system;
        std::int64_t frames;
        std::optional<std::int64_t> lastFrameAgoMs;
        bool boundedWithoutAttempt;
        AudioTrackState expected;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"starting, nothing accepted", AudioTrackState::starting, 0, std::nullopt, false,
         AudioTrackState::unavailable, "stop-before-source-proof"},
        {"recovering, last frame too old", AudioTrackState::recovering, 4800, 5001, false,
         AudioTrackState::unavailable, "stop-before-recovery-proof"},
        {"recovering, last frame recent", AudioTrackState::recovering, 4800, 5000, false,
         AudioTrackState::healthy, std::nullopt},
        {"healthy", AudioTrackState::healthy, 4800, 100, false, AudioTrackState::healthy,
         std::nullopt},
        {"bounded without an attempt", AudioTrackState::starting, 0, std::nullopt, true,
         AudioTrackState::starting, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(options());
        start();
        recorder->stateQueue().sync([&] {
            auto continuity = Access::coreState(*recorder).continuity();
            continuity.system = c.system;
            Access::setContinuity(*recorder, continuity);
            if (c.frames > 0)
                Access::recordSystemFrames(*recorder, driver.wallNowMs() / 1000.0, c.frames);
            if (c.lastFrameAgoMs)
                Access::systemLastAcceptedFrameAt(*recorder) =
                    driver.monotonicNowMs() - *c.lastFrameAgoMs;
            if (c.boundedWithoutAttempt) Access::setBoundedWithoutAttempt(*recorder);
        });
        await(recorder->stop());
        auto s = status();
        EXPECT_EQ(s["audioTracks"]["system"]["state"], std::string(rawValue(c.expected)));
        if (c.code) {
            EXPECT_EQ(s["audioTracks"]["system"]["errorCode"], *c.code);
        } else {
            EXPECT_FALSE(s["audioTracks"]["system"].contains("errorCode"));
        }
        EXPECT_TRUE(s.contains("captureStoppedAtMs"));
        EXPECT_EQ(s["captureStoppedMonotonicMs"], *Access::captureStoppedMonotonicAtMs(*recorder));
    }
}

// Silence completes the system track up to the stop instant before the inputs are closed; with
// no known next system time the fill is reported as skipped, once.
TEST_F(EngineStartStopTest, TheSystemTrackIsFilledWithSilenceToTheStopBoundary) {
    // The test plays the system track's frames itself.
    systemTapNeverStarts();
    for (bool anchored : {true, false}) {
        SCOPED_TRACE(anchored);
        make(options());
        start();
        recorder->stateQueue().sync([&] {
            Access::recordSystemFrames(*recorder, driver.wallNowMs() / 1000.0, 48000);
            Access::systemLastFrameEnd(*recorder) = driver.monotonicNowMs();
            if (anchored)
                Access::nextExpectedSystemPTS(*recorder) = *Access::sessionReferencePTS(*recorder);
        });
        advanceMs(1500);
        await(recorder->stop());
        const auto skipped = lines.starting("system timing: stop fill skipped");
        if (anchored) {
            EXPECT_TRUE(skipped.empty());
            auto next = Access::nextExpectedSystemPTS(*recorder);
            ASSERT_TRUE(next.has_value());
            EXPECT_NEAR((*next - *Access::sessionReferencePTS(*recorder)).seconds(), 1.5, 1e-6);
        } else {
            EXPECT_THAT(skipped, ElementsAre("system timing: stop fill skipped "
                                             "reason=missing-monotonic-anchor delta=1.500s"));
        }
    }
}

}  // namespace
}  // namespace zelvar::audio
