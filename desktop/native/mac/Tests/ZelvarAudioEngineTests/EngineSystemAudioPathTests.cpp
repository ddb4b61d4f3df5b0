// The system-audio path on the simulated world: the initial tap launched by the start-up
// commands and bounded by its two deadlines, its callbacks admitted into the ingress and handed
// to the state queue, and the append stage with its failure rules.
#include <gmock/gmock.h>

#include <cmath>

#include "EngineFixture.h"
#include "zelvar/platform/media/asset.h"

namespace zelvar::audio {
namespace {

using platform::audio::AudioBufferList;
using platform::audio::AudioFormat;
using platform::audio::AudioStreamBasicDescription;
using platform::audio::AudioTimeStamp;
using platform::audio::CommonFormat;
using platform::audio::PCMBuffer;
using platform::media::AACInputSettings;
using platform::media::AssetWriterStatus;
using platform::media::MediaTime;
using ::testing::Contains;
using testing::EngineTest;
using ::testing::HasSubstr;

constexpr SystemAudioTapGeneration kInitialTap{1};

// Built-in speakers playing a tone, and headphones to switch the output to.
constexpr const char* kTwoOutputsScenario = R"({
  "audio": {
    "devices": [
      {"uid": "speakers", "transport": "built-in", "outputStreams": [2], "sampleRate": 48000,
       "sound": {"tone": {"hz": 440, "amplitude": 0.2}}},
      {"uid": "headphones", "transport": "usb", "outputStreams": [2], "sampleRate": 48000},
      {"uid": "mic", "transport": "built-in", "inputStreams": [1], "sampleRate": 48000}
    ],
    "defaultInput": "mic", "defaultOutput": "speakers",
    "thisProcess": {"pid": 100, "bundleId": "zelvarapp.audio-mac"}
  }
})";

class EngineSystemAudioTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        makeWorld(kTwoOutputsScenario);
        driver = CaptureDriver::live(*world, dispatcher, lines.writer());
    }

    // The recorder with a log that also keeps the monotonic time of each line.
    void makeRecorder(SystemAudioRecorder::Options o,
                      SystemAudioRecorder::AssetWriterFactory factory = {}) {
        if (!factory) factory = testing::pacedWriterFactory();
        auto keep = lines.writer();
        recorder = SystemAudioRecorder::make(
            std::move(o), driver, dispatcher,
            [this, keep](std::string_view line) {
                keep(line);
                timed.emplace_back(std::string(line), world->hostTimeMs());
            },
            std::move(factory));
    }
    std::optional<std::int64_t> loggedAt(std::string_view line) const {
        for (const auto& [text, atMs] : timed)
            if (text == line) return atMs;
        return std::nullopt;
    }

    // Waits `ms` of virtual time on the calling work, as a stuck hardware call would; queued
    // work (deadlines, heartbeat, callbacks) goes on meanwhile.
    void stall(int ms) {
        platform::DispatchSemaphore(dispatcher, 0)
            .wait(dispatcher.now() + std::chrono::milliseconds(ms));
    }
    void slowPrepare(int ms) {
        auto prepare = driver.prepareSystemTap;
        driver.prepareSystemTap = [this, prepare, ms](CaptureSystemTap& tap) {
            stall(ms);
            prepare(tap);
        };
    }
    // The device start is entered and then takes `ms` before the device runs.
    void slowDeviceStart(int ms) {
        auto start = driver.startSystemTap;
        driver.startSystemTap =
            [this, start, ms](CaptureSystemTap& tap, std::shared_ptr<platform::DispatchQueue> q,
                              const std::function<bool()>& gate, SystemAudioSamplesHandler on,
                              const std::function<void(CaptureDriverStartEvent)>& event) {
                start(
                    tap, std::move(q),
                    [&] {
                        const bool admitted = gate();
                        stall(ms);
                        return admitted;
                    },
                    std::move(on), event);
            };
    }
    // The device runs at once, but the start call returns only `ms` later.
    void slowStartReturn(int ms) {
        auto start = driver.startSystemTap;
        driver.startSystemTap =
            [this, start, ms](CaptureSystemTap& tap, std::shared_ptr<platform::DispatchQueue> q,
                              const std::function<bool()>& gate, SystemAudioSamplesHandler on,
                              const std::function<void(CaptureDriverStartEvent)>& event) {
                start(tap, std::move(q), gate, std::move(on), event);
                stall(ms);
            };
    }
    void startRecording() {
        Access::setupFormatsAndWriter(*recorder);
        acceptedAtMs = *Access::encoderAcceptedAtMs(*recorder);
        Access::beginRecording(*recorder);
        dispatcher.runUntilIdle();
    }

    // The tap's own format: 32-bit float stereo, interleaved, at 48 kHz.
    static AudioStreamBasicDescription tapDescription() {
        return AudioFormat::make(CommonFormat::float32, 48000, 2, true)->streamDescription();
    }
    static std::shared_ptr<PCMBuffer> tapBuffer(std::uint32_t frames, float value = 0.25f) {
        auto b = PCMBuffer::make(*AudioFormat::make(CommonFormat::float32, 48000, 2, true), frames);
        b->setFrameLength(frames);
        std::fill_n(b->floatChannelData()[0], 2 * frames, value);
        return b;
    }
    static AudioTimeStamp at(std::int64_t hostNs) {
        AudioTimeStamp t;
        t.mHostTime = static_cast<std::uint64_t>(hostNs);
        t.mFlags = platform::audio::kAudioTimeStampHostTimeValid;
        return t;
    }

    std::vector<std::pair<std::string, std::int64_t>> timed;
    std::int64_t acceptedAtMs = 0;
};

