// Microphone source candidates on the simulated world and virtual time: the default input moving
// from the built-in microphone to a headset mid-recording, candidates that never deliver, that
// deliver another device, and whose configuration changes while they prove themselves; the
// coalescing of authority reads; and the candidate's configuration window.
#include <algorithm>
#include <cmath>

#include "MicEngineFixture.h"

namespace zelvar::audio {

class SystemAudioRecorderCandidateTestAccess {
public:
    using R = SystemAudioRecorder;
    using Trigger = MicInputAuthorityObservationTrigger;
    static std::shared_ptr<MicSourceCandidate> registered(R& r) { return r.micAuthorityCandidate; }
    static std::shared_ptr<MicSourceCandidate> promoted(R& r) {
        return r.activePromotedMicCandidate;
    }
    // Requests in one turn of the state queue, so that the first one's read is still in flight
    // when the others arrive.
    static void refresh(R& r, const std::vector<Trigger>& triggers) {
        r.stateQueue().sync([&] {
            for (Trigger t : triggers) r.requestMicInputAuthorityRefresh(t);
        });
    }
    static std::optional<Trigger> pendingTrigger(R& r) { return r.micAuthorityPendingTrigger; }
    static bool readInFlight(R& r) { return r.micAuthorityReadInFlight; }
    static void setRecoveryBaseline(R& r, std::int64_t frames) {
        r.micAuthorityRecoveryBaselineAcceptedFrames = frames;
    }
    static const std::optional<MicInputSelection>& desired(R& r) { return r.micDesiredSelection; }
    // The input route re-read as the heartbeat does it at each status write.
    static void heartbeatInputRoute(R& r) {
        r.stateQueue().sync([&] {
            (void)r.handleInputRouteChange(r.captureDriver.monotonicNowMs(), Trigger::heartbeat,
                                           false);
        });
    }
    // Promotes the registered candidate as an accepted proof frame would.
    static void promoteRegistered(R& r) {
        r.stateQueue().sync([&] { r.promoteMicSourceCandidate(r.micAuthorityCandidate); });
    }
    // Takes the registered candidate's generation out of the microphone ingress.
    static void retireRegisteredIngress(R& r) {
        r.micIngress->invalidate(r.micAuthorityCandidate->ingressGeneration);
    }
    // Whether the stop boundary is frozen (the stop's capture times are taken).
    static bool stopBoundaryFrozen(R& r) { return r.captureStoppedMonotonicAtMs.has_value(); }
    // The device's configuration-change notification of the registered candidate.
    static void candidateConfigurationChanged(R& r) {
        r.micAuthorityCandidate->callbackBridge->configurationChanged();
    }
};

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MicEngineTest;
using ::testing::Not;
using Trigger = MicInputAuthorityObservationTrigger;
using Cand = SystemAudioRecorderCandidateTestAccess;

// A built-in microphone (a quiet 300 Hz tone) and a USB headset (a loud 1 kHz tone), both 48 kHz
// mono; the built-in microphone is the default input.
constexpr const char* kCandidateScenario = R"({
  "audio": {
    "devices": [
      {"uid": "speakers", "transport": "built-in", "outputStreams": [2], "sampleRate": 48000},
      {"uid": "builtin-mic", "transport": "built-in", "inputStreams": [1], "sampleRate": 48000,
       "sound": {"tone": {"hz": 300, "amplitude": 0.05}}},
      {"uid": "headset", "transport": "usb", "inputStreams": [1], "sampleRate": 48000,
       "sound": {"tone": {"hz": 1000, "amplitude": 0.5}}}
    ],
    "defaultInput": "builtin-mic", "defaultOutput": "speakers",
    "thisProcess": {"pid": 100, "bundleId": "zelvarapp.audio-mac"},
    "processes": [
      {"pid": 4242, "bundleId": "com.example.call", "runningInput": true,
       "inputDevices": ["builtin-mic"]}
    ]
  }
})";

