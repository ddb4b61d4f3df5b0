// Construction, lifecycle deadlines and the start-up orchestration on virtual time.
#include <gmock/gmock.h>

#include "EngineFixture.h"

namespace zelvar::audio {
namespace {

using ::testing::Contains;
using testing::EngineTest;
using ::testing::HasSubstr;

class EngineStartupTest : public EngineTest {
protected:
    // Start-up waiting for the initial tap's start, with that start held back: the (silent)
    // microphone's start returned and its command to launch the tap is not carried out (the
    // launch finds a system without process taps), so the test plays the tap's work itself.
    void startAwaitingSystemLaunch() {
        silenceMicrophone();
        make(options(true, selection()));
        startWithoutProcessTaps();
    }
    // The microphone starts but delivers nothing: no source proves itself within the budget.
    void silenceMicrophone() { ASSERT_TRUE(world->setCallbacksStopped("mic", true)); }
    // The microphone's set-up call does not return for `ms` of virtual time; the rest of the
    // engine runs on meanwhile.
    void boundWhileTheMicrophoneSetupHangs();
    void hangMicrophoneSetup(int ms) {
        auto* queues = &dispatcher;
        driver.preparePinnedMic = [queues, ms](const std::string&,
                                               const std::function<void()>& body) {
            platform::DispatchSemaphore(*queues, 0).waitFor(std::chrono::milliseconds(ms));
            body();
        };
    }
};

TEST_F(EngineStartupTest, ConstructionStartsNothingAndSeedsTheState) {
    const std::int64_t now = driver.monotonicNowMs();
    MicInputAuthorityDescriptor descriptor{"headset", AudioInputTransport::bluetooth,
                                           MicInputAuthorityProvenance::trustedCall(), now,
                                           now + 6000};
    auto o = options(true, selection());
    o.initialMicAuthority = descriptor;
    make(o);
    dispatcher.runUntilIdle();
    auto& core = Access::coreState(*recorder);
    EXPECT_EQ(core.microphoneAuthority().observationRequestGeneration(), 1);
    ASSERT_TRUE(core.microphoneAuthority().desired().has_value());
    EXPECT_EQ(core.microphoneAuthority().desired()->deviceUID, "headset");
    EXPECT_EQ(core.microphoneTransaction().active()->endpointIdentity, "mic");
    EXPECT_EQ(core.continuity().mic, AudioTrackState::starting);
    EXPECT_EQ(Access::pairedRouteGeneration(*recorder), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "rec.status.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "rec.m4a"));
    EXPECT_EQ(world->counts(), platform::sim::AudioWorldCounts{});

    make(options(true));  // microphone requested, none selected
    EXPECT_FALSE(Access::coreState(*recorder).microphoneTransaction().active().has_value());
    EXPECT_EQ(Access::coreState(*recorder).microphoneAuthority().observationRequestGeneration(), 0);
}

TEST_F(EngineStartupTest, ADeadlineForAnArmedKeyReplacesTheOlderOne) {
    make(options());
    const std::int64_t now = driver.monotonicNowMs();
    std::vector<int> ran;
    auto key = LifecycleDeadlineKey::micRecoveryAttempt();
    Access::schedule(*recorder, key, now + 100, [&] { ran.push_back(1); });
    Access::schedule(*recorder, key, now + 300, [&] { ran.push_back(2); });
    // Same case, other payloads: separate deadlines.
    Access::schedule(*recorder,
                     LifecycleDeadlineKey::systemRecovery(SystemRecoveryDeadlineKey::settle(4)),
                     now + 50, [&] { ran.push_back(4); });
    Access::schedule(*recorder,
                     LifecycleDeadlineKey::systemRecovery(SystemRecoveryDeadlineKey::settle(5)),
                     now + 60, [&] { ran.push_back(5); });
    EXPECT_EQ(Access::deadlineCount(*recorder), 3u);
    advanceMs(200);
    EXPECT_EQ(ran, (std::vector<int>{4, 5}));
    EXPECT_TRUE(Access::hasDeadline(*recorder, key));
    advanceMs(200);
    EXPECT_EQ(ran, (std::vector<int>{4, 5, 2}));
    EXPECT_EQ(Access::deadlineCount(*recorder), 0u);

    Access::schedule(*recorder, key, now + 1000, [&] { ran.push_back(9); });
    Access::cancelAll(*recorder);
    advanceMs(1000);
    EXPECT_EQ(ran, (std::vector<int>{4, 5, 2}));
}

TEST_F(EngineStartupTest, ADriverThatFiresAtOnceLeavesNoEntryAndRunsTheActionOnce) {
    driver.scheduleOneShot = [](std::int64_t, std::shared_ptr<platform::DispatchQueue>,
                                std::function<void()> handler) {
        handler();
        struct Never : CaptureDeadlineCancellation {
            void cancel() override {}
        };
        return std::make_shared<Never>();
    };
    make(options());
    int ran = 0;
    Access::schedule(*recorder, LifecycleDeadlineKey::exhaustedSourceRetry(), 0, [&] { ran++; });
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(Access::hasDeadline(*recorder, LifecycleDeadlineKey::exhaustedSourceRetry()));
}

TEST_F(EngineStartupTest, ADeadlineOfAReleasedRecorderRunsNothing) {
    make(options());
    int ran = 0;
    Access::schedule(*recorder, LifecycleDeadlineKey::micConfigurationProbe(),
                     driver.monotonicNowMs() + 10, [&] { ran++; });
    recorder.reset();
    advanceMs(100);
    EXPECT_EQ(ran, 0);
}

// The start-up liveness budget counted from the writer's acceptance: the system start is issued
// at once (the microphone first when it is required), and when no source delivered by the end of
// the budget the unproven sources are given up.
TEST_F(EngineStartupTest, LivenessBudgetByMicrophoneRequirement) {
    struct Case {
        const char* name;
        bool includeMic;
        std::optional<MicInputSelection> selection;
        std::int64_t budgetMs;
        bool micRequired;
        // The microphone's code at the last tick inside the budget: a silent microphone's
        // recovery episode (begun 2 s in, 5 s long) ends before a 10 s budget does, with its
        // own code. Giving up the sources names the end of the start-up in every case.
        const char* micErrorCodeBefore;
    };
    const Case cases[] = {
        {"no microphone", false, std::nullopt, 5000, false, nullptr},
        {"bluetooth selected but not requested", false, selection(AudioInputTransport::bluetooth),
         5000, false, nullptr},
        {"requested, none selected", true, std::nullopt, 5000, false, nullptr},
        {"built-in microphone", true, selection(AudioInputTransport::builtIn), 5000, true, nullptr},
        {"bluetooth microphone", true, selection(AudioInputTransport::bluetooth), 10000, true,
         "recovery-liveness-deadline"},
    };
    systemTapNeverStarts();
    silenceMicrophone();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto blockedLinesBefore =
            lines.starting("recording_coreaudio_startup_blocked").size();
        const auto micReturnsBefore = lines.starting("audio_input_hal_start_return").size();
        make(options(c.includeMic, c.selection));
        start();
        const std::int64_t accepted = *Access::encoderAcceptedAtMs(*recorder);
        auto& coordinator = Access::startupCoordinator(*recorder);
        EXPECT_EQ(coordinator.resolvedLivenessDeadlineMs(), c.budgetMs);
        // A required microphone starts first; the system start is issued once it returned.
        EXPECT_TRUE(coordinator.systemStartIssued());
        EXPECT_EQ(lines.starting("audio_input_hal_start_return").size(),
                  micReturnsBefore + (c.micRequired ? 1 : 0));
        EXPECT_EQ(status()["state"], "recording");

        // The last tick inside the budget changes nothing.
        const std::int64_t elapsed = driver.monotonicNowMs() - accepted;
        advanceMs(static_cast<int>(c.budgetMs - elapsed - 1));
        EXPECT_FALSE(Access::failure(*recorder).has_value());
        if (c.micErrorCodeBefore) {
            EXPECT_EQ(Access::micErrorCode(*recorder), c.micErrorCodeBefore);
        }
        advanceMs(251);
        ASSERT_TRUE(Access::failure(*recorder).has_value());
        EXPECT_EQ(Access::failure(*recorder)->message,
                  "reason=startup-blocked-before-system-attempt");
        EXPECT_EQ(Access::failure(*recorder)->terminalReason,
                  NativeRecorderTerminalReason::startupBlockedBeforeSystemAttempt);
        EXPECT_EQ(Access::systemErrorCode(*recorder), "startup-blocked-before-system-attempt");
        auto s = status();
        EXPECT_EQ(s["state"], "error");
        EXPECT_EQ(s["terminalReason"], "startup-blocked-before-system-attempt");
        EXPECT_EQ(s["audioTracks"]["system"]["errorCode"], "startup-blocked-before-system-attempt");
        if (c.includeMic) {
            EXPECT_EQ(s["audioTracks"]["mic"]["state"], "unavailable");
            EXPECT_EQ(s["audioTracks"]["mic"]["errorCode"], "startup-liveness-deadline");
        }
        EXPECT_EQ(lines.starting("recording_coreaudio_startup_blocked systemStartEntered=0").size(),
                  blockedLinesBefore + 1);
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

TEST_F(EngineStartupTest, AMicrophoneFrameBeforeTheBudgetKeepsTheRecordingAlive) {
    make(options(true, selection()));
    start();
    auto& core = Access::coreState(*recorder);
    auto evidence = core.microphoneEvidence();
    evidence.record(static_cast<double>(driver.wallNowMs()) / 1000.0, 160, 10.0);
    core.replaceMicrophoneEvidence(evidence);
    advanceMs(20000);
    EXPECT_FALSE(Access::failure(*recorder).has_value());
    EXPECT_EQ(status()["state"], "recording");
    EXPECT_TRUE(lines.starting("audio_input_bounded").empty());
}

// A microphone HAL start still in flight when the budget runs out is given up first, with its
// writer input kept and a rearm armed; the system start follows when that call returns (here it
// is never launched).
void EngineStartupTest::boundWhileTheMicrophoneSetupHangs() {
    hangMicrophoneSetup(6000);
    make(options(true, selection()));
    startWithoutProcessTaps();
    EXPECT_EQ(Access::micErrorCode(*recorder), "startup-liveness-deadline-mic-call-in-flight");
    EXPECT_THAT(lines.all(), Contains("audio_input_bounded_awaiting_physical_return generation=2"));
    EXPECT_THAT(
        lines.all(),
        Contains("audio_input_failed_continue_system reason=startup-liveness-deadline-mic-call-"
                 "in-flight retryCount=0 configurationChangeCount=0 routeRearmArmed=true"));
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm_scheduled rearm=1 delayMs=2000"));
    auto s = status();
    EXPECT_EQ(s["state"], "recording");
    EXPECT_EQ(s["audioTracks"]["mic"]["state"], "unavailable");
    EXPECT_FALSE(Access::failure(*recorder).has_value());
    ASSERT_TRUE(Access::micInput(*recorder) != nullptr);
}

// With no microphone to be found by the rearm, one more budget bounds the whole start-up.
TEST_F(EngineStartupTest, AMicrophoneCallInFlightIsBoundedThenTheSourcesAreGivenUp) {
    driver.resolveMicInputAuthority = [](const std::optional<std::string>&,
                                         std::int64_t) -> ResolvedMicInputAuthority {
        throw CoreAudioError("authority unreadable");
    };
    boundWhileTheMicrophoneSetupHangs();

    // The call returned late at 6000 ms; one more budget bounds the system start.
    advanceMs(4250);
    ASSERT_TRUE(Access::failure(*recorder).has_value());
    EXPECT_EQ(Access::failure(*recorder)->terminalReason,
              NativeRecorderTerminalReason::startupBlockedBeforeSystemAttempt);
    // The microphone was already given up; its code now names the end of the start-up.
    EXPECT_EQ(Access::micErrorCode(*recorder), "startup-liveness-deadline");
    EXPECT_EQ(status()["audioTracks"]["mic"]["state"], "unavailable");
}

// The rearm finds the microphone again: it is recorded from then on into the input kept open,
// and the recording lives on it.
TEST_F(EngineStartupTest, AMicrophoneBoundedInItsCallIsRecordedAgainByTheRearm) {
    boundWhileTheMicrophoneSetupHangs();
    advanceMs(4250);
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm rearm=1"));
    EXPECT_FALSE(lines.starting("audio_input_candidate_promoted ").empty());
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
    EXPECT_GT(Access::coreState(*recorder).microphoneEvidence().acceptedSampleFrames, 0);
    EXPECT_FALSE(Access::failure(*recorder).has_value());
    EXPECT_EQ(status()["state"], "recording");
}

TEST_F(EngineStartupTest, TerminalizingAfterASystemStartEndsWithNoAudioSource) {
    silenceMicrophone();
    make(options(true, selection()));
    startWithoutProcessTaps();
    Access::systemCounters(*recorder).startEntered = 1;
    advanceMs(5250);
    ASSERT_TRUE(Access::failure(*recorder).has_value());
    EXPECT_EQ(Access::failure(*recorder)->message, "reason=no-audio-source-unavailable");
    EXPECT_EQ(Access::failure(*recorder)->terminalReason,
              NativeRecorderTerminalReason::noAudioSourceUnavailable);
    EXPECT_EQ(Access::systemErrorCode(*recorder), "startup-liveness-deadline");
    EXPECT_EQ(Access::micErrorCode(*recorder), "startup-liveness-deadline");
    EXPECT_THAT(
        lines.all(),
        Contains(
            "recording_no_audio_source_unavailable micState=unavailable systemState=unavailable"));
    auto s = status();
    EXPECT_EQ(s["terminalReason"], "no-audio-source-unavailable");
    EXPECT_EQ(s["errorMessage"], "reason=no-audio-source-unavailable");
}

TEST_F(EngineStartupTest, TheFirstFailureWins) {
    make(options());
    start();
    Access::markRecordingError(*recorder, "first");
    Access::markStartupBlocked(*recorder);
    Access::markRecordingError(*recorder, "second");
    EXPECT_EQ(Access::failure(*recorder)->message, "first");
    EXPECT_EQ(lines.starting("recording error: ").size(), 1u);
    EXPECT_TRUE(lines.starting("recording_coreaudio_startup_blocked").empty());
}

// The two deadlines of the initial tap: preparation (until its physical start is entered) and the
// physical start itself.
TEST_F(EngineStartupTest, InitialTapDeadlines) {
    const SystemAudioTapGeneration g{1};
    startAwaitingSystemLaunch();
    ASSERT_TRUE(Access::startupCoordinator(*recorder).acceptsSystemStartCommit());

    // Preparation: the physical start already entered leaves it to the start deadline.
    Access::setInitialSystemWork(*recorder, g, true, true, false);
    Access::initialWorkDeadline(*recorder, g);
    EXPECT_TRUE(lines.starting("system_audio_initial_work_timeout").empty());

    // The physical start timed out on an unproven tap: gate invalidated, track unavailable.
    Access::initialStartDeadline(*recorder, g);
    EXPECT_THAT(lines.all(), Contains("system_audio_initial_start_timeout startEntered=true "
                                      "gateInvalidated=true generation=1"));
    EXPECT_TRUE(Access::gateInvalidated(*recorder));
    EXPECT_EQ(Access::systemCounters(*recorder).startTimedOut, 1);
    EXPECT_EQ(Access::systemErrorCode(*recorder), "initial-start-timeout");
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::unavailable);
    // A second firing for the same generation finds nothing in flight.
    Access::initialStartDeadline(*recorder, g);
    EXPECT_EQ(Access::systemCounters(*recorder).startTimedOut, 1);
}

TEST_F(EngineStartupTest, AnUnprovenTapThatTimedOutIsRetiredAndStoppedOffTheStateQueue) {
    const SystemAudioTapGeneration g{1};
    startAwaitingSystemLaunch();
    const auto withoutTap = world->counts();  // the microphone's device work
    auto tap = driver.constructSystemTap();
    driver.prepareSystemTap(*tap);
    EXPECT_NE(world->counts(), withoutTap);
    Access::registerTap(*recorder, g, std::move(tap));
    Access::setInitialSystemWork(*recorder, g, true, true, false);
    Access::initialStartDeadline(*recorder, g);
    EXPECT_EQ(Access::tapCount(*recorder), 0u);
    EXPECT_TRUE(Access::lifecycleWorkDone(*recorder));
    dispatcher.runUntilIdle();
    EXPECT_EQ(world->counts(), withoutTap);
}

// A microphone recovery held back behind system hardware work is settled when that work times
// out: a microphone that delivers meanwhile keeps going, any other is given up.
TEST_F(EngineStartupTest, AMicrophoneRecoveryDeferredBehindTheTimedOutTapIsSettled) {
    const SystemAudioTapGeneration g{1};
    for (bool healthy : {true, false}) {
        SCOPED_TRACE(healthy);
        const auto supersededBefore = lines.starting("audio_input_restart_superseded").size();
        silenceMicrophone();
        make(options(true, selection()));
        startWithoutProcessTaps();
        // The microphone's start returned: the coordinator issued the system start.
        ASSERT_TRUE(Access::startupCoordinator(*recorder).acceptsSystemStartCommit());
        Access::deferMicRecovery(*recorder, healthy);
        Access::setInitialSystemWork(*recorder, g, false, false, false);
        Access::initialWorkDeadline(*recorder, g);
        EXPECT_FALSE(Access::micRecoveryDeferred(*recorder));
        if (healthy) {
            EXPECT_EQ(
                lines
                    .starting(
                        "audio_input_restart_superseded reason=healthy-before-system-hal-timeout")
                    .size(),
                supersededBefore + 1);
            EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::healthy);
            // The microphone carries the recording: the system track reports the bounded start.
            EXPECT_EQ(Access::coreState(*recorder).continuity().system,
                      AudioTrackState::unavailable);
        } else {
            EXPECT_EQ(Access::micErrorCode(*recorder), "deferred-behind-system-hal-timeout");
            EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::unavailable);
        }
        EXPECT_EQ(Access::systemErrorCode(*recorder), "initial-prepare-timeout");
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

TEST_F(EngineStartupTest, APhysicalStartTimeoutOfAProvenTapKeepsTheTrack) {
    const SystemAudioTapGeneration g{1};
    startAwaitingSystemLaunch();
    Access::setInitialSystemWork(*recorder, g, true, true, true);
    const auto before = Access::coreState(*recorder).continuity().system;
    Access::initialStartDeadline(*recorder, g);
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, before);
    EXPECT_EQ(Access::systemErrorCode(*recorder), "initial-start-timeout");
}

TEST_F(EngineStartupTest, APreparationTimeoutBoundsTheStartWithoutAnAttempt) {
    const SystemAudioTapGeneration g{1};
    for (bool queuedAtGate : {false, true}) {
        SCOPED_TRACE(queuedAtGate);
        const auto linesBefore = lines.starting("system_audio_initial_work_timeout").size();
        startAwaitingSystemLaunch();
        Access::setInitialSystemWork(*recorder, g, queuedAtGate, false, false);
        Access::initialWorkDeadline(*recorder, g);
        auto timeouts = lines.starting("system_audio_initial_work_timeout");
        ASSERT_EQ(timeouts.size(), linesBefore + 1);
        EXPECT_EQ(
            timeouts.back(),
            std::string("system_audio_initial_work_timeout startEntered=false gateInvalidated=") +
                (queuedAtGate ? "true" : "false") + " generation=1");
        EXPECT_EQ(Access::gateInvalidated(*recorder), queuedAtGate);
        EXPECT_EQ(Access::systemErrorCode(*recorder), "initial-prepare-timeout");
        EXPECT_FALSE(Access::startupCoordinator(*recorder).acceptsSystemStartCommit());
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

}  // namespace
}  // namespace zelvar::audio