// The recording's default-output listener stays while it records; no device work is left.
const platform::sim::AudioWorldCounts kOnlyRouteListener{.propertyListeners = 1};

TEST_F(EngineSystemAudioTest, TheSystemTrackCarriesWhatTheOutputPlays) {
    makeRecorder(options());
    startRecording();
    advanceMs(3000);

    auto& counters = Access::systemCounters(*recorder);
    EXPECT_EQ(counters.setupEntered, 1);
    EXPECT_EQ(counters.startEntered, 1);
    EXPECT_EQ(counters.startReturned, 1);
    EXPECT_GT(counters.acceptedBuffers, 250);
    EXPECT_EQ(counters.writerAppendRejected, 0);
    EXPECT_TRUE(Access::proven(*recorder, kInitialTap));
    EXPECT_EQ(Access::routeIdentity(*recorder).activeBoundUID(), "speakers");
    EXPECT_THAT(lines.all(), Contains("system format: tap sr=48000 capture sr=48000 transport=bltn "
                                      "input sr=unknown nominal sr=48000 reason=tap-format"));
    EXPECT_EQ(lines.starting("system-frame ").size(), 20u);
    EXPECT_EQ(status()["audioTracks"]["system"]["state"], "healthy");
    EXPECT_FALSE(Access::failure(*recorder).has_value());

    const MediaTime sessionStart = *Access::sessionStartPTS(*recorder);
    Access::finishWriter(*recorder);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(Access::lifecycleWorkDone(*recorder));
    EXPECT_EQ(world->counts(), platform::sim::AudioWorldCounts{});

    // The decoded system track against what the speakers played at the same host time.
    auto asset = platform::media::openAudioAsset((dir / "rec.m4a").string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks.has_value());
    ASSERT_GE(tracks->size(), 1u);
    auto reader = *asset->makeReader();
    ASSERT_TRUE(reader->addTrackOutput(
        tracks->front(), platform::media::LinearPCMOutputSettings::float32NonInterleaved()));
    ASSERT_TRUE(reader->startReading());
    std::vector<std::pair<MediaTime, std::vector<std::vector<float>>>> decoded;
    double firstSeconds = -1, endSeconds = 0;
    while (auto b = reader->copyNextSampleBuffer()) {
        std::vector<std::vector<float>> channels;
        for (std::size_t c = 0; c < b->buffers.size(); ++c)
            channels.emplace_back(b->floatChannel(c), b->floatChannel(c) + b->frameCount);
        if (firstSeconds < 0) firstSeconds = b->presentationTime.seconds();
        endSeconds = b->presentationTime.seconds() + b->frameCount / 48000.0;
        decoded.emplace_back(b->presentationTime, std::move(channels));
    }
    ASSERT_FALSE(decoded.empty());
    // The session starts 200 ms before the writer accepted; 3 s of capture followed.
    EXPECT_NEAR(endSeconds, 3.2, 0.05) << "first " << firstSeconds;
    double dot = 0, expectedEnergy = 0, decodedEnergy = 0;
    std::int64_t n = 0;
    for (const auto& [pts, channels] : decoded) {
        for (std::size_t k = 0; k < channels[0].size(); ++k) {
            const double t = pts.seconds() + k / 48000.0;
            // From after the first system frame, clear of the encoder's edges.
            if (t < firstSeconds + 0.3 || t > endSeconds - 0.1) continue;
            const MediaTime host =
                sessionStart +
                MediaTime::make(static_cast<std::int64_t>(std::llround(t * 1e9)), 1'000'000'000);
            const auto hostNs = static_cast<std::uint64_t>(host.convertScale(1'000'000'000).value);
            for (std::uint32_t c = 0; c < channels.size(); ++c) {
                const double e = world->signalAt("speakers", c, hostNs);
                const double d = channels[c][k];
                dot += e * d;
                expectedEnergy += e * e;
                decodedEnergy += d * d;
                ++n;
            }
        }
    }
    ASSERT_GT(n, 48000);
    const double correlation = dot / std::sqrt(expectedEnergy * decodedEnergy);
    EXPECT_GT(correlation, 0.95) << "the audio is not where the output played it";
    EXPECT_NEAR(std::sqrt(decodedEnergy / n) / std::sqrt(expectedEnergy / n), 1.0, 0.1);
}

// The output moves to other headphones while the tap is being prepared on the speakers: the tap
// is not kept on the old device; a replacement on the headphones takes over.
TEST_F(EngineSystemAudioTest, AnOutputChangeDuringPreparationFailsTheInitialStart) {
    auto prepare = driver.prepareSystemTap;
    bool switched = false;
    driver.prepareSystemTap = [this, prepare, &switched](CaptureSystemTap& tap) {
        prepare(tap);
        if (!switched) world->setDefaultOutput("headphones");
        switched = true;
    };
    makeRecorder(options());
    startRecording();
    EXPECT_THAT(lines.all(), Contains("system_audio_initial_start_failed recoveryScheduled=true"));
    // The start's route check and the output listener saw the two outputs before the tap
    // started: both edges count, and the start revalidates the route once it returned.
    EXPECT_THAT(lines.all(), Contains("system_audio_recovery_started trigger=initial-start-failure "
                                      "generation=2 attempt=1 routeSequence=2"));
    EXPECT_FALSE(Access::tapRegistered(*recorder, kInitialTap));
    EXPECT_FALSE(Access::startupCoordinator(*recorder).acceptsSystemStartCommit());
    advanceMs(2000);
    EXPECT_THAT(lines.all(), Contains("system_audio_recovery_started trigger=route-change "
                                      "generation=3 attempt=1 routeSequence=3"));
    EXPECT_EQ(lines.starting("system_audio_recovery_succeeded generation=3 attempt=1 ").size(), 1u);
    EXPECT_TRUE(Access::tapRegistered(*recorder, SystemAudioTapGeneration{3}));
    EXPECT_TRUE(Access::proven(*recorder, SystemAudioTapGeneration{3}));
    EXPECT_EQ(Access::routeIdentity(*recorder).activeBoundUID(), "headphones");
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::healthy);
    EXPECT_FALSE(Access::systemErrorCode(*recorder).has_value());
    // One tap left, on the headphones.
    EXPECT_EQ(world->counts().processTaps, 1);
    EXPECT_EQ(world->counts().aggregateDevices, 1);
    Access::finishWriter(*recorder);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(Access::lifecycleWorkDone(*recorder));
    EXPECT_EQ(world->counts(), platform::sim::AudioWorldCounts{});
}

// Preparation that takes 3 s: bounded 1200 ms after the launch, without touching the HAL start
// gate; its late return finds start-up gone and stops the tap.
TEST_F(EngineSystemAudioTest, APreparationThatHangsIsBoundedAndItsTapStoppedOnReturn) {
    slowPrepare(3000);
    makeRecorder(options());
    startRecording();
    const std::string timeout =
        "system_audio_initial_work_timeout startEntered=false gateInvalidated=false generation=1";
    ASSERT_TRUE(loggedAt(timeout).has_value());
    EXPECT_EQ(*loggedAt(timeout), acceptedAtMs + 1200);
    EXPECT_EQ(Access::systemErrorCode(*recorder), "initial-prepare-timeout");
    EXPECT_FALSE(Access::gateInvalidated(*recorder));
    EXPECT_TRUE(Access::boundedWithoutAttempt(*recorder));
    // The late return: nothing registered, the tap torn down, the group left once.
    EXPECT_FALSE(Access::initialSystemWorkInFlight(*recorder));
    EXPECT_FALSE(Access::tapRegistered(*recorder, kInitialTap));
    EXPECT_EQ(Access::systemCounters(*recorder).startEntered, 0);
    EXPECT_TRUE(Access::lifecycleWorkDone(*recorder));
    EXPECT_EQ(world->counts(), kOnlyRouteListener);

    // No source ever delivered and the tap never entered its start.
    advanceMs(2500);
    ASSERT_TRUE(Access::failure(*recorder).has_value());
    EXPECT_EQ(Access::failure(*recorder)->terminalReason,
              NativeRecorderTerminalReason::startupBlockedBeforeSystemAttempt);
}

// A device start stuck for 3 s: bounded 1200 ms after it was entered; the gate is invalidated,
// the unproven tap retired and the system track given up. The stuck call's late return tears
// the tap down and the gate heals.
TEST_F(EngineSystemAudioTest, ADeviceStartThatHangsIsBoundedAndTheUnprovenTapRetired) {
    slowDeviceStart(3000);
    makeRecorder(options());
    startRecording();
    const std::string timeout =
        "system_audio_initial_start_timeout startEntered=true gateInvalidated=true generation=1";
    ASSERT_TRUE(loggedAt(timeout).has_value());
    EXPECT_EQ(*loggedAt(timeout), acceptedAtMs + 1200);
    EXPECT_EQ(lines.starting("system_audio_initial_work_timeout").size(), 0u);
    auto& counters = Access::systemCounters(*recorder);
    EXPECT_EQ(counters.startEntered, 1);
    EXPECT_EQ(counters.startTimedOut, 1);
    EXPECT_EQ(counters.startReturned, 0);
    EXPECT_EQ(Access::systemErrorCode(*recorder), "initial-start-timeout");
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::unavailable);
    EXPECT_FALSE(Access::tapRegistered(*recorder, kInitialTap));
    ASSERT_TRUE(Access::failure(*recorder).has_value());
    EXPECT_EQ(Access::failure(*recorder)->terminalReason,
              NativeRecorderTerminalReason::noAudioSourceUnavailable);
    // The late return.
    EXPECT_TRUE(lines.starting("system_audio_initial_start_late_return_preserved").empty());
    EXPECT_FALSE(Access::initialSystemWorkInFlight(*recorder));
    EXPECT_FALSE(Access::gateInvalidated(*recorder));
    EXPECT_TRUE(Access::lifecycleWorkDone(*recorder));
    dispatcher.runUntilIdle();
    EXPECT_EQ(world->counts(), kOnlyRouteListener);
}

// The device runs but the start call returns 3 s late: the tap's frames are written meanwhile,
// so the time-out keeps it and the late return is preserved.
TEST_F(EngineSystemAudioTest, AStartReturningLateKeepsATapWhoseFramesWereWritten) {
    slowStartReturn(3000);
    makeRecorder(options());
    startRecording();
    EXPECT_THAT(lines.all(), Contains("system_audio_initial_start_timeout startEntered=true "
                                      "gateInvalidated=true generation=1"));
    EXPECT_THAT(lines.all(),
                Contains("system_audio_initial_start_late_return_preserved generation=1"));
    auto& counters = Access::systemCounters(*recorder);
    EXPECT_EQ(counters.startTimedOut, 1);
    EXPECT_EQ(counters.startReturned, 1);
    EXPECT_TRUE(Access::tapRegistered(*recorder, kInitialTap));
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::healthy);
    const auto before = counters.acceptedBuffers;
    advanceMs(1000);
    EXPECT_GT(counters.acceptedBuffers, before + 80);
    EXPECT_FALSE(Access::failure(*recorder).has_value());
    EXPECT_EQ(status()["state"], "recording");
}