float peakOf(const platform::media::SampleBuffer& buffer) {
    float peak = 0;
    const float* samples = buffer.floatChannel(0);
    for (std::int64_t i = 0; i < buffer.frameCount; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

class EngineMicCandidateTest : public MicEngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        makeWorld(kCandidateScenario);
        driver = CaptureDriver::live(*world, dispatcher, lines.writer());
    }

    // A recording of the built-in microphone, two seconds in.
    void startRecording() {
        makeRecording("builtin-mic");
        start();
        advanceMs(2000);
        ASSERT_GT(micFramesWritten(), 0);
    }
    void switchToHeadset() { ASSERT_TRUE(world->setDefaultInput("headset")); }

    // Consecutive microphone buffers neither overlap nor leave a hole: the track is continuous.
    void expectContinuousMicTrack() {
        const auto& appends = micAppends();
        for (std::size_t i = 1; i < appends.size(); ++i) {
            const double end = appends[i - 1].presentationTime.seconds() +
                               static_cast<double>(appends[i - 1].frameCount) / 16000.0;
            const double next = appends[i].presentationTime.seconds();
            EXPECT_NEAR(next, end, 1.0 / 16000.0) << "buffer " << i;
        }
    }
    // Lines beginning with `prefix` written after the first `mark` lines.
    std::vector<std::string> startingSince(std::size_t mark, std::string_view prefix) const {
        std::vector<std::string> out;
        const auto all = lines.all();
        for (std::size_t i = mark; i < all.size(); ++i)
            if (all[i].starts_with(prefix)) out.push_back(all[i]);
        return out;
    }
    std::string uidOfMicSource() {
        return Mic::selection(*recorder) ? Mic::selection(*recorder)->deviceUID : "";
    }
};

