// The microphone path end to end on the simulated world: both capture back ends, conversion to
// the canonical 16 kHz mono track, the warm-up, a HAL start that hangs, and the accepted-frame
// watchdog.
#include <algorithm>
#include <numeric>
#include <utility>

#include "MicEngineFixture.h"

namespace zelvar::audio {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::MicEngineTest;
using testing::ScopedEnvironment;

class EngineMicPathTest : public MicEngineTest {};

// Crossings of zero going up, per second, over the buffers' first channel.
double risingCrossingsPerSecond(const std::vector<platform::media::SampleBuffer>& buffers) {
    std::int64_t crossings = 0;
    std::int64_t frames = 0;
    float previous = 0;
    for (const auto& b : buffers) {
        const float* samples = b.floatChannel(0);
        for (std::int64_t i = 0; i < b.frameCount; ++i) {
            if (previous < 0 && samples[i] >= 0) ++crossings;
            previous = samples[i];
        }
        frames += b.frameCount;
    }
    return frames == 0 ? 0 : crossings * 16000.0 / frames;
}

double rms(const std::vector<platform::media::SampleBuffer>& buffers) {
    double sum = 0;
    std::int64_t n = 0;
    for (const auto& b : buffers) {
        for (std::int64_t i = 0; i < b.frameCount; ++i)
            sum += static_cast<double>(b.floatChannel(0)[i]) * b.floatChannel(0)[i];
        n += b.frameCount;
    }
    return n == 0 ? 0 : std::sqrt(sum / n);
}

// Either back end, and microphones of either rate and channel count, end up as the canonical
// track: 16 kHz mono float, as long as the time captured, the microphone's tone intact.
TEST_F(EngineMicPathTest, BothBackendsConvertEitherMicrophoneToTheCanonicalTrack) {
    struct Case {
        const char* backend;
        const char* uid;
        double rate;
        std::uint32_t channels;
    };
    const Case cases[] = {
        {"engine", "mic-48k-stereo", 48000, 2},
        {"engine", "mic-44k-mono", 44100, 1},
        {"hal", "mic-48k-stereo", 48000, 2},
        {"hal", "mic-44k-mono", 44100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.backend) + " " + c.uid);
        ScopedEnvironment backend("ZELVAR_MIC_CAPTURE_BACKEND", c.backend);
        const auto returnsBefore = lines.starting("audio_input_hal_start_return").size();
        makeRecording(c.uid);
        start();
        const std::int64_t startedAt = driver.monotonicNowMs();
        advanceMs(3000);

        EXPECT_EQ(Mic::usesHALInput(*recorder), std::string(c.backend) == "hal");
        EXPECT_EQ(Mic::usesEngine(*recorder), std::string(c.backend) == "engine");
        EXPECT_EQ(lines.starting("audio_input_hal_start_return").size(), returnsBefore + 1);
        EXPECT_THAT(
            lines.all(),
            Contains("audio_input_pinned reason=system_default transport=built_in inputSr=" +
                     std::to_string(static_cast<int>(c.rate)) +
                     " channels=" + std::to_string(c.channels)));
        EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);