TEST_F(EngineSystemAudioTest, AStopClaimedDuringPreparationStopsTheTapOnce) {
    auto prepare = driver.prepareSystemTap;
    driver.prepareSystemTap = [this, prepare](CaptureSystemTap& tap) {
        prepare(tap);
        (void)Access::coreState(*recorder).claimStop(driver.monotonicNowMs());
    };
    makeRecorder(options());
    startRecording();
    EXPECT_FALSE(Access::tapRegistered(*recorder, kInitialTap));
    EXPECT_FALSE(Access::initialSystemWorkInFlight(*recorder));
    EXPECT_EQ(Access::systemCounters(*recorder).startEntered, 0);
    EXPECT_TRUE(Access::lifecycleWorkDone(*recorder));
    EXPECT_EQ(world->counts(), kOnlyRouteListener);
}

TEST_F(EngineSystemAudioTest, FourCharacterCodes) {
    EXPECT_EQ(Access::fourCC(0), "0");
    EXPECT_EQ(Access::fourCC(platform::audio::kAudioDeviceTransportTypeBluetooth), "blue");
    EXPECT_EQ(Access::fourCC(0x00626C74), ".blt");
    EXPECT_EQ(Access::fourCC(0x61620A7F), "ab..");
}

// A tap already in the canonical format needs no converter; the interleaved tap format does.
TEST_F(EngineSystemAudioTest, TheAdapterConvertsOnlyWhatDiffers) {
    makeRecorder(options());
    Access::setupFormatsAndWriter(*recorder);
    auto canonical =
        Access::makeAdapter(*recorder, Access::systemFormat(*recorder)->streamDescription());
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(canonical->converter, nullptr);
    EXPECT_EQ(canonical->normalizationReason, "tap-format");
    auto interleaved = Access::makeAdapter(*recorder, tapDescription());
    ASSERT_TRUE(interleaved.has_value());
    EXPECT_NE(interleaved->converter, nullptr);
    auto integer = tapDescription();
    integer.formatID = platform::media::fourCharCode("aac ");
    EXPECT_FALSE(Access::makeAdapter(*recorder, integer).has_value());
}

