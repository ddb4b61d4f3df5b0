// The status file: its exact keys per recording state, the values the host reads, its atomic
// replacement and a write that fails. A reader racing the replacements is in
// EngineStatusFileRealThreadTests.cpp.
#include <gmock/gmock.h>

#include "EngineFixture.h"

namespace zelvar::audio {
namespace {

using ::testing::Contains;
using testing::EngineTest;
using testing::keysOf;
using ::testing::StartsWith;
using Keys = std::set<std::string>;

// Keys that stand in the file whatever state the recording is in. The key test compares whole
// sets, so a key added to or dropped from every status must be changed here, while one that
// depends on the state belongs in the cases' additions.
const Keys kAlways = {"ts",
                      "bytesWritten",
                      "state",
                      "writerCompleted",
                      "mixdownRecoveryEligible",
                      "echoCancellationEvidenceReliable",
                      "echoCancellationEpochs",
                      "systemSyntheticMuxDurationMs",
                      "preservedSparseTimelineMs",
                      "excludedTimelineDurationMs",
                      "micCallbackQueue",
                      "sourceSync",
                      "wakeSequence",
                      "fullWakeSequence",
                      "audioTracks"};

// Takes the set by value, so kAlways itself stays as it is for the next case. A key named twice is
// merged by the set and does no harm.
Keys with(Keys keys, std::initializer_list<const char*> more) {
    for (auto k : more) keys.insert(k);
    return keys;
}

class EngineStatusFileTest : public EngineTest {};

// Each case drives an engine of its own into one state and compares the complete key set, so an
// unexpected key fails the test just as a missing one does.
TEST_F(EngineStatusFileTest, KeysPerRecordingState) {
    struct Case {
        const char* name;
        // Only stored while the table is built and run later by the loop, so the
        // systemTapNeverStarts() call after the table is already in force for every case.
        std::function<void()> drive;
        std::string state;
        Keys keys;
    };
    const Case cases[] = {
        {"start failed before the writer existed",
         [&] {
             // The second argument stands in for the creation of the asset writer and returns an
             // error, so the set-up has no writer to go on with and has to throw.
             make(options(), [](const std::filesystem::path&) {
                 return std::expected<std::unique_ptr<platform::media::AssetWriter>,
                                      platform::PlatformError>(std::unexpected(
                     platform::PlatformError("NSOSStatusErrorDomain", -43, "cannot create")));
             });
             // The empty block waits for its turn on the state queue, so work queued there earlier
             // is done before the set-up is called directly.
             recorder->stateQueue().sync([&] {});
             try {
                 Access::setupFormatsAndWriter(*recorder);
                 // Reached only if nothing was thrown. FAIL() returns from this lambda alone, so
                 // the loop still goes on to compare the keys.
                 FAIL() << "the writer cannot be created";
             } catch (const NativeRecordingStartupError& error) {
                 // Publishing the error is what puts errorMessage and startupFailure in the file.
                 // Capture never began here, hence no captureStartedAtMs, startTiming or
                 // terminalReason among the expected keys.
                 recorder->publishStartFailure(error);
             }
         },
         "error", with(kAlways, {"errorMessage", "startupFailure"})},
        {"recording", [&] { make(options()), start(); }, "recording",
         with(kAlways, {"captureStartedAtMs", "startTiming"})},
        {"start-up budget ran out",
         [&] {
             make(options());
             start();
             // Without a microphone the start-up budget is 5000 ms from the writer's acceptance;
             // the extra 250 ms let the periodic check see that it ran out. The capture keys stay,
             // since capture had begun before the failure.
             advanceMs(5250);
         },
         "error",
         with(kAlways, {"captureStartedAtMs", "startTiming", "errorMessage", "terminalReason"})},
        {"stop instant taken",
         [&] {
             make(options());
             start();
             advanceMs(1000);
             // Sets the stop instant on both clocks without going through a stop. That is why the
             // expected state is still "recording" although the three captureStopped and duration
             // keys are present.
             Access::setCaptureStopped(*recorder, driver.wallNowMs(), driver.monotonicNowMs());
             Access::writeStatus(*recorder);
         },
         "recording",
         with(kAlways, {"captureStartedAtMs", "startTiming", "captureStoppedAtMs",
                        "captureStoppedMonotonicMs", "captureDurationMs"})},
    };
    // System audio never arrives: the keys of a recording without accepted frames.
    systemTapNeverStarts();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.drive();
        auto s = status();
        ASSERT_TRUE(s.is_object());
        // Set equality, not inclusion: order is irrelevant, but both sides must hold exactly the
        // same names.
        EXPECT_EQ(keysOf(s), c.keys);
        EXPECT_EQ(s["state"], c.state);
        // Release the engine and drain its queued work before the file is removed, so that no late
        // write brings it back and the next case cannot pass on this one's document.
        recorder.reset();
        dispatcher.runUntilIdle();
        std::filesystem::remove(dir / "rec.status.json");
    }
}

TEST_F(EngineStatusFileTest, ValuesWhileRecordingWithoutMicrophone) {
    make(options());
    start();
    const std::int64_t marker = driver.monotonicNowMs();  // read before time moves
    auto s = status();
    // Whole seconds: the integer division drops the milliseconds, so a wall clock of 12999 ms is
    // expected as 12.
    EXPECT_EQ(s["ts"], driver.wallNowMs() / 1000);
    EXPECT_EQ(s["bytesWritten"], std::filesystem::file_size(dir / "rec.m4a"));
    EXPECT_EQ(s["writerCompleted"], false);
    EXPECT_EQ(s["echoCancellationEvidenceReliable"], true);
    EXPECT_EQ(s["echoCancellationEpochs"], platform::json::Value::array());
    EXPECT_EQ(s["captureStartedAtMs"], *Access::captureStartedAtMs(*recorder));
    EXPECT_EQ(s["micCallbackQueue"], (platform::json::Value{{"capacity", 8},
                                                            {"pending", 0},
                                                            {"maximumObservedPending", 0},
                                                            {"dropped", 0},
                                                            {"accepted", 0},
                                                            {"staleGeneration", 0},
                                                            {"backpressured", 0},
                                                            {"closed", 0}}));
    const auto& timing = s["startTiming"];
    // Times here count from the start marker, so markerAt is 0 by definition. A moment that has
    // not occurred keeps its key with a null value, unlike the track fields further down, which
    // are left out.
    EXPECT_EQ(keysOf(timing), (Keys{"contractVersion", "clock", "markerKind", "phase", "markerAt",
                                    "encoderAcceptedAt", "missingMarkerDetectedAt", "sources"}));
    EXPECT_EQ(timing["contractVersion"], 1);
    EXPECT_EQ(timing["clock"], "marker-relative-monotonic-ms");
    EXPECT_EQ(timing["markerKind"], "manual");
    EXPECT_EQ(timing["phase"], "recording");
    EXPECT_EQ(timing["markerAt"], 0);
    EXPECT_EQ(timing["encoderAcceptedAt"],
              100);  // the marker was 100 ms before the writer accepted
    EXPECT_TRUE(timing["missingMarkerDetectedAt"].is_null());
    EXPECT_EQ(timing["sources"],
              (platform::json::Value{{"mic", {{"required", false}, {"firstFrameAt", nullptr}}},
                                     {"system", {{"required", true}, {"firstFrameAt", nullptr}}}}));
    EXPECT_EQ(keysOf(s["sourceSync"]), (Keys{"microphone", "system", "paired"}));
    EXPECT_EQ(s["sourceSync"]["microphone"], (platform::json::Value{{"phase", "sync-probe"},
                                                                    {"observations", 0},
                                                                    {"stableObservations", 0},
                                                                    {"transitions", 0}}));
    EXPECT_EQ(keysOf(s["sourceSync"]["paired"]).size(),
              17u);  // 16 always, and the created adapter's "route-reset"
    EXPECT_EQ(s["sourceSync"]["paired"]["lastRejectionReason"], "route-reset");
    EXPECT_EQ(s["sourceSync"]["paired"]["routeGeneration"], 1);

    const auto& mic = s["audioTracks"]["mic"];
    EXPECT_EQ(mic["state"], "disabled");
    // A disabled track omits its measurements and its selection and recovery details altogether
    // instead of writing null or zero. The streamed name tells which key turned up.
    for (const char* absent :
         {"firstFrameAtMs", "lastFrameAtMs", "gapMs", "maxInterFrameGapMs", "meanRms", "maxPeak",
          "sampleCount", "audibleSampleCount", "selectionReason", "transport", "recoveryPhase",
          "routeSequence", "candidateCount"})
        EXPECT_FALSE(mic.contains(absent)) << absent;
    // The level is the exception: it is written even for a track that measured nothing, as -120.
    EXPECT_EQ(mic["rmsDb"], -120);
    const auto& system = s["audioTracks"]["system"];
    EXPECT_EQ(system["state"], "starting");
    EXPECT_EQ(system["recoveryPhase"], "idle");
    EXPECT_EQ(system["recoveryGeneration"], 1);
    // An enabled track reports a count of zero, whereas the disabled microphone above has no
    // candidateCount at all.
    EXPECT_EQ(system["candidateCount"], 0);
    EXPECT_FALSE(system.contains("selectionReason"));
    (void)marker;
}

// A status can be asked for before the output file exists. The missing file has to count as 0
// bytes, since a plain std::filesystem::file_size on such a path throws.
TEST_F(EngineStatusFileTest, NothingIsWrittenBeforeTheWriterExists) {
    make(options());
    Access::writeStatus(*recorder);
    EXPECT_FALSE(std::filesystem::exists(dir / "rec.m4a"));
    EXPECT_EQ(status()["bytesWritten"], 0);
}

// The microphone's callback queue and pipeline counters come from its ingress: a dropped
// callback is one refused for want of a slot, and every admission attempt is a callback seen.
TEST_F(EngineStatusFileTest, MicrophoneCallbackCountersComeFromItsIngress) {
    make(options());
    start();
    auto& ingress = Access::micIngress(*recorder);
    const AudioIngressGeneration active{AudioIngressDomain::sourceTransaction, 7, 1};
    // Generation 7 becomes the accepted one. The later attempt carrying 6 is therefore stale and
    // is counted apart from those refused for lack of a slot.
    ASSERT_TRUE(ingress.activate(active));
    // Nothing takes the admitted callbacks out again, so the slots stay occupied: attempts 1 to 8
    // fill them and 9 and 10 are refused.
    for (int i = 0; i < 10; ++i) (void)ingress.admit(active);  // 8 slots, then 2 refused
    (void)ingress.admit({AudioIngressDomain::sourceTransaction, 6, 1});
    Access::writeStatus(*recorder);
    auto s = status();
    // The two refusals show up under both dropped and backpressured. The stale attempt raises only
    // staleGeneration and takes no slot.
    EXPECT_EQ(s["micCallbackQueue"], (platform::json::Value{{"capacity", 8},
                                                            {"pending", 8},
                                                            {"maximumObservedPending", 8},
                                                            {"dropped", 2},
                                                            {"accepted", 8},
                                                            {"staleGeneration", 1},
                                                            {"backpressured", 2},
                                                            {"closed", 0}}));
    // Sum of all outcomes: 8 accepted, 2 refused and 1 stale make 11.
    EXPECT_EQ(s["audioTracks"]["mic"]["pipeline"]["callbacksSeen"], 11);
}

// The microphone's retry count is the larger of its recovery episode's attempts and the source
// transaction's.
TEST_F(EngineStatusFileTest, MicrophoneRetryCountIsTheLargerOfItsTwoCounts) {
    struct Case {
        int episodeAttempts;
        std::int64_t transactionAttempt;
        std::int64_t retryCount;
    };
    // The larger count is on a different side in each case. Reporting one fixed side would fail
    // one of them, and adding the two would give 4 and 3 instead of 3 and 2.
    for (const Case c : {Case{1, 3, 3}, Case{2, 1, 2}}) {
        SCOPED_TRACE(c.retryCount);
        make(options(true, selection()));
        start();
        recorder->stateQueue().sync([&] {
            auto& core = Access::coreState(*recorder);
            // A copy, because auto drops any reference: the attempts made on it reach the engine
            // only through replaceMicrophoneRecovery below.
            auto episode = core.microphoneRecovery();
            ASSERT_TRUE(episode.beginIfIdle(std::nullopt, 0.5, driver.monotonicNowMs(), 0, false));
            for (int i = 0; i < c.episodeAttempts; ++i) {
                ASSERT_TRUE(episode.beginAttempt().has_value());
                // Closes the attempt before the next one is begun, so that a case with two
                // attempts counts both.
                episode.noteAttemptFailed();
            }
            core.replaceMicrophoneRecovery(std::move(episode));
            core.recordMicrophoneTransactionAttempt(c.transactionAttempt);
        });
        Access::writeStatus(*recorder);
        EXPECT_EQ(status()["audioTracks"]["mic"]["retryCount"], c.retryCount);
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

// The recorder state is put in place directly, without the transitions that lead to it. Six states
// map to four phases: mixing and finalized share "finalizing", while the state key keeps the exact
// name.
TEST_F(EngineStatusFileTest, StartTimingPhaseFollowsTheRecorderState) {
    const std::pair<AudioRecorderState, const char*> cases[] = {
        {AudioRecorderState::starting, "preparing"}, {AudioRecorderState::recording, "recording"},
        {AudioRecorderState::error, "failed"},       {AudioRecorderState::finalizing, "finalizing"},
        {AudioRecorderState::mixing, "finalizing"},  {AudioRecorderState::finalized, "finalizing"},
    };
    make(options(true, selection()));
    start();
    for (auto [state, phase] : cases) {
        auto continuity = Access::coreState(*recorder).continuity();
        continuity.recorder = state;
        Access::coreState(*recorder).replaceContinuity(continuity);
        Access::writeStatus(*recorder);
        auto s = status();
        EXPECT_EQ(s["state"], std::string(rawValue(state)));
        EXPECT_EQ(s["startTiming"]["phase"], phase) << rawValue(state);
    }
}

TEST_F(EngineStatusFileTest, MicrophoneSourceTimingAndSelection) {
    // A silent USB microphone: the set-up pins it as it is, and it delivers nothing of its own.
    ASSERT_TRUE(world
                    ->addDevice(platform::json::Value::parse(
                        R"({"uid": "usb-mic", "transport": "usb", "inputStreams": [1],
                            "sampleRate": 48000})"))
                    .has_value());
    // With the device silent, the first frame and signal values checked below can come only from
    // what the test sets itself.
    ASSERT_TRUE(world->setCallbacksStopped("usb-mic", true));
    auto usb = selection(AudioInputTransport::usb);
    usb.deviceUID = "usb-mic";
    make(options(true, usb));
    start();
    // The marker lies 100 ms before the writer's acceptance, and no virtual time has passed since.
    // With the clock at 10000 the marker is 9900 and the first frame 10320, which the file must
    // give as 420.
    const std::int64_t marker = driver.monotonicNowMs() - 100;
    Access::setMicFirstFrame(*recorder, marker + 420);
    AudioSignalEvidenceAccumulator signal;
    // A single record, so its values are also the mean and the maximum. 0.25 and 0.5 are exact in
    // binary, which lets the float values be compared for equality after conversion.
    signal.record(0.25f, 0.5f, 4, 4);
    Access::setMicSignal(*recorder, -12.0f, -6.0f, signal);
    Access::writeStatus(*recorder);
    auto s = status();
    EXPECT_EQ(s["startTiming"]["sources"]["mic"],
              (platform::json::Value{{"required", true}, {"firstFrameAt", 420}}));
    const auto& mic = s["audioTracks"]["mic"];
    EXPECT_EQ(mic["selectionReason"], "system_default");
    EXPECT_EQ(mic["transport"], "usb");
    EXPECT_EQ(mic["meanRms"], 0.25);
    EXPECT_EQ(mic["maxPeak"], 0.5);
    EXPECT_EQ(mic["sampleCount"], 4);
    EXPECT_EQ(mic["audibleSampleCount"], 4);
}

TEST_F(EngineStatusFileTest, SourceRecoveryHold) {
    struct Case {
        bool lid;
        bool suspend;
        const char* hold;
    };
    // All four combinations of the two holds. With both set the closed lid is the one reported,
    // and a null expectation means that the key must be absent.
    for (const Case& c : {Case{false, false, nullptr}, Case{false, true, "suspend"},
                          Case{true, false, "lid-closed"}, Case{true, true, "lid-closed"}}) {
        make(options());
        start();
        Access::setHolds(*recorder, c.lid, c.suspend);
        Access::writeStatus(*recorder);
        auto s = status();
        if (c.hold) {
            EXPECT_EQ(s["sourceRecoveryHold"], c.hold);
        } else {
            EXPECT_FALSE(s.contains("sourceRecoveryHold"));
        }
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

TEST_F(EngineStatusFileTest, AStatusPathInAMissingDirectoryIsLoggedAndTheRecordingGoesOn) {
    auto o = options();
    // Only the status path points into a directory that is never created. The recording's own
    // output keeps its usual place, so just the status writes fail.
    o.statusPath = dir / "missing" / "rec.status.json";
    make(o);
    start();
    // Long enough for the first periodic write, yet well inside the 5000 ms start-up budget, so a
    // lack of audio cannot be what ends the recording here.
    advanceMs(2250);
    auto failed = lines.starting("status write failed: ");
    EXPECT_GE(failed.size(), 3u);  // the two start writes and the first tick
    EXPECT_FALSE(Access::failure(*recorder).has_value());
    EXPECT_EQ(Access::coreState(*recorder).continuity().recorder, AudioRecorderState::recording);
}

}  // namespace
}  // namespace zelvar::audio
