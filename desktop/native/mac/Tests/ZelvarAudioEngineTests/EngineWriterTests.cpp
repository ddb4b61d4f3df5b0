// Canonical formats, the two-track writer, its session, and a microphone-only recording whose
// system track the engine fills with silence.
#include <gmock/gmock.h>

#include <cmath>

#include "EngineFixture.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/platform/media/fake_media.h"
#include "zelvar/platform/os_version.h"

namespace zelvar::audio {
namespace {

using platform::media::AACInputSettings;
using platform::media::AssetWriterStatus;
using platform::media::FakeAssetWriter;
using platform::media::MediaTime;
using ::testing::Contains;
using testing::EngineTest;
using ::testing::StartsWith;

// A writer whose start fails, with or without an error of its own.
class RefusingWriter final : public platform::media::AssetWriter {
public:
    // Keeps the settings it was added with, but is never ready and refuses each buffer, so no
    // audio can pass through this writer.
    struct Input final : platform::media::AssetWriterInput {
        AACInputSettings s;
        const AACInputSettings& settings() const override { return s; }
        bool isReadyForMoreMediaData() const override { return false; }
        bool append(const platform::media::SampleBuffer&) override { return false; }
        void markAsFinished() override {}
    };
    // With nullopt the failed start leaves `error()` empty, and the engine has to supply an error
    // of its own.
    explicit RefusingWriter(std::optional<platform::PlatformError> error)
        : error_(std::move(error)) {}
    // Any settings are accepted, so the setup gets past adding inputs and fails at `startWriting`.
    bool canAddInput(const AACInputSettings&) const override { return true; }
    platform::media::AssetWriterInput* addInput(const AACInputSettings& s) override {
        // The inputs are held by pointer, so the address returned below stays valid when the
        // vector grows.
        inputs_.push_back(std::make_unique<Input>());
        inputs_.back()->s = s;
        return inputs_.back().get();
    }
    bool startWriting() override {
        // The status turns failed along with the false return, so a caller that checks either one
        // sees the failure.
        status_ = AssetWriterStatus::failed;
        return false;
    }
    void startSession(const MediaTime&) override { sessionStarted = true; }
    void finishWriting() override {}
    void cancelWriting() override {}
    AssetWriterStatus status() const override { return status_; }
    std::optional<platform::PlatformError> error() const override { return error_; }
    bool sessionStarted = false;

private:
    std::vector<std::unique_ptr<Input>> inputs_;
    AssetWriterStatus status_ = AssetWriterStatus::unknown;
    std::optional<platform::PlatformError> error_;
};

class EngineWriterTest : public EngineTest {
protected:
    // Builds a writer factory that passes ownership on and leaves a plain pointer in `seen` for
    // the test to inspect. `seen` is captured by reference, so it must outlive the factory, and
    // the pointer is good only while the writer's owner lives.
    template <class W>
    SystemAudioRecorder::AssetWriterFactory handing(
        W*& seen, std::function<std::unique_ptr<W>()> makeWriter) {
        return [&seen, makeWriter](const std::filesystem::path&) {
            auto w = makeWriter();
            seen = w.get();
            return std::expected<std::unique_ptr<platform::media::AssetWriter>,
                                 platform::PlatformError>(std::move(w));
        };
    }
};

TEST_F(EngineWriterTest, AFailedStartWritingOpensNoSession) {
    struct Case {
        std::optional<platform::PlatformError> own;
        std::string domain;
        std::int64_t code;
        std::string description;
    };
    // Without a writer error the engine reports domain zelvar and code 14; with one, the writer's
    // domain, code and text must come through unchanged.
    const Case cases[] = {
        {std::nullopt, "zelvar", 14, "writer failed to start"},
        {platform::PlatformError("AVFoundationErrorDomain", -11800, "disk full"),
         "AVFoundationErrorDomain", -11800, "disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        RefusingWriter* seen = nullptr;
        make(options(), handing<RefusingWriter>(
                            seen, [&] { return std::make_unique<RefusingWriter>(c.own); }));
        try {
            Access::setupFormatsAndWriter(*recorder);
            FAIL() << "the start must fail";
        } catch (const NativeRecordingStartupError& error) {
            EXPECT_EQ(error.underlyingError.domain, c.domain);
            EXPECT_EQ(error.underlyingError.code, c.code);
            EXPECT_EQ(error.description(), c.description);
            EXPECT_EQ(error.startupFailure.stage,
                      NativeRecordingStartupStage::avassetwriterStartSession);
            EXPECT_EQ(error.startupFailure.encoderState,
                      NativeRecordingStartupEncoderState::preparing);
        }
        // Proves that the factory ran, so the failure came from the writer's start and not from an
        // earlier step, and guards the dereference below.
        ASSERT_NE(seen, nullptr);
        // The failed start must leave no trace of a session: not in the writer, not in the
        // recorder's flag or acceptance time, and not in the log.
        EXPECT_FALSE(seen->sessionStarted);
        EXPECT_FALSE(Access::sessionStarted(*recorder));
        EXPECT_FALSE(Access::encoderAcceptedAtMs(*recorder).has_value());
        EXPECT_TRUE(lines.starting("session started").empty());
        // The recorder goes before this round's `seen`, which its factory refers to, goes out of
        // scope.
        recorder.reset();
    }
}

TEST_F(EngineWriterTest, InputsAreAddedSystemFirstWithTheCanonicalSettings) {
    struct Case {
        const char* name;
        bool includeMic;
        std::optional<MicInputSelection> selection;
        // Zero-based positions of the inputs the writer refuses: {1} lets the system input in at 0
        // and turns away the microphone.
        std::vector<std::size_t> refuse;
        std::vector<AACInputSettings> inputs;
        std::optional<std::string> micError;
    };
    const AACInputSettings system{48000, 2, 96000};
    const AACInputSettings mic{16000, 1, 32000};
    // A microphone input needs both the option and a selection. Without a selection it is left out
    // with no error; a refused input is left out too, but leaves an error code.
    const Case cases[] = {
        {"system only", false, std::nullopt, {}, {system}, std::nullopt},
        {"with microphone", true, selection(), {}, {system, mic}, std::nullopt},
        {"microphone requested without a selection",
         true,
         std::nullopt,
         {},
         {system},
         std::nullopt},
        {"microphone input refused", true, selection(), {1}, {system}, "writer-input-unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAssetWriter* seen = nullptr;
        make(options(c.includeMic, c.selection), handing<FakeAssetWriter>(seen, [&] {
                 auto w = std::make_unique<FakeAssetWriter>();
                 // Set before the writer is handed over, because the setup adds the inputs.
                 w->refuseInputsAt = c.refuse;
                 return w;
             }));
        Access::setupFormatsAndWriter(*recorder);
        std::vector<AACInputSettings> added;
        // Comparing the whole list checks order and count as well as settings: a swapped pair or
        // an extra input fails.
        for (const auto& input : seen->inputs()) added.push_back(input->inputSettings);
        EXPECT_EQ(added, c.inputs);
        EXPECT_EQ(Access::micErrorCode(*recorder), c.micError);
        // Losing the microphone input must not keep the writer from starting with the system
        // track.
        EXPECT_EQ(seen->status(), AssetWriterStatus::writing);
        recorder.reset();
    }
}

TEST_F(EngineWriterTest, TheSessionStarts200MsBeforeTheHostTimeOnce) {
    FakeAssetWriter* seen = nullptr;
    make(options(),
         handing<FakeAssetWriter>(seen, [] { return std::make_unique<FakeAssetWriter>(); }));
    // Time is virtual and moved by the test, so this reading still holds during the setup and the
    // checks can ask for exact equality.
    const std::int64_t now = driver.monotonicNowMs();
    Access::setupFormatsAndWriter(*recorder);
    EXPECT_EQ(Access::sessionReferencePTS(*recorder), MediaTime::make(now, 1000));
    EXPECT_EQ(Access::sessionStartPTS(*recorder), MediaTime::make(now - 200, 1000));
    EXPECT_EQ(seen->sessionStart(), MediaTime::make(now - 200, 1000));
    EXPECT_EQ(Access::encoderAcceptedAtMs(*recorder), now);
    EXPECT_EQ(Access::captureStartedAtMs(*recorder), driver.wallNowMs());
    advanceMs(1000);
    // A second start, one second later, would put the session start at now + 800 if it were
    // honoured. The values of the first start must stand.
    recorder->stateQueue().sync(
        [&] { Access::startSession(*recorder, MediaTime::make(now + 1000, 1000)); });
    EXPECT_EQ(Access::sessionStartPTS(*recorder), MediaTime::make(now - 200, 1000));
    EXPECT_EQ(Access::encoderAcceptedAtMs(*recorder), now);
    // The reference time in seconds, then the session's start with its unit.
    ASSERT_EQ(now, 1'000'000) << "the fixture's host clock starts at 1000 s";
    // With now at 1,000,000 ms the reference is 1000 s and the start 999,800 ms, or 999.8 s. A
    // list of exactly one line also shows that the second call logged nothing.
    EXPECT_EQ(lines.starting("session started @ ref="),
              std::vector<std::string>{"session started @ ref=1000 safe=999.8s"});
}

TEST_F(EngineWriterTest, AnExistingRecordingIsReplacedAndOldSystemsAreRefusedBeforeAnyFile) {
    // The temporary stream closes at the end of the statement, so the old file is complete on disk
    // before the setup runs.
    std::ofstream(dir / "rec.m4a") << "old";
    make(options());
    Access::setupFormatsAndWriter(*recorder);  // the real writer refuses an existing path
    EXPECT_EQ(Access::writer(*recorder)->status(), AssetWriterStatus::writing);
    recorder.reset();
    // Clears the path, so that the last check can tell whether the refused setup made a file.
    std::filesystem::remove(dir / "rec.m4a");

    // 14.3.9 lies just below 14.4: a high patch number must not make up for the lower minor
    // version.
    platform::setOperatingSystemVersion({14, 3, 9});
    make(options());
    try {
        Access::setupFormatsAndWriter(*recorder);
        FAIL() << "process taps need 14.4";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.domain, "zelvar");
        EXPECT_EQ(error.code, 7);
        EXPECT_EQ(error.description, "audio-only system capture requires macOS 14.4 or newer");
    }
    // The version is set for the whole process, so it is put back for the tests that follow.
    platform::setOperatingSystemVersion(platform::kDefaultOperatingSystemVersion);
    EXPECT_FALSE(std::filesystem::exists(dir / "rec.m4a"));
}

// The microphone path as the writer sees it: canonical 16 kHz mono buffers of a tone, appended
// every 100 ms of virtual time, while the engine keeps the system track advancing with silence.
TEST_F(EngineWriterTest, AMicrophoneOnlyRecordingHoldsASilentSystemTrackAndValidates) {
    // The microphone's own frames are written below by hand; the device delivers none.
    ASSERT_TRUE(world->setCallbacksStopped("mic", true));
    make(options(true, selection()));
    // No system audio either: the system track holds only the mux's silence.
    startWithoutProcessTaps();
    auto& core = Access::coreState(*recorder);
    auto* micInput = Access::micInput(*recorder);
    ASSERT_NE(micInput, nullptr);
    const MediaTime sessionStart = *Access::sessionStartPTS(*recorder);
    // Counts frames and serves as the timeline: each buffer starts at the session start plus
    // written / 16000 seconds, so buffers meet without gaps or accumulated rounding.
    std::int64_t written = 0;
    // 1600 frames at 16 kHz last 100 ms, matching each step of virtual time; 30 steps give 48,000
    // frames, or 3 s.
    const std::int64_t chunk = 1600;
    for (int step = 0; step < 30; ++step) {
        advanceMs(100);
        auto sample = platform::media::SampleBuffer::makeFloat32(
            sessionStart + MediaTime::make(written, 16000), chunk, 16000, 1);
        // The phase runs on from `written`, so the tone has no jump where two buffers meet.
        for (std::int64_t i = 0; i < chunk; ++i)
            sample.floatChannel(0)[i] =
                0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * (written + i) / 16000.0));
        ASSERT_TRUE(micInput->append(sample));
        written += chunk;
        // This is a copy: the recorded frames count only once it is put back with
        // `replaceMicrophoneEvidence`.
        auto evidence = core.microphoneEvidence();
        evidence.record(static_cast<double>(driver.wallNowMs()) / 1000.0, chunk, 100.0);
        core.replaceMicrophoneEvidence(evidence);
        // The target trails the microphone by 250 ms, so in the first two steps it lies before the
        // session start, at -150 and -50 ms.
        Access::advanceSystemMux(
            *recorder, sessionStart + MediaTime::make(written, 16000) - MediaTime::make(250, 1000),
            "mic-progress");
    }
    // The last step reached 3000 - 250 = 2750 ms; this call fills the remaining 250 ms, so both
    // tracks end at 3 s.
    Access::advanceSystemMux(*recorder, sessionStart + MediaTime::make(written, 16000), "stop");
    EXPECT_NEAR(Access::synthetic(*recorder).seconds, 3.0, 0.001);
    EXPECT_EQ(lines.starting("system_mux_progress_appended reason=mic-only-container-preservation")
                  .size(),
              2u);
    // The third step is the first with a target past the start: 300 - 250 = 50 ms, hence
    // durationMs=50.
    EXPECT_THAT(lines.all(),
                Contains("system_mux_progress_appended reason=mic-only-container-preservation "
                         "phase=mic-progress durationMs=50 sourceProof=false"));
    Access::writeStatus(*recorder);
    // Milliseconds of the summed chunk durations, rounded up.
    EXPECT_EQ(status()["systemSyntheticMuxDurationMs"],
              Access::synthetic(*recorder).milliseconds());
    // Rounding up may turn a sum a hair above 3 s into 3001, hence the tolerance of 1.
    EXPECT_NEAR(status()["systemSyntheticMuxDurationMs"].get<double>(), 3000, 1);