// Callbacks on the callback side: copies that fail are counted together in one report; an
// admitted copy reaches the writer and gives its slot and permit back; a retired generation's
// callbacks never reach the state queue.
TEST_F(EngineSystemAudioTest, CallbackAdmission) {
    systemTapNeverStarts();
    makeRecorder(options());
    startRecording();
    const auto registration = Access::registerCallbacks(*recorder, kInitialTap, tapDescription());
    auto& counters = Access::systemCounters(*recorder);

    // Larger than a pool slot: ten rejected copies before the report runs.
    auto tooLong = tapBuffer(9000);
    const std::int64_t now = world->hostTimeMs() * 1'000'000;
    for (int i = 0; i < 10; ++i)
        Access::callback(*recorder, tooLong->audioBufferList(), at(now), kInitialTap, registration);
    EXPECT_EQ(Access::systemIngressPending(*recorder, registration.ingressGeneration), 0);
    dispatcher.runUntilIdle();
    EXPECT_EQ(lines.starting("system_audio_callback_copy_rejected").size(), 1u);
    EXPECT_THAT(lines.all(), Contains("system_audio_callback_copy_rejected count=10"));
    EXPECT_EQ(counters.conversionRejected, 10);
    EXPECT_EQ(counters.callbacksSeen, 0);

    // Admitted: handed over, appended, slot and permit returned.
    auto buffer = tapBuffer(480);
    Access::callback(*recorder, buffer->audioBufferList(), at(now), kInitialTap, registration);
    EXPECT_EQ(registration.pool->inUse(), 1);
    EXPECT_EQ(Access::systemIngressPending(*recorder, registration.ingressGeneration), 1);
    dispatcher.runUntilIdle();
    EXPECT_EQ(counters.callbacksSeen, 1);
    EXPECT_EQ(counters.acceptedBuffers, 1);
    EXPECT_EQ(registration.pool->inUse(), 0);
    EXPECT_EQ(Access::systemIngressPending(*recorder, registration.ingressGeneration), 0);
    EXPECT_EQ(Access::coreState(*recorder).systemEvidence().acceptedSampleFrames, 480);

    // Eight copies waiting for the state queue hold every permit and every slot: the ninth
    // callback is refused at the ingress.
    for (int i = 0; i < 9; ++i)
        Access::callback(*recorder, buffer->audioBufferList(), at(now + (i + 1) * 10'000'000),
                         kInitialTap, registration);
    EXPECT_EQ(registration.pool->inUse(), 8);
    EXPECT_EQ(Access::systemIngressSnapshot(*recorder).backpressured, 1);
    dispatcher.runUntilIdle();
    EXPECT_EQ(counters.acceptedBuffers, 9);
    EXPECT_EQ(registration.pool->inUse(), 0);

    // Retired: refused at the ingress, nothing queued.
    Access::retire(*recorder, kInitialTap);
    const auto staleBefore = Access::systemIngressSnapshot(*recorder).staleGeneration;
    const auto pendingWork = dispatcher.pendingTaskCount();
    Access::callback(*recorder, buffer->audioBufferList(), at(now), kInitialTap, registration);
    EXPECT_EQ(dispatcher.pendingTaskCount(), pendingWork);
    EXPECT_EQ(Access::systemIngressSnapshot(*recorder).staleGeneration, staleBefore + 1);
    EXPECT_EQ(registration.pool->inUse(), 0);
}