        const auto& appended = micAppends();
        ASSERT_FALSE(appended.empty());
        for (const auto& b : appended) {
            ASSERT_TRUE(b.formatDescription && b.formatDescription->audioStreamDescription);
            EXPECT_EQ(b.formatDescription->audioStreamDescription->sampleRate, 16000);
            EXPECT_EQ(b.formatDescription->audioStreamDescription->channelsPerFrame, 1u);
        }
        // Back to back: each buffer starts where the one before ended.
        for (std::size_t i = 1; i < appended.size(); ++i) {
            const MT end =
                appended[i - 1].presentationTime + MT::make(appended[i - 1].frameCount, 16000);
            EXPECT_NEAR((appended[i].presentationTime - end).seconds(), 0, 0.002) << i;
        }
        // The captured time, less what the last delivery has not handed over yet.
        const double captured = (driver.monotonicNowMs() - startedAt) / 1000.0;
        EXPECT_NEAR(micFramesWritten() / 16000.0, captured, 0.15);
        EXPECT_NEAR(risingCrossingsPerSecond(appended), 300, 3);
        EXPECT_NEAR(rms(appended), 0.1 / std::sqrt(2.0), 0.005);
        EXPECT_EQ(Access::coreState(*recorder).microphoneEvidence().acceptedSampleFrames,
                  micFramesWritten());
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

// Audio the device delivers before its start was accepted never reaches the track; the warm-up
// ends at the first accepted frame and says whether the microphone was silent.
TEST_F(EngineMicPathTest, WarmUpDropsTheAudioBeforeTheStartWasAccepted) {
    struct Case {
        const char* uid;
        const char* warmupLine;
        bool silentLine;
    };
    const Case cases[] = {
        {"mic-48k-stereo", "mic-warmup: frames=1 maxRMS=-23.0dB", false},
        {"quiet-mic", "mic-warmup: frames=1 maxRMS=-120.0dB", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        const auto silentBefore = lines.starting("mic-warmup: silent frames observed").size();
        const auto warmupsBefore = lines.starting("mic-warmup: frames=").size();
        std::int64_t returnedAtMs = 0;
        // The device runs 300 ms before its start returns to the engine.
        driver.startPinnedMic = [&](const std::string&, const std::function<std::string()>& body) {
            std::string uid = body();
            hangFor(300);
            returnedAtMs = driver.monotonicNowMs();
            return uid;
        };
        makeRecording(c.uid);
        start();
        advanceMs(1000);

        const auto ingress = Mic::ingress(*recorder);
        EXPECT_GT(ingress.staleGeneration, 0);
        ASSERT_FALSE(micAppends().empty());
        // Nothing captured before the return is in the track.
        const MT firstPTS = micAppends().front().presentationTime;
        EXPECT_GE(firstPTS.seconds() * 1000, returnedAtMs - 110.0);
        EXPECT_THAT(lines.all(), Contains(c.warmupLine));
        EXPECT_EQ(lines.starting("mic-warmup: frames=").size(), warmupsBefore + 1);
        EXPECT_EQ(lines.starting("mic-warmup: silent frames observed").size(),
                  silentBefore + (c.silentLine ? 1 : 0));
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

// A HAL start that hangs is bounded by its deadline: the microphone goes into recovery at once,
// the late return is discarded and stopped, and a new attempt brings the microphone back while
// the recording goes on.
TEST_F(EngineMicPathTest, AHangingStartIsBoundedAndRecovered) {
    struct Case {
        const char* name;
        bool inPhysicalStart;
        const char* timeoutLine;
        const char* code;
        // Past its deadline the gate refuses the device start; a device start that was
        // entered returns late and is discarded.
        const char* lateLine;
    };
    const Case cases[] = {
        {"before the physical start", false,
         "audio_input_hal_start_timeout generation=1 attempt=0 routeGeneration=0 "
         "startEntered=false gateInvalidated=false",
         "hal-setup-timeout",
         "audio_input_hal_start_throw generation=1 attempt=0 routeGeneration=0 "
         "stage=engine-start-failed errorDomain=other osStatus=22 fourCCHex=none"},
        {"in the physical start", true,
         "audio_input_hal_start_timeout generation=1 attempt=0 routeGeneration=0 "
         "startEntered=true gateInvalidated=false",
         "hal-start-timeout",
         "audio_input_hal_start_late_discarded generation=1 attempt=0 routeGeneration=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> codeDuringHang;
        std::optional<AudioTrackState> stateDuringHang;
        auto hang = [&] {
            hangFor(2000);
            codeDuringHang = Access::micErrorCode(*recorder);
            stateDuringHang = Access::coreState(*recorder).continuity().mic;
        };
        if (c.inPhysicalStart) {
            world->onCall("AudioOutputUnitStart", hang);
        } else {
            auto once = std::make_shared<bool>(true);
            driver.startPinnedMic = [hang, once](const std::string&,
                                                 const std::function<std::string()>& body) {
                if (std::exchange(*once, false)) hang();
                return body();
            };
        }
        makeRecording("mic-48k-stereo");
        start();
        EXPECT_THAT(lines.all(), Contains(c.timeoutLine));
        EXPECT_EQ(codeDuringHang, c.code);
        EXPECT_EQ(stateDuringHang, AudioTrackState::recovering);
        EXPECT_THAT(lines.all(), Contains(c.lateLine));
        EXPECT_EQ(Mic::counters(*recorder).startTimedOut, c.inPhysicalStart ? 1 : 0);

        advanceMs(2000);
        EXPECT_THAT(lines.all(), Contains("audio_input_restart_attempt attempt=1 max=2"));
        EXPECT_THAT(lines.all(), Contains("audio_input_restart_succeeded attempt=1"));
        EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
        EXPECT_FALSE(Access::micErrorCode(*recorder).has_value());
        EXPECT_FALSE(Access::failure(*recorder).has_value());
        EXPECT_GT(micFramesWritten(), 0);
        // Only the engine of the attempt runs.
        EXPECT_EQ(world->counts().runningAudioUnits, 1);
        recorder.reset();
        dispatcher.runUntilIdle();
        driver = CaptureDriver::live(*world, dispatcher, lines.writer());
    }
}

// A start that returns a different device than the pinned one is stopped and recovered.
TEST_F(EngineMicPathTest, AStartOfAnotherDeviceIsDiscardedAndRecovered) {
    bool first = true;
    driver.startPinnedMic = [&](const std::string&, const std::function<std::string()>& body) {
        std::string uid = body();
        if (first) {
            first = false;
            return std::string("someone-else");
        }
        return uid;
    };
    makeRecording("mic-48k-stereo");
    start();
    EXPECT_THAT(lines.all(), Contains("audio_input_hal_start_identity_discarded generation=1 "
                                      "attempt=0 routeGeneration=0 identity=different"));
    EXPECT_THAT(lines.all(), Contains("audio_input_startup_failed stage=engine-start-failed "
                                      "recoveryScheduled=true"));
    EXPECT_EQ(Mic::counters(*recorder).differentIdentity, 1);
    EXPECT_TRUE(micAppends().empty());
    advanceMs(1500);
    EXPECT_THAT(lines.all(), Contains("audio_input_restart_succeeded attempt=1"));
    EXPECT_EQ(Mic::counters(*recorder).sameIdentity, 1);
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
}

// A start whose device start fails is reported with the error's evidence and retried; two
// failed attempts exhaust the episode and the recording goes on without the microphone, whose
// writer input stays open for the rearm that follows.
TEST_F(EngineMicPathTest, AFailingStartIsRetriedThenGivenUp) {
    world->failCall({"AudioOutputUnitStart", std::nullopt, std::nullopt}, -50, -1);
    makeRecording("mic-48k-stereo");
    start();
    EXPECT_THAT(lines.all(),
                Contains("audio_input_hal_start_throw generation=1 attempt=0 routeGeneration=0 "
                         "stage=engine-start-failed errorDomain=os-status osStatus=-50 "
                         "fourCCHex=none"));
    advanceMs(4000);
    EXPECT_THAT(lines.all(), Contains("audio_input_restart_failed attempt=1 "
                                      "reason=restart-engine-start-failed"));
    EXPECT_THAT(lines.all(),
                Contains("audio_input_failed_continue_system "
                         "reason=startup-engine-start-failed-recovery-exhausted retryCount=2 "
                         "configurationChangeCount=0 routeRearmArmed=true"));
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::unavailable);
    EXPECT_FALSE(fake->inputs().at(1)->finished);
    // The writer input kept open is rearmed 2 s later: the rearm's candidate start fails too.
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm_scheduled rearm=1 delayMs=2000"));
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm rearm=1"));
    EXPECT_EQ(lines.starting("audio_input_candidate_start_failed ").size(), 1u);
    EXPECT_EQ(Mic::counters(*recorder).startThrew, 4);
    EXPECT_EQ(world->counts().audioUnits, 0);
}

// A microphone that falls silent trips the accepted-frame watchdog on the first heartbeat after
// more than a second without an accepted frame.
TEST_F(EngineMicPathTest, ASilentMicrophoneTripsTheWatchdog) {
    makeRecording("mic-48k-stereo");
    start();
    advanceMs(1000);
    ASSERT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
    ASSERT_TRUE(world->setCallbacksStopped("mic-48k-stereo", true));
    advanceMs(200);
    const std::int64_t lastEnd = *Mic::lastFrameEnd(*recorder);
    // Quiet for exactly the trigger: nothing yet.
    while (driver.monotonicNowMs() < lastEnd + 1000) advanceMs(1);
    EXPECT_TRUE(lines.starting("audio_input_frame_gap_recovery_started").empty());
    advanceMs(300);
    const auto started = lines.starting("audio_input_frame_gap_recovery_started gapMs=");
    ASSERT_EQ(started.size(), 1u);
    const std::int64_t gap = std::stoll(started[0].substr(started[0].find('=') + 1));
    EXPECT_GT(gap, 1000);
    EXPECT_LE(gap, 1250);
    EXPECT_THAT(started[0], HasSubstr(" thresholdMs=1000"));
    EXPECT_EQ(Access::micErrorCode(*recorder), "accepted-frame-gap");
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::recovering);
    EXPECT_EQ(status()["audioTracks"]["mic"]["state"], "recovering");
    // It fires once: the microphone is no longer healthy.
    advanceMs(2000);
    EXPECT_EQ(lines.starting("audio_input_frame_gap_recovery_started").size(), 1u);
}

// The converter follows the format of the buffers it is given; a format it cannot read is
// counted as a conversion rejection.
TEST_F(EngineMicPathTest, TheConverterFollowsTheBufferFormat) {
    makeRecording("mic-48k-stereo");
    start();
    advanceMs(500);
    const auto updatesBefore = lines.starting("mic convert: converter updated").size();
    auto format44 =
        platform::audio::AudioFormat::make(platform::audio::CommonFormat::float32, 44100, 1, false);
    auto buffer = platform::audio::PCMBuffer::make(*format44, 441);
    buffer->setFrameLength(441);
    std::fill_n(buffer->floatChannelData()[0], 441, 0.0f);
    EXPECT_TRUE(Mic::appendBuffer(*recorder, *buffer));
    EXPECT_THAT(lines.all(), Contains("mic convert: converter updated input sr=44100 ch=1 "
                                      "canonical sr=16000 ch=1"));
    EXPECT_GT(lines.starting("mic convert: converter updated").size(), updatesBefore);
}

}  // namespace
}  // namespace zelvar::audio