// With the HAL back end the built-in microphone keeps writing until the headset takes over; the
// audio engine stops with the default input's change, and the gap until the headset's proof is
// filled with silence.
TEST_F(EngineMicCandidateTest, SwitchingTheDefaultInputPromotesTheHeadset) {
    struct Case {
        const char* backend;
        std::int64_t configurationGeneration;
        bool silenceBeforeProof;
    };
    const Case cases[] = {{"hal", 1, false}, {"engine", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        testing::ScopedEnvironment backend("ZELVAR_MIC_CAPTURE_BACKEND", c.backend);
        const std::size_t mark = lines.all().size();
        startRecording();
        const auto before = world->counts();
        const std::size_t appendsBeforeSwitch = micAppends().size();
        switchToHeadset();
        advanceMs(3000);

        // The listener marked the target unstable for 750 ms; the read chose the headset, whose
        // candidate was started after the settle, proved by one accepted frame and promoted.
        EXPECT_THAT(startingSince(mark, "audio_input_authority_changed"),
                    Contains("audio_input_authority_changed generation=1 "
                             "provenance=system-default fallback=no-call-context "
                             "transport=usb trigger=default-input-changed "
                             "transaction=prepare-candidate"));
        ASSERT_EQ(startingSince(mark, "audio_input_candidate_prepared").size(), 1u);
        EXPECT_THAT(startingSince(mark, "audio_input_candidate_started").front(),
                    HasSubstr("inputSr=48000 channels=1 transport=usb "
                              "incumbent=writer-advancing proof=identity"));
        EXPECT_EQ(
            startingSince(mark, "audio_input_candidate_promoted"),
            std::vector<std::string>{
                "audio_input_candidate_promoted authorityGeneration=1 sourceGeneration=2 "
                "configurationGeneration=" +
                std::to_string(c.configurationGeneration) + " proof=writer-accepted-real-frame"});
        EXPECT_THAT(startingSince(mark, "audio_input_candidate_failed"), IsEmpty());
        EXPECT_EQ(uidOfMicSource(), "headset");
        EXPECT_EQ(Cand::promoted(*recorder)->resource->selection().deviceUID, "headset");
        EXPECT_EQ(Cand::registered(*recorder), nullptr);
        auto& core = Access::coreState(*recorder);
        EXPECT_EQ(core.microphoneAuthority().activeDeviceUID(), "headset");
        ASSERT_TRUE(core.microphoneTransaction().active().has_value());
        EXPECT_EQ(core.microphoneTransaction().active()->endpointIdentity, "headset");
        EXPECT_FALSE(core.microphoneTransaction().candidate().has_value());
        EXPECT_EQ(core.continuity().mic, AudioTrackState::healthy);
        EXPECT_EQ(Access::pairedRouteGeneration(*recorder), 2);

        // One track, no hole and no overlap across the switch: the quiet built-in tone before
        // it, the loud headset tone from the proof on.
        expectContinuousMicTrack();
        EXPECT_EQ(!startingSince(mark, "mic gap: inserted").empty(), c.silenceBeforeProof);
        const auto& appends = micAppends();
        ASSERT_GT(appends.size(), appendsBeforeSwitch + 10);
        EXPECT_LT(peakOf(appends[appendsBeforeSwitch - 1]), 0.1f);
        const auto firstLoud = std::find_if(appends.begin(), appends.end(),
                                            [](const auto& b) { return peakOf(b) > 0.3f; });
        ASSERT_NE(firstLoud, appends.end());
        EXPECT_TRUE(
            std::all_of(firstLoud, appends.end(), [](const auto& b) { return peakOf(b) > 0.3f; }));
        EXPECT_TRUE(std::none_of(appends.begin() + static_cast<std::ptrdiff_t>(appendsBeforeSwitch),
                                 firstLoud, [](const auto& b) { return peakOf(b) > 0.3f; }));

        // The built-in microphone was stopped: the same devices as before the switch.
        EXPECT_EQ(world->counts(), before);
        EXPECT_EQ(status()["audioTracks"]["mic"]["state"], "healthy");

        (void)await(recorder->stop());
        recorder.reset();
        dispatcher.runUntilIdle();
        ASSERT_TRUE(world->setDefaultInput("builtin-mic"));
        advanceMs(100);
    }
}

// A headset that never delivers: two attempts, each ended by its time limit. A built-in
// microphone that kept writing (HAL back end) stays the source; one that stopped with the
// switch (audio engine) is released as stale before the retry, and with the retry failing too
// the microphone is given up, its writer input kept for a rearm, whose authority read tries the
// headset again 2 s later.
TEST_F(EngineMicCandidateTest, ACandidateThatNeverDeliversIsGivenUp) {
    struct Case {
        const char* backend;
        bool incumbentWrites;
    };
    const Case cases[] = {{"hal", true}, {"engine", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        testing::ScopedEnvironment backend("ZELVAR_MIC_CAPTURE_BACKEND", c.backend);
        const std::size_t mark = lines.all().size();
        startRecording();
        const auto before = world->counts();
        ASSERT_TRUE(world->setCallbacksStopped("headset", true));
        switchToHeadset();
        // Seven seconds, or until the microphone is given up.
        for (int t = 0; t < 7000; t += 250) {
            advanceMs(250);
            if (!startingSince(mark, "audio_input_failed_continue_system").empty()) break;
        }

        const auto failed = startingSince(mark, "audio_input_candidate_failed");
        ASSERT_EQ(failed.size(), 2u);
        EXPECT_THAT(failed[0], HasSubstr("sourceGeneration=2 reason=writer-proof-timeout "
                                         "activeRetained=true"));
        EXPECT_THAT(failed[1], HasSubstr("sourceGeneration=2 reason=episode-deadline"));
        EXPECT_EQ(startingSince(mark, "audio_input_candidate_started").size(), 2u);
        EXPECT_THAT(startingSince(mark, "audio_input_candidate_promoted"), IsEmpty());
        EXPECT_FALSE(Access::coreState(*recorder).microphoneTransaction().candidate().has_value());
        EXPECT_EQ(Cand::registered(*recorder), nullptr);
        const auto after = world->counts();
        if (c.incumbentWrites) {
            EXPECT_THAT(startingSince(mark, "audio_input_candidate_active_retained"),
                        Contains("audio_input_candidate_active_retained sourceGeneration=2 "
                                 "proof=writer-accepted-real-frame"));
            EXPECT_EQ(uidOfMicSource(), "builtin-mic");
            EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
            expectContinuousMicTrack();
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(startingSince(mark, "audio_input_candidate_incumbent_released").size(), 1u);
            EXPECT_THAT(startingSince(mark, "audio_input_failed_continue_system"),
                        Contains(HasSubstr("reason=candidate-recovery-exhausted")));
            EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::unavailable);
            EXPECT_FALSE(fake->inputs().at(1)->finished);
            // Neither the candidate's nor the released incumbent's unit is left.
            EXPECT_EQ(after.audioUnits, 0);
            EXPECT_EQ(after.runningAudioUnits, 0);
            EXPECT_EQ(after.processTaps, before.processTaps);
            // The first rearm asks for the microphone again: the authority still wants the
            // headset, whose new candidate starts.
            advanceMs(2000);
            EXPECT_THAT(startingSince(mark, "audio_input_recovery_rearm rearm="),
                        Contains("audio_input_recovery_rearm rearm=1"));
            EXPECT_THAT(startingSince(mark, "audio_input_authority_changed").back(),
                        HasSubstr("transport=usb trigger=recovery-rearm "
                                  "transaction=prepare-candidate"));
            EXPECT_EQ(startingSince(mark, "audio_input_candidate_prepared").size(), 3u);
        }
        (void)await(recorder->stop());
        recorder.reset();
        dispatcher.runUntilIdle();
        ASSERT_TRUE(world->setCallbacksStopped("headset", false));
        ASSERT_TRUE(world->setDefaultInput("builtin-mic"));
        advanceMs(100);
    }
}

// The default input goes back while a failed attempt waits for its retry: the read that wants
// the built-in microphone again discards the transaction, and the armed retry never runs.
TEST_F(EngineMicCandidateTest, MovingBackDiscardsAWaitingRetry) {
    testing::ScopedEnvironment backend("ZELVAR_MIC_CAPTURE_BACKEND", "hal");
    startRecording();
    const auto before = world->counts();
    ASSERT_TRUE(world->setCallbacksStopped("headset", true));
    switchToHeadset();
    advanceMs(3000);
    ASSERT_EQ(lines.starting("audio_input_candidate_failed").size(), 1u);
    ASSERT_TRUE(world->setDefaultInput("builtin-mic"));
    advanceMs(100);
    EXPECT_THAT(lines.starting("audio_input_authority_changed").back(),
                HasSubstr("transport=built_in trigger=default-input-changed "
                          "transaction=retain-active"));
    EXPECT_FALSE(Access::coreState(*recorder).microphoneTransaction().candidate().has_value());
    advanceMs(5000);
    EXPECT_EQ(lines.starting("audio_input_candidate_started").size(), 1u);
    EXPECT_EQ(lines.starting("audio_input_candidate_failed").size(), 1u);
    EXPECT_THAT(lines.starting("audio_input_failed_continue_system"), IsEmpty());
    EXPECT_EQ(uidOfMicSource(), "builtin-mic");
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
    expectContinuousMicTrack();
    EXPECT_EQ(world->counts(), before);
}

// The headset's first start outlives its 2 s proof window: that attempt is failed and retried
// once. What the first start reports when it finally comes back, a device or an error, belongs to
// the retired attempt: it is discarded without spending the retry, and the retry records the
// headset.
TEST_F(EngineMicCandidateTest, ALateReturnOfARetiredStartDoesNotSpendTheRetry) {
    struct Case {
        const char* outcome;
        bool throws;
    };
    const Case cases[] = {{"returned", false}, {"threw", true}};
    const auto start = driver.startPinnedMic;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        testing::ScopedEnvironment backend("ZELVAR_MIC_CAPTURE_BACKEND", "hal");
        auto headsetStarts = std::make_shared<int>(0);
        driver.startPinnedMic = [this, start, headsetStarts, c](
                                    const std::string& uid,
                                    const std::function<std::string()>& body) {
            if (uid == "headset" && (*headsetStarts)++ == 0) {
                hangFor(3500);
                if (c.throws) throw CoreAudioError("device start failed");
            }
            return start(uid, body);
        };
        const std::size_t mark = lines.all().size();
        startRecording();
        switchToHeadset();
        advanceMs(8000);

        const auto failed = startingSince(mark, "audio_input_candidate_failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_THAT(failed[0], HasSubstr("sourceGeneration=2 reason=writer-proof-timeout "));
        EXPECT_THAT(startingSince(mark, "audio_input_candidate_late_return_discarded"),
                    Contains(HasSubstr("sourceGeneration=2 outcome=" + std::string(c.outcome))));
        EXPECT_EQ(*headsetStarts, 2);
        EXPECT_EQ(startingSince(mark, "audio_input_candidate_promoted").size(), 1u);
        EXPECT_THAT(startingSince(mark, "audio_input_failed_continue_system"), IsEmpty());
        EXPECT_EQ(uidOfMicSource(), "headset");
        EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
        recorder.reset();
        dispatcher.runUntilIdle();
    }
    driver.startPinnedMic = start;
}

TEST_F(EngineMicCandidateTest, ACandidateBoundToAnotherDeviceIsRejected) {
    // The headset's start binds the built-in microphone instead.
    auto start = driver.startPinnedMic;
    driver.startPinnedMic = [start](const std::string& uid,
                                    const std::function<std::string()>& body) {
        const std::string bound = start(uid, body);
        return uid == "headset" ? std::string("builtin-mic") : bound;
    };
    testing::ScopedEnvironment backend("ZELVAR_MIC_CAPTURE_BACKEND", "hal");
    startRecording();
    const auto before = world->counts();
    switchToHeadset();
    advanceMs(7000);

    const auto failed = lines.starting("audio_input_candidate_failed");
    ASSERT_EQ(failed.size(), 2u);
    for (const auto& line : failed) EXPECT_THAT(line, HasSubstr("reason=identity-rejected "));
    EXPECT_EQ(Mic::counters(*recorder).differentIdentity, 2);
    EXPECT_THAT(lines.starting("audio_input_candidate_started"), IsEmpty());
    EXPECT_THAT(lines.starting("audio_input_candidate_promoted"), IsEmpty());
    EXPECT_THAT(lines.all(), Contains("audio_input_candidate_active_retained sourceGeneration=2 "
                                      "proof=writer-accepted-real-frame"));
    EXPECT_EQ(uidOfMicSource(), "builtin-mic");
    EXPECT_EQ(world->counts(), before);
}

// A configuration change of the candidate's device while it proves itself: its buffers are held
// back until one restart has proved the identity again, then it is promoted. A second change
// while that restart runs voids it, and the next wake finds the one restart used: the attempt
// ends, and the retry with a fresh candidate promotes it.
TEST_F(EngineMicCandidateTest, AConfigurationChangeDuringProofRestartsTheCandidateOnce) {
    struct Case {
        int changes;
        const char* outcome;
    };
    const Case cases[] = {{1, "configuration-restart-admitted"},
                          {2, "configuration-restart-exhausted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changes);
        const std::size_t mark = lines.all().size();
        // The headset's start reports its identity, but the device changes its configuration
        // before the first buffer could prove it (and, in the second case, again right after
        // the restart).
        auto start = driver.startPinnedMic;
        int changes = 0;
        std::weak_ptr<SystemAudioRecorder> weak;
        driver.startPinnedMic = [&, start](const std::string& uid,
                                           const std::function<std::string()>& body) {
            const std::string bound = start(uid, body);
            if (uid == "headset" && changes < c.changes) {
                ++changes;
                if (auto r = weak.lock()) Cand::candidateConfigurationChanged(*r);
            }
            return bound;
        };
        startRecording();
        weak = recorder;
        const auto before = world->counts();
        switchToHeadset();
        advanceMs(6000);

        EXPECT_THAT(startingSince(mark, "audio_input_candidate_callback_deferred").front(),
                    HasSubstr("reason=resource-configuration-not-stable"));
        EXPECT_THAT(startingSince(mark, "audio_input_candidate_stability_summary"),
                    Contains(HasSubstr(std::string("outcome=") + c.outcome)));
        // A change during the restart leaves the restart without effect.
        EXPECT_EQ(startingSince(mark, "audio_input_candidate_configuration_restarted").size(),
                  c.changes == 1 ? 1u : 0u);
        if (c.changes == 2) {
            EXPECT_THAT(startingSince(mark, "audio_input_candidate_failed").front(),
                        HasSubstr("reason=configuration-restart-exhausted"));
        }
        EXPECT_EQ(startingSince(mark, "audio_input_candidate_promoted").size(), 1u);
        EXPECT_EQ(uidOfMicSource(), "headset");
        expectContinuousMicTrack();
        EXPECT_EQ(world->counts(), before);

        driver.startPinnedMic = start;
        (void)await(recorder->stop());
        recorder.reset();
        dispatcher.runUntilIdle();
        ASSERT_TRUE(world->setDefaultInput("builtin-mic"));
    }
}

// The candidate is taken out at the teardown but released only after the stop boundary and the
// wait for the microphone work, as the detached engine is.
TEST_F(EngineMicCandidateTest, AStopDuringACandidateReleasesItsDevice) {
    bool stopping = false;
    std::vector<bool> releasedAfterTheBoundary;
    driver.stopPinnedMic = [&, inner = driver.stopPinnedMic](const std::function<void()>& body) {
        if (stopping) releasedAfterTheBoundary.push_back(Cand::stopBoundaryFrozen(*recorder));
        inner(body);
    };
    startRecording();
    ASSERT_TRUE(world->setCallbacksStopped("headset", true));
    switchToHeadset();
    advanceMs(1000);
    ASSERT_NE(Cand::registered(*recorder), nullptr);
    stopping = true;
    (void)recorder->stop();
    dispatcher.runUntilIdle();
    // The engine and the candidate.
    EXPECT_EQ(releasedAfterTheBoundary, (std::vector<bool>{true, true}));
    EXPECT_EQ(Cand::registered(*recorder), nullptr);
    EXPECT_THAT(lines.starting("audio_input_candidate_promoted"), IsEmpty());
    EXPECT_EQ(world->counts().runningAudioUnits, 0);
    EXPECT_EQ(world->counts().audioUnits, 0);
}

// A call application that moves its capture to the headset: the next authority read trusts the
// call's input over the default one and opens a candidate for it at once (no route settle).
TEST_F(EngineMicCandidateTest, ACallApplicationOnAnotherInputIsFollowed) {
    testing::ScopedEnvironment backend("ZELVAR_MIC_CAPTURE_BACKEND", "hal");
    auto o = options(true, pinned("builtin-mic"));
    o.callBundleID = "com.example.call";
    make(std::move(o), [this](const std::filesystem::path&) {
        auto w = std::make_unique<platform::media::FakeAssetWriter>();
        fake = w.get();
        return std::expected<std::unique_ptr<platform::media::AssetWriter>,
                             platform::PlatformError>(std::move(w));
    });
    start();
    advanceMs(2000);
    Cand::heartbeatInputRoute(*recorder);
    advanceMs(500);
    EXPECT_THAT(lines.starting("audio_input_candidate_prepared"), IsEmpty());

    ASSERT_TRUE(world->setProcessRunningInput(4242, true, std::vector<std::string>{"headset"}));
    Cand::heartbeatInputRoute(*recorder);
    advanceMs(1000);
    EXPECT_THAT(lines.starting("audio_input_authority_changed"),
                Contains("audio_input_authority_changed generation=1 provenance=trusted-call "
                         "fallback=none transport=usb trigger=heartbeat "
                         "transaction=prepare-candidate"));
    EXPECT_EQ(Cand::desired(*recorder)->reason, MicSelectionReason::callEndpoint);
    EXPECT_EQ(lines.starting("audio_input_candidate_prepared").size(), 1u);
    EXPECT_EQ(lines.starting("audio_input_candidate_promoted").size(), 1u);
    EXPECT_EQ(uidOfMicSource(), "headset");
    expectContinuousMicTrack();
}

// A promotion whose candidate the ingress no longer admits changes nothing: the authority keeps
// the device that is really being captured as its active one, and the transaction stays pending.
TEST_F(EngineMicCandidateTest, APromotionTheIngressRefusesLeavesTheAuthorityAlone) {
    testing::ScopedEnvironment backend("ZELVAR_MIC_CAPTURE_BACKEND", "hal");
    startRecording();
    ASSERT_TRUE(world->setCallbacksStopped("headset", true));
    switchToHeadset();
    advanceMs(1000);
    ASSERT_NE(Cand::registered(*recorder), nullptr);
    ASSERT_TRUE(Cand::registered(*recorder)->identityVerified);

    Cand::retireRegisteredIngress(*recorder);
    Cand::promoteRegistered(*recorder);
    const auto& core = Access::coreState(*recorder);
    EXPECT_EQ(core.microphoneAuthority().activeDeviceUID(), "builtin-mic");
    EXPECT_EQ(core.microphoneTransaction().active()->endpointIdentity, "builtin-mic");
    EXPECT_TRUE(core.microphoneTransaction().candidate().has_value());
    EXPECT_EQ(uidOfMicSource(), "builtin-mic");
    EXPECT_THAT(lines.starting("audio_input_candidate_promoted"), IsEmpty());
}

// --- Authority reads ---------------------------------------------------------------------------

class EngineMicAuthorityReadTest : public EngineMicCandidateTest {
protected:
    // Reads answer with `answerUID` (thrown away when empty) and are counted; until a test says
    // otherwise they answer with the recorded built-in microphone, as the computer would.
    void makeRecordingWithResolver() {
        answerUID = "builtin-mic";
        auto live = driver.resolveMicInputAuthority;
        driver.resolveMicInputAuthority = [this, live](const std::optional<std::string>& bundle,
                                                       std::int64_t atMs) {
            ++reads;
            if (answerUID.empty()) throw CoreAudioError("authority unreadable");
            ResolvedMicInputAuthority answer = live(bundle, atMs);
            answer.selection.deviceUID = answerUID;
            answer.descriptor.deviceUID = answerUID;
            return answer;
        };
        makeRecording("builtin-mic");
        start();
        advanceMs(1000);
    }
    int reads = 0;
    std::string answerUID;
};

TEST_F(EngineMicAuthorityReadTest, RequestsDuringAReadCollapseIntoOneFollowUp) {
    makeRecordingWithResolver();
    answerUID.clear();
    reads = 0;
    // The first request launches a read without a trigger of its own importance; the three that
    // arrive while it runs give exactly one more read, carrying the most important of them.
    Cand::refresh(*recorder, {Trigger::heartbeat, Trigger::heartbeat, Trigger::outputChanged,
                              Trigger::defaultInputChanged});
    EXPECT_TRUE(Cand::readInFlight(*recorder));
    dispatcher.runUntilIdle();
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(lines.starting("audio_input_authority_observation available=false"),
              (std::vector<std::string>{
                  "audio_input_authority_observation available=false trigger=heartbeat",
                  "audio_input_authority_observation available=false "
                  "trigger=default-input-changed"}));
    // The failed follow-up keeps its trigger for the next request and starts nothing itself.
    EXPECT_FALSE(Cand::readInFlight(*recorder));
    EXPECT_EQ(Cand::pendingTrigger(*recorder), Trigger::defaultInputChanged);
    advanceMs(1000);
    EXPECT_EQ(reads, 2);
}

// A report of the output listener asks for a read of its own: a headset carries an input too.
TEST_F(EngineMicAuthorityReadTest, AnOutputChangeAsksForARead) {
    makeRecordingWithResolver();
    answerUID.clear();
    reads = 0;
    Mic::outputRouteChanged(*recorder);
    dispatcher.runUntilIdle();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(lines.starting("audio_input_authority_observation available=false"),
              std::vector<std::string>{
                  "audio_input_authority_observation available=false trigger=output-changed"});
}

TEST_F(EngineMicAuthorityReadTest, PendingTriggersMergeByRank) {
    makeRecordingWithResolver();
    struct Case {
        std::vector<Trigger> waiting;
        Trigger kept;
    };
    const Case cases[] = {
        {{Trigger::outputChanged, Trigger::heartbeat}, Trigger::outputChanged},
        {{Trigger::callInputChanged, Trigger::defaultInputChanged}, Trigger::callInputChanged},
        {{Trigger::recoveryRearm, Trigger::activeConfigurationChanged},
         Trigger::activeConfigurationChanged},
        {{Trigger::activeConfigurationChanged, Trigger::startup},
         Trigger::activeConfigurationChanged},
    };
    for (const auto& c : cases) {
        std::vector<Trigger> triggers{Trigger::heartbeat};
        triggers.insert(triggers.end(), c.waiting.begin(), c.waiting.end());
        Cand::refresh(*recorder, triggers);
        EXPECT_EQ(Cand::pendingTrigger(*recorder), c.kept);
        dispatcher.runUntilIdle();
    }
}

TEST_F(EngineMicAuthorityReadTest, ARecoveryReadIsDroppedWhenTheIncumbentAdvanced) {
    makeRecordingWithResolver();
    answerUID = "headset";
    // The recovery path asked with a baseline below what the incumbent has written since.
    Cand::setRecoveryBaseline(*recorder, 0);
    Cand::refresh(*recorder, {Trigger::activeConfigurationChanged});
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(), Contains("audio_input_candidate_suppressed "
                                      "reason=active-writer-advanced"));
    EXPECT_THAT(lines.starting("audio_input_authority_changed"), IsEmpty());
    EXPECT_FALSE(Access::coreState(*recorder).microphoneTransaction().candidate().has_value());

    // Without a baseline the same answer starts a candidate; a read that wants the incumbent
    // again discards it before the change line.
    Cand::refresh(*recorder, {Trigger::defaultInputChanged});
    dispatcher.runUntilIdle();
    ASSERT_TRUE(Access::coreState(*recorder).microphoneTransaction().candidate().has_value());
    answerUID = "builtin-mic";
    Cand::refresh(*recorder, {Trigger::defaultInputChanged});
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.starting("audio_input_authority_changed").back(),
                HasSubstr("transport=built_in trigger=default-input-changed "
                          "transaction=retain-active"));
    EXPECT_FALSE(Access::coreState(*recorder).microphoneTransaction().candidate().has_value());
    EXPECT_EQ(Cand::desired(*recorder)->deviceUID, "builtin-mic");
    advanceMs(3000);
    EXPECT_EQ(uidOfMicSource(), "builtin-mic");
    EXPECT_THAT(lines.starting("audio_input_candidate_promoted"), IsEmpty());
}