// A writer whose system input can be told to refuse appends or to report not ready.
class ScriptedWriter final : public platform::media::AssetWriter {
public:
    struct Input final : platform::media::AssetWriterInput {
        AACInputSettings s;
        bool ready = true;
        bool refuse = false;
        bool finished = false;
        int finishCalls = 0;
        std::vector<MediaTime> appended;
        const AACInputSettings& settings() const override { return s; }
        bool isReadyForMoreMediaData() const override { return ready; }
        bool append(const platform::media::SampleBuffer& b) override {
            if (refuse) return false;
            appended.push_back(b.presentationTime);
            return true;
        }
        void markAsFinished() override {
            finished = true;
            ++finishCalls;
        }
    };
    bool canAddInput(const AACInputSettings&) const override { return true; }
    platform::media::AssetWriterInput* addInput(const AACInputSettings& s) override {
        inputs.push_back(std::make_unique<Input>());
        inputs.back()->s = s;
        return inputs.back().get();
    }
    bool startWriting() override {
        status_ = AssetWriterStatus::writing;
        return true;
    }
    void startSession(const MediaTime&) override {}
    void finishWriting() override { status_ = AssetWriterStatus::completed; }
    void cancelWriting() override {}
    AssetWriterStatus status() const override { return status_; }
    std::optional<platform::PlatformError> error() const override { return std::nullopt; }
    Input& system() { return *inputs.front(); }

    std::vector<std::unique_ptr<Input>> inputs;

private:
    AssetWriterStatus status_ = AssetWriterStatus::unknown;
};