    recorder->stateQueue().sync([&] { Access::writer(*recorder)->finishWriting(); });
    ASSERT_EQ(Access::writer(*recorder)->status(), AssetWriterStatus::completed);
    auto validated = M4AValidation::validateSourceArtifact(dir / "rec.m4a", 0);
    ASSERT_TRUE(validated.has_value()) << validated.error().errorDescription();
    EXPECT_EQ(validated->audioTrackCount, 2);
    // AAC codes whole frames, commonly 1024 samples or 64 ms at 16 kHz, so the length need not be
    // exactly 3000 ms.
    EXPECT_NEAR(validated->durationMilliseconds, 3000, 100);

    // The system track decodes to silence, the microphone track to the tone.
    auto asset = platform::media::openAudioAsset((dir / "rec.m4a").string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks.has_value());
    ASSERT_EQ(tracks->size(), 2u);
    auto peakOf = [&](std::size_t index) {
        // Each call makes its own reader, so each track is read from its beginning.
        auto reader = asset->makeReader();
        EXPECT_TRUE(reader.has_value());
        EXPECT_TRUE((*reader)->addTrackOutput(
            (*tracks)[index], platform::media::LinearPCMOutputSettings::float32NonInterleaved()));
        EXPECT_TRUE((*reader)->startReading());
        float peak = 0;
        while (auto buffer = (*reader)->copyNextSampleBuffer())
            for (std::size_t c = 0; c < buffer->buffers.size(); ++c)
                for (std::int64_t i = 0; i < buffer->frameCount; ++i)
                    peak = std::max(peak, std::fabs(buffer->floatChannel(c)[i]));
        return peak;
    };
    EXPECT_EQ(peakOf(0), 0.0f);
    // The tone was written with amplitude 0.3; the lower bound leaves room for lossy coding.
    EXPECT_GT(peakOf(1), 0.2f);
}

TEST_F(EngineWriterTest, SilenceIsNotMuxedWhileTheSystemSourceDelivers) {
    make(options(true, selection()));
    start();
    auto& core = Access::coreState(*recorder);
    const MediaTime sessionStart = *Access::sessionStartPTS(*recorder);
    // The same microphone evidence as in the recording above, where silence was muxed; what
    // differs is the system evidence added next, 4800 frames or 100 ms at 48 kHz.
    auto micEvidence = core.microphoneEvidence();
    micEvidence.record(static_cast<double>(driver.wallNowMs()) / 1000.0, 1600, 100.0);
    core.replaceMicrophoneEvidence(micEvidence);
    auto systemEvidence = core.systemEvidence();
    systemEvidence.record(static_cast<double>(driver.wallNowMs()) / 1000.0, 4800, 100.0);
    core.replaceSystemEvidence(systemEvidence);
    // The target lies 2 s past the session start, so there is a span that silence could fill.
    Access::advanceSystemMux(*recorder, sessionStart + MediaTime::make(2, 1), "mic-progress");
    EXPECT_EQ(Access::synthetic(*recorder).seconds, 0.0);
    // The shorter prefix catches a progress line with any reason.
    EXPECT_TRUE(lines.starting("system_mux_progress").empty());
}

}  // namespace
}  // namespace zelvar::audio