TEST_F(EngineMicAuthorityReadTest, NothingIsReadWithoutTheMicrophoneOrAfterTheStop) {
    make(options(false));
    start();
    Cand::refresh(*recorder, {Trigger::defaultInputChanged});
    EXPECT_FALSE(Cand::readInFlight(*recorder));
    recorder.reset();
    dispatcher.runUntilIdle();

    makeRecordingWithResolver();
    const int readsBefore = reads;
    (void)recorder->stop();
    dispatcher.runUntilIdle();
    Cand::refresh(*recorder, {Trigger::defaultInputChanged});
    dispatcher.runUntilIdle();
    EXPECT_EQ(reads, readsBefore);
}

// --- The candidate's configuration window --------------------------------------------------------

std::shared_ptr<MicSourceCandidate> detachedCandidate() {
    auto resource = std::make_shared<CaptureMicCandidateResource>(
        MicInputSelection{0, "headset", AudioInputTransport::usb,
                          MicSelectionReason::systemDefault},
        MicCandidateConverter{},
        MicEchoCancellationDecision{false, MicEchoCancellationReason::inputNotBuiltIn},
        [] { return std::string("headset"); },
        []() -> CaptureMicCandidateRestartResult { throw CoreAudioError("unused"); }, [] {});
    return std::make_shared<MicSourceCandidate>(
        1, SourceTransactionGeneration(1),
        AudioIngressGeneration(AudioIngressDomain::sourceTransaction, 1, 1), resource, nullptr, 0);
}