// A buffer the writer does not take puts back what its placement changed (here the re-anchor of
// a time stamp 20 s ahead); the refusal fences the system source while a proven microphone goes
// on, and fails the recording otherwise. Not-ready inputs drop 50 buffers in a row first.
TEST_F(EngineSystemAudioTest, ARefusedAppendRollsTheTimelineBackAndFencesOrFails) {
    struct Case {
        const char* name;
        bool micProven;
        bool refuse;  // else: the input is never ready
        std::string fencedOrFailed;
    };
    const Case cases[] = {
        {"refused, microphone proven", true, true, "writer-append-failed"},
        {"refused, no microphone", false, true,
         "system append: writer-global-or-ambiguous signal=writer-append-failed"},
        {"never ready, microphone proven", true, false, "encoder-backpressure-exhausted"},
        {"never ready, no microphone", false, false,
         "system append: writer-global-or-ambiguous signal=encoder-backpressure-exhausted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        systemTapNeverStarts();
        ScriptedWriter* writer = nullptr;
        makeRecorder(options(c.micProven, c.micProven ? std::optional(selection()) : std::nullopt),
                     [&writer](const std::filesystem::path&) {
                         auto w = std::make_unique<ScriptedWriter>();
                         writer = w.get();
                         return std::expected<std::unique_ptr<platform::media::AssetWriter>,
                                              platform::PlatformError>(std::move(w));
                     });
        startRecording();
        if (c.micProven) Access::setMicProven(*recorder);
        (void)Access::registerCallbacks(*recorder, kInitialTap,
                                        Access::systemFormat(*recorder)->streamDescription());
        auto canonical = PCMBuffer::make(*Access::systemFormat(*recorder), 480);
        canonical->setFrameLength(480);
        const std::int64_t t0 = world->hostTimeMs() * 1'000'000;
        const std::int64_t a0 = driver.monotonicNowMs();
        Access::appendTapBuffer(*recorder, *canonical->audioBufferList(), at(t0), kInitialTap, a0);
        ASSERT_EQ(writer->system().appended.size(), 1u);
        const auto accepted = Access::systemCounters(*recorder).acceptedBuffers;

        writer->system().refuse = c.refuse;
        writer->system().ready = c.refuse;
        const auto dropLinesBefore =
            lines.starting("system append: input not ready; bounded drop count=").size();
        const int attempts = c.refuse ? 1 : 51;
        for (int i = 0; i < attempts; ++i) {
            // 20 s ahead on the host clock but only 10 ms later in real time: a re-anchor.
            Access::appendTapBuffer(*recorder, *canonical->audioBufferList(),
                                    at(t0 + 20'000'000'000LL + i * 10'000'000LL), kInitialTap,
                                    a0 + 10 + 10 * i);
            EXPECT_EQ(Access::systemOffset(*recorder), MediaTime::zero());
            if (!c.refuse && i == 49) {
                EXPECT_FALSE(Access::systemFenced(*recorder));
                EXPECT_FALSE(Access::failure(*recorder).has_value());
            }
        }
        EXPECT_EQ(Access::systemCounters(*recorder).acceptedBuffers, accepted);
        EXPECT_EQ(Access::nextExpectedSystemPTS(*recorder),
                  MediaTime::make(t0, 1'000'000'000) + MediaTime::make(480, 48000));
        if (!c.refuse) {
            EXPECT_EQ(lines.starting("system append: input not ready; bounded drop count=").size(),
                      dropLinesBefore + 50);
        }
        if (c.micProven) {
            EXPECT_TRUE(Access::systemFenced(*recorder));
            EXPECT_EQ(Access::systemErrorCode(*recorder), c.fencedOrFailed);
            EXPECT_EQ(Access::coreState(*recorder).continuity().system,
                      AudioTrackState::unavailable);
            EXPECT_EQ(writer->system().finishCalls, 1);
            EXPECT_THAT(lines.all(),
                        Contains("system_audio_failed_continue_mic reason=" + c.fencedOrFailed +
                                 " phase=append writerStatus=writing micProof=true"));
            EXPECT_FALSE(Access::failure(*recorder).has_value());
            // Fenced for good: later buffers never reach the writer.
            writer->system().refuse = false;
            writer->system().ready = true;
            Access::appendTapBuffer(*recorder, *canonical->audioBufferList(), at(t0 + 10'000'000),
                                    kInitialTap, a0 + 1000);
            EXPECT_EQ(writer->system().appended.size(), 1u);
        } else {
            EXPECT_FALSE(Access::systemFenced(*recorder));
            ASSERT_TRUE(Access::failure(*recorder).has_value());
            EXPECT_EQ(Access::failure(*recorder)->message, c.fencedOrFailed);
        }
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

// Route recovery on virtual time. Each system-tap start of the recording is numbered from 1 (the
// initial tap); `onStart` may change how a given start behaves.
class EngineSystemRecoveryTest : public EngineSystemAudioTest {
protected:
    enum class Start { normal, silent, hangsBeforeDevice };
    void numberStarts(std::function<Start(int)> behaviour) {
        auto start = driver.startSystemTap;
        driver.startSystemTap = [this, start, behaviour, count = std::make_shared<int>(0)](
                                    CaptureSystemTap& tap,
                                    std::shared_ptr<platform::DispatchQueue> q,
                                    const std::function<bool()>& gate, SystemAudioSamplesHandler on,
                                    const std::function<void(CaptureDriverStartEvent)>& event) {
            const Start how = behaviour(++*count);
            if (how == Start::silent)
                on = [](const platform::audio::AudioBufferList*, platform::audio::AudioTimeStamp) {
                };
            start(
                tap, std::move(q),
                [&] {
                    const bool admitted = gate();
                    if (how == Start::hangsBeforeDevice) stall(3000);
                    return admitted;
                },
                std::move(on), event);
        };
    }
    std::size_t count(std::string_view prefix) const { return lines.starting(prefix).size(); }
    void TearDown() override {
        // The recovery's story, when a test did not go as expected.
        if (HasFailure())
            for (const auto& [line, atMs] : timed)
                if (line.starts_with("system_audio")) std::cerr << atMs << " " << line << "\n";
        EngineSystemAudioTest::TearDown();
    }
};

TEST_F(EngineSystemRecoveryTest, OutputSwitchedToHeadphonesAndBackIsFollowedByReplacementTaps) {
    makeRecorder(options());
    startRecording();
    advanceMs(1000);
    world->setDefaultOutput("headphones");
    advanceMs(2500);
    EXPECT_THAT(lines.all(), Contains("system_audio_recovery_started trigger=route-change "
                                      "generation=2 attempt=1 routeSequence=2"));
    EXPECT_EQ(count("system_audio_recovery_succeeded generation=2 attempt=1 "), 1u);
    EXPECT_EQ(Access::routeIdentity(*recorder).activeBoundUID(), "headphones");
    EXPECT_FALSE(Access::tapRegistered(*recorder, kInitialTap));
    EXPECT_EQ(world->counts().processTaps, 1);

    world->setDefaultOutput("speakers");
    advanceMs(3000);
    EXPECT_EQ(lines.starting("system_audio_recovery_succeeded generation=3 attempt=1 ").size(), 1u);
    EXPECT_EQ(Access::routeIdentity(*recorder).activeBoundUID(), "speakers");
    EXPECT_EQ(world->counts().processTaps, 1);
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::healthy);
    EXPECT_EQ(Access::pairedRouteGeneration(*recorder), 5);
    EXPECT_FALSE(Access::failure(*recorder).has_value());

    // The track has no hole: the written audio spans the whole recording, and each replacement
    // took over without a gap to fill (all of its frames are admitted once its cadence is
    // proven, while the running tap feeds the track until then).
    const MediaTime sessionStart = *Access::sessionStartPTS(*recorder);
    const auto end = Access::nextExpectedSystemPTS(*recorder);
    ASSERT_TRUE(end.has_value());
    EXPECT_NEAR((*end - sessionStart).seconds(), 6.7, 0.05);
    EXPECT_EQ(count("system gap: inserted "), 0u);
    EXPECT_EQ(Access::systemCounters(*recorder).writerAppendRejected, 0);
    Access::finishWriter(*recorder);
    dispatcher.runUntilIdle();
    EXPECT_EQ(world->counts(), platform::sim::AudioWorldCounts{});
}

// The speakers die under the running tap: its callbacks stop, the frame-gap watchdog begins a
// replacement, and the new tap follows the output to the headphones.
TEST_F(EngineSystemRecoveryTest, ATapWhoseDeviceDiesIsReplaced) {
    // No listeners: only the route poll sees the output change.
    driver.routeMonitoringEnabled = false;
    makeRecorder(options());
    startRecording();
    advanceMs(1000);
    world->killDevice("speakers");
    world->setDefaultOutput("headphones");
    advanceMs(5000);
    // The watchdog notices the silence first; the output change found by the route poll then
    // supersedes that attempt.
    EXPECT_EQ(count("system_audio_recovery_started trigger=frame-gap-watchdog generation=2 "), 1u);
    EXPECT_EQ(count("system_audio_recovery_started trigger=route-change generation=3 "), 1u);
    EXPECT_EQ(count("system_audio_recovery_succeeded generation=3 "), 1u);
    EXPECT_EQ(world->counts().processTaps, 1);
    EXPECT_EQ(Access::routeIdentity(*recorder).activeBoundUID(), "headphones");
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::healthy);
    EXPECT_FALSE(Access::failure(*recorder).has_value());
}

// A replacement that never delivers a first frame fails its attempt; the running tap, which kept
// writing meanwhile, is retained and the episode ends.
TEST_F(EngineSystemRecoveryTest, AReplacementThatNeverDeliversLeavesTheActiveTapInPlace) {
    numberStarts([](int n) { return n == 1 ? Start::normal : Start::silent; });
    makeRecorder(options());
    startRecording();
    advanceMs(1000);
    world->setDefaultOutput("headphones");
    // While the replacement is proving itself the status names its generation.
    const auto recoveryOf = [this] {
        Access::writeStatus(*recorder);
        const auto system = status()["audioTracks"]["system"];
        return std::pair{system["recoveryGeneration"], system["candidateCount"]};
    };
    advanceMs(1500);
    EXPECT_EQ(recoveryOf(), std::pair(platform::json::Value(2), platform::json::Value(1)));
    advanceMs(6500);
    EXPECT_EQ(count("system_audio_recovery_attempt_failed reason=first-frame-timed-out "
                    "generation=2"),
              1u);
    EXPECT_EQ(count("system_audio_recovery_attempt_failed "), 1u);
    EXPECT_EQ(count("system_audio_recovery_active_retained trigger=route-change generation=1 "
                    "reason=active-writer-advanced"),
              1u);
    EXPECT_TRUE(Access::tapRegistered(*recorder, kInitialTap));
    EXPECT_EQ(world->counts().processTaps, 1);
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::healthy);
    EXPECT_FALSE(Access::failure(*recorder).has_value());
    EXPECT_EQ(recoveryOf(), std::pair(platform::json::Value(1), platform::json::Value(0)));
}

// A replacement whose device start hangs: bounded 1200 ms after it was entered, the gate is
// invalidated and the attempt given up while the running tap goes on; the stuck start, whose tap
// was stopped meanwhile, tears itself down when it returns, and the gate heals once it has left.
TEST_F(EngineSystemRecoveryTest, AReplacementWhoseStartHangsIsBounded) {
    numberStarts([](int n) { return n == 2 ? Start::hangsBeforeDevice : Start::normal; });
    makeRecorder(options());
    startRecording();
    advanceMs(1000);
    world->setDefaultOutput("headphones");
    advanceMs(6000);
    const std::string timeout =
        "system_audio_recovery_start_timeout startEntered=true gateInvalidated=true generation=2";
    ASSERT_EQ(count(timeout), 1u);
    EXPECT_EQ(Access::systemCounters(*recorder).startTimedOut, 1);
    EXPECT_EQ(count("system_audio_recovery_active_retained trigger=route-change generation=1 "),
              1u);
    EXPECT_FALSE(Access::tapRegistered(*recorder, SystemAudioTapGeneration{2}));
    EXPECT_TRUE(Access::tapRegistered(*recorder, kInitialTap));
    EXPECT_FALSE(Access::gateInvalidated(*recorder));
    EXPECT_EQ(world->counts().processTaps, 1);
    EXPECT_FALSE(Access::failure(*recorder).has_value());
    EXPECT_GT(Access::coreState(*recorder).systemEvidence().acceptedSampleFrames, 48000 * 6);
}

// An output change while microphone HAL work runs is held back; replayed when that work ends,
// it keeps the instant it was first seen and is consumed.
TEST_F(EngineSystemRecoveryTest, AnOutputChangeDuringMicrophoneHALWorkIsReplayedLater) {
    makeRecorder(options());
    startRecording();
    advanceMs(1000);
    Access::setMicHALWorkInFlight(*recorder, true);
    world->setDefaultOutput("headphones");
    advanceMs(2000);
    const auto heldAt = Access::deferredRouteEventAtMs(*recorder);
    ASSERT_TRUE(heldAt.has_value());
    EXPECT_EQ(count("system_audio_recovery_started"), 0u);
    advanceMs(2000);  // a second poll keeps the first instant
    EXPECT_EQ(Access::deferredRouteEventAtMs(*recorder), heldAt);

    Access::setMicHALWorkInFlight(*recorder, false);
    Access::replayDeferredRouteChange(*recorder);
    EXPECT_FALSE(Access::deferredRouteEventAtMs(*recorder).has_value());
    advanceMs(1500);
    EXPECT_EQ(count("system_audio_recovery_started trigger=route-change generation=2 "), 1u);
    EXPECT_EQ(count("system_audio_recovery_succeeded generation=2 "), 1u);
    EXPECT_EQ(Access::routeIdentity(*recorder).activeBoundUID(), "headphones");
}

// At most two replacement jobs run at once; one request waits, a newer one replaces it and the
// replaced generation is tombstoned. Jobs for generations that are not the policy's candidate
// abandon their taps, and a waiting request that is no longer the candidate is never launched.
TEST_F(EngineSystemRecoveryTest, TheWorkLedgerRunsTwoJobsAndKeepsOneRequest) {
    slowPrepare(100);
    makeRecorder(options());
    startRecording();
    const auto setupBefore = Access::systemCounters(*recorder).setupEntered;
    auto request = [](std::int64_t g) {
        return SystemAudioReplacementRequest{SystemAudioTapGeneration{g}, 1,
                                             SystemAudioRecoveryTrigger::routeChange};
    };
    // Posted together, so the first two jobs have not run yet when the others arrive.
    recorder->stateQueue().async([&] {
        for (std::int64_t g : {5, 6, 7, 8}) Access::beginReplacement(*recorder, request(g));
    });
    dispatcher.runUntilIdle();
    EXPECT_EQ(count("system_audio_recovery_started trigger=route-change "), 4u);
    EXPECT_TRUE(Access::tombstoned(*recorder, SystemAudioTapGeneration{7}));
    EXPECT_EQ(Access::halWorkLedger(*recorder).maximumObservedInFlightCount(), 2);
    EXPECT_EQ(Access::systemCounters(*recorder).setupEntered, setupBefore + 2);
    EXPECT_TRUE(Access::halWorkLedger(*recorder).inFlight().empty());
    EXPECT_FALSE(Access::halWorkLedger(*recorder).pending().has_value());
    EXPECT_FALSE(Access::tapRegistered(*recorder, SystemAudioTapGeneration{5}));
    EXPECT_FALSE(Access::tapRegistered(*recorder, SystemAudioTapGeneration{6}));
    EXPECT_TRUE(Access::lifecycleWorkDone(*recorder));
    EXPECT_EQ(world->counts().processTaps, 1);  // the running tap only
}

}  // namespace
}  // namespace zelvar::audio