TEST(MicSourceCandidateWindow, ChangesCoalesceIntoOneDrainAndOneRestart) {
    auto candidate = detachedCandidate();
    using Snapshot = MicSourceCandidate::CallbackConfigurationSnapshot;
    using Kind = MicSourceCandidate::ConfigurationRestartDecision::Kind;
    EXPECT_EQ(candidate->claimConfigurationRestart().kind, Kind::notRequired);

    // Two changes 100 ms apart: one drain, stable 750 ms after the later one.
    EXPECT_TRUE(candidate->observeConfigurationChange(1000)->scheduleDrain);
    EXPECT_FALSE(candidate->observeConfigurationChange(1100)->scheduleDrain);
    EXPECT_EQ(candidate->configurationSnapshot(), (Snapshot{2, 1850}));
    // The drain that read epoch 1 goes round once more; one that read epoch 2 ends.
    EXPECT_TRUE(candidate->continueDrainAfter(1));
    EXPECT_FALSE(candidate->continueDrainAfter(2));
    EXPECT_TRUE(candidate->observeConfigurationChange(1200)->scheduleDrain);
    EXPECT_FALSE(candidate->isSettledSnapshot(candidate->configurationSnapshot()));

    // One restart; a change during it makes its completion fail; a second claim is refused.
    const auto restart = candidate->claimConfigurationRestart();
    ASSERT_EQ(restart.kind, Kind::restart);
    EXPECT_EQ(*restart.snapshot, (Snapshot{3, 1950}));
    EXPECT_TRUE(candidate->isRestartSnapshotCurrent(*restart.snapshot));
    (void)candidate->observeConfigurationChange(1300);
    EXPECT_FALSE(candidate->completeConfigurationRestart(*restart.snapshot));
    EXPECT_EQ(candidate->claimConfigurationRestart().kind, Kind::exhausted);

    // A negative time counts as 0 for the settle; a closed window ignores changes.
    auto fresh = detachedCandidate();
    (void)fresh->observeConfigurationChange(-40);
    EXPECT_EQ(fresh->configurationSnapshot(), (Snapshot{1, 750}));
    const auto granted = fresh->claimConfigurationRestart();
    EXPECT_TRUE(fresh->completeConfigurationRestart(*granted.snapshot));
    EXPECT_TRUE(fresh->isSettledSnapshot(*granted.snapshot));
    fresh->closeConfigurationWindow();
    EXPECT_FALSE(fresh->observeConfigurationChange(2000).has_value());
    EXPECT_EQ(fresh->configurationSnapshot(), (Snapshot{1, 750}));
}

}  // namespace
}  // namespace zelvar::audio
