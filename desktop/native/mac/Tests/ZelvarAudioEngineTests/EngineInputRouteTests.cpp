// Route monitoring of a recording on virtual time: the default-input listener and the physical
// route policy it drives, the heartbeat's route poll that finds changes without listeners, the
// slow retries of sources whose recovery gave up, and the heal of the HAL start gate.
#include <iostream>

#include "MicEngineFixture.h"

namespace zelvar::audio {

class SystemAudioRecorderRouteTestAccess {
public:
    using R = SystemAudioRecorder;
    static bool inputListenerInstalled(R& r) { return static_cast<bool>(r.defaultInputListener); }
    static bool outputListenerInstalled(R& r) { return static_cast<bool>(r.defaultOutputListener); }
    static const MicPhysicalRouteRecoveryPolicy& physicalRoute(R& r) {
        return r.micPhysicalRouteRecovery;
    }
    // An active microphone recovery episode with no attempt under way.
    static void beginMicEpisode(R& r) {
        auto episode = r.coreState.microphoneRecovery();
        ASSERT_TRUE(episode.beginIfIdle(std::nullopt, 1.0, r.captureDriver.monotonicNowMs(),
                                        r.micPhysicalRouteRecovery.generation(), false));
        r.coreState.replaceMicrophoneRecovery(episode);
    }
    static bool micRecoveryAttemptPending(R& r) {
        return r.micRecoveryWorkerEnqueued ||
               r.hasLifecycleDeadline(LifecycleDeadlineKey::micRecoveryAttempt());
    }
    static void setMicHALWorkInFlight(R& r, bool inFlight) {
        r.micPhysicalHALWorkInFlight = inFlight;
    }
    static void noteEpisodeExhaustedOnCurrentRoute(R& r) {
        (void)r.micPhysicalRouteRecovery.noteEpisodeExhausted(
            r.micPhysicalRouteRecovery.generation());
    }
    static std::int64_t exhaustedSourceRetries(R& r) { return r.exhaustedSourceRetries; }
    static bool retryArmed(R& r) {
        return r.hasLifecycleDeadline(LifecycleDeadlineKey::exhaustedSourceRetry());
    }
    // System audio given up as an exhausted recovery leaves it, the HAL start gate intact.
    static void exhaustSystemRecovery(R& r) {
        r.stateQueue().sync([&] {
            r.stepSystemRecovery(
                [](auto& policy) { return policy.physicalStartGateInvalidated(); });
            auto continuity = r.coreState.continuity();
            continuity.markSystemUnavailable();
            r.coreState.replaceContinuity(continuity);
        });
    }
    static bool systemRefusedByGate(R& r) { return r.systemRecoveryRefusedByHALGate; }
    // System audio refused by an invalidated HAL start gate.
    static void refuseSystemAtGate(R& r) {
        r.stateQueue().sync([&] {
            r.systemRecoveryRefusedByHALGate = true;
            r.stepSystemRecovery(
                [](auto& policy) { return policy.physicalStartGateInvalidated(); });
            auto continuity = r.coreState.continuity();
            continuity.markSystemUnavailable();
            r.coreState.replaceContinuity(continuity);
        });
    }
    // A HAL start that hangs until the engine gives up on it: the gate is invalidated while
    // the work runs and heals when it returns.
    static void invalidateAndHealGate(R& r) {
        auto& serializer = *r.coreAudioHALStartSerializer;
        serializer.perform([&] { serializer.invalidate(); });
    }
    static SystemAudioRouteRecoveryPhase::Kind systemRecoveryPhase(R& r) {
        return r.coreState.systemRecovery().phase().kind();
    }
};

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::MicEngineTest;
using ::testing::Not;

class EngineInputRouteTest : public MicEngineTest {
protected:
    using Route = SystemAudioRecorderRouteTestAccess;

    // `inCall`: a call application captures from the recorded microphone, so the microphone's
    // authority stays with it whatever the default input does.
    void startRecording(bool inCall = false) {
        makeRecording("mic-48k-stereo",
                      inCall ? std::optional<std::string>("com.example.call") : std::nullopt);
        start();
        advanceMs(500);
    }
    void TearDown() override {
        // The routes' and recoveries' story, when a test did not go as expected.
        if (HasFailure())
            for (const auto& line : lines.all())
                if (line.starts_with("system_audio") || line.starts_with("core_audio") ||
                    line.starts_with("audio_input_r") || line.starts_with("recording"))
                    std::cerr << line << "\n";
        MicEngineTest::TearDown();
    }
    std::vector<std::string> physicalRouteLines() const {
        return lines.starting("audio_input_physical_route_changed");
    }
};

TEST_F(EngineInputRouteTest, StartInstallsBothListenersAndTheStopRemovesThem) {
    startRecording();
    EXPECT_TRUE(Route::inputListenerInstalled(*recorder));
    EXPECT_TRUE(Route::outputListenerInstalled(*recorder));
    // The input seen at start is the baseline, not a change.
    EXPECT_TRUE(physicalRouteLines().empty());
    EXPECT_EQ(Route::physicalRoute(*recorder).generation(), 0);

    (void)await(recorder->stop());
    EXPECT_FALSE(Route::inputListenerInstalled(*recorder));
    EXPECT_FALSE(Route::outputListenerInstalled(*recorder));
    // A change after the stop reaches nobody.
    ASSERT_TRUE(world->setDefaultInput("mic-44k-mono"));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(physicalRouteLines().empty());
}

TEST_F(EngineInputRouteTest, WithoutMicrophoneOnlyTheOutputIsFollowed) {
    make(options(false));
    start();
    EXPECT_FALSE(Route::inputListenerInstalled(*recorder));
    EXPECT_TRUE(Route::outputListenerInstalled(*recorder));
    ASSERT_TRUE(world->setDefaultInput("mic-44k-mono"));
    advanceMs(2500);
    EXPECT_TRUE(physicalRouteLines().empty());
}

// What the listener's report of a new default input does, by the state of the microphone.
enum class InputSetup {
    idle,
    activeEpisode,
    activeEpisodeWithHALWork,
    exhaustedEarlier,
    lidClosed
};
struct InputRouteCase {
    const char* name;
    InputSetup setup;
    std::vector<std::string> expected;  // lines that must appear
    bool attemptScheduled;
    std::int64_t generationAfter;
};
// A failing case is reported by its name, not by its bytes.
void PrintTo(const InputRouteCase& c, std::ostream* os) { *os << c.name; }

class EngineInputListenerTest : public EngineInputRouteTest,
                                public ::testing::WithParamInterface<InputRouteCase> {};

// The recording is in a call that keeps capturing from the recorded microphone: a new default
// input changes the physical route but not the microphone's authority, so what follows is the
// physical route policy's alone.
TEST_P(EngineInputListenerTest, TheListenerDrivesThePhysicalRoutePolicy) {
    const InputRouteCase& c = GetParam();
    startRecording(true);
    recorder->stateQueue().sync([&] {
        switch (c.setup) {
            case InputSetup::idle:
                break;
            case InputSetup::activeEpisode:
                Route::beginMicEpisode(*recorder);
                break;
            case InputSetup::activeEpisodeWithHALWork:
                Route::beginMicEpisode(*recorder);
                Route::setMicHALWorkInFlight(*recorder, true);
                break;
            case InputSetup::exhaustedEarlier:
                Route::noteEpisodeExhaustedOnCurrentRoute(*recorder);
                break;
            case InputSetup::lidClosed:
                Access::setHolds(*recorder, true, false);
                break;
        }
    });
    ASSERT_TRUE(world->setDefaultInput("mic-44k-mono"));
    dispatcher.runUntilIdle();
    for (const auto& line : c.expected) EXPECT_THAT(lines.all(), Contains(line));
    if (c.expected.empty()) {
        EXPECT_TRUE(physicalRouteLines().empty());
    }
    if (c.setup != InputSetup::exhaustedEarlier) {
        EXPECT_TRUE(lines.starting("audio_input_route_rearm_delegated").empty());
    }
    if (c.setup != InputSetup::activeEpisodeWithHALWork) {
        EXPECT_TRUE(lines.starting("audio_input_route_edge_deferred").empty());
    }
    // The attempt waits for the new route to settle.
    EXPECT_EQ(Route::micRecoveryAttemptPending(*recorder), c.attemptScheduled);
    EXPECT_EQ(Route::physicalRoute(*recorder).generation(), c.generationAfter);
    // The listener's report asked for an authority read, which kept the call's microphone.
    if (c.setup != InputSetup::lidClosed) {
        EXPECT_TRUE(lines.starting("audio_input_candidate_prepared").empty());
        EXPECT_EQ(Access::coreState(*recorder).microphoneAuthority().desired()->deviceUID,
                  "mic-48k-stereo");
    }
    recorder->stateQueue().sync([&] { Route::setMicHALWorkInFlight(*recorder, false); });
}

INSTANTIATE_TEST_SUITE_P(
    RouteCases, EngineInputListenerTest,
    ::testing::Values(
        InputRouteCase{
            "NoRecoveryUnderWay",
            InputSetup::idle,
            {"audio_input_physical_route_changed generation=1 stableAfterMs=750 rearm=false"},
            false,
            1},
        InputRouteCase{
            "AnActiveEpisodeTriesAtOnce",
            InputSetup::activeEpisode,
            {"audio_input_physical_route_changed generation=1 stableAfterMs=750 rearm=false"},
            true,
            1},
        InputRouteCase{
            "AnEpisodeWhoseHALWorkRunsKeepsTheEdge",
            InputSetup::activeEpisodeWithHALWork,
            {"audio_input_physical_route_changed generation=1 stableAfterMs=750 rearm=false",
             "audio_input_route_edge_deferred reason=recovery-owner-active generation=1"},
            false,
            1},
        InputRouteCase{
            "AnEpisodeExhaustedOnTheOldRouteGoesToTheSourceTransactions",
            InputSetup::exhaustedEarlier,
            {"audio_input_physical_route_changed generation=1 stableAfterMs=750 rearm=true",
             "audio_input_route_rearm_delegated generation=1 owner=source-transaction"},
            false,
            1},
        InputRouteCase{"AClosedLidHoldsTheInputRoute", InputSetup::lidClosed, {}, false, 0}),
    [](const ::testing::TestParamInfo<InputRouteCase>& info) { return info.param.name; });

TEST_F(EngineInputRouteTest, AnInputThatCannotBeReadIsNoChange) {
    driver.inputIdentity = []() -> std::string { throw CoreAudioError("no default input"); };
    startRecording();
    ASSERT_TRUE(world->setDefaultInput("mic-44k-mono"));
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(), Contains("audio_input_route_observation available=false"));
    EXPECT_TRUE(physicalRouteLines().empty());
    EXPECT_EQ(Route::physicalRoute(*recorder).generation(), 0);
}

// Without listeners the heartbeat's route poll, every 2 s, finds both changes.
TEST_F(EngineInputRouteTest, TheHeartbeatFindsRouteChangesWithoutListeners) {
    driver.routeMonitoringEnabled = false;
    startRecording();
    EXPECT_FALSE(Route::inputListenerInstalled(*recorder));
    EXPECT_FALSE(Route::outputListenerInstalled(*recorder));
    advanceMs(1000);

    ASSERT_TRUE(world->setDefaultInput("mic-44k-mono"));
    ASSERT_TRUE(world->setDefaultOutput("headphones"));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(physicalRouteLines().empty());
    EXPECT_TRUE(lines.starting("system_audio_recovery_started").empty());

    advanceMs(2000);
    EXPECT_THAT(lines.all(),
                Contains("audio_input_physical_route_changed generation=1 stableAfterMs=750 "
                         "rearm=false"));
    EXPECT_EQ(Access::routeIdentity(*recorder).lastObservedUID(), "headphones");
    advanceMs(3000);
    EXPECT_EQ(lines.starting("system_audio_recovery_started trigger=route-change").size(), 1u);
    EXPECT_EQ(Access::routeIdentity(*recorder).activeBoundUID(), "headphones");
    // Polled again and again, the same change is handed on once.
    advanceMs(6000);
    EXPECT_EQ(physicalRouteLines().size(), 1u);
    EXPECT_EQ(lines.starting("system_audio_recovery_started").size(), 1u);
}

class EngineSlowRetryTest : public EngineInputRouteTest {
protected:
    // Advances in heartbeat steps for `ms`, noting the virtual time of every new line that
    // begins with `prefix`, and whether an authority read ran in that step.
    void advanceNoting(std::string_view prefix, int ms) {
        for (int t = 0; t < ms; t += 250) {
            const std::size_t before = lines.starting(prefix).size();
            const int readsBefore = authorityReads;
            advanceMs(250);
            if (lines.starting(prefix).size() > before) {
                noted.push_back(driver.monotonicNowMs());
                readWithNoted.push_back(authorityReads > readsBefore);
            }
        }
    }
    // The microphone given up and unplugged, its twelve rearms spent; slow retries noted from
    // the start.
    void exhaustMicrophone(int ms) {
        auto resolve = driver.resolveMicInputAuthority;
        driver.resolveMicInputAuthority = [this, resolve](const std::optional<std::string>& call,
                                                          std::int64_t atMs) {
            ++authorityReads;
            return resolve(call, atMs);
        };
        startRecording();
        Mic::giveUpForRearm(*recorder, "candidate-recovery-exhausted");
        ASSERT_TRUE(world->removeDevice("mic-48k-stereo"));
        advanceNoting("audio_input_recovery_slow_retry", ms);
        ASSERT_THAT(lines.all(), Contains("audio_input_recovery_rearm_exhausted rearms=12"));
    }
    std::vector<std::int64_t> noted;
    std::vector<bool> readWithNoted;
    int authorityReads = 0;
};

TEST_F(EngineSlowRetryTest, AnExhaustedMicrophoneIsRetriedOnTheGrowingSchedule) {
    exhaustMicrophone(450'000);
    // Retry n waits the delay for n - 1 earlier retries, armed at most one tick after the
    // previous one fired (the noted times are a tick coarse on either side).
    const std::vector<std::int64_t> delays = {1000, 2000, 3000, 5000, 5000, 10000, 15000, 30000};
    ASSERT_GE(noted.size(), 10u);
    for (std::size_t i = 1; i < noted.size(); ++i) {
        const std::int64_t expected = delays[std::min<std::size_t>(i, delays.size() - 1)];
        EXPECT_GE(noted[i] - noted[i - 1], expected - 250) << "retry " << i + 1;
        EXPECT_LE(noted[i] - noted[i - 1], expected + 500) << "retry " << i + 1;
    }
    // Each retry asks the authority read for a microphone.
    EXPECT_THAT(readWithNoted, ::testing::Each(true));
    const auto total = static_cast<std::int64_t>(noted.size());
    EXPECT_EQ(Route::exhaustedSourceRetries(*recorder), total);
    EXPECT_THAT(lines.all(),
                Contains("audio_input_recovery_slow_retry retry=" + std::to_string(total)));
    EXPECT_FALSE(Access::failure(*recorder).has_value());
}

class EngineSlowRetryHoldTest : public EngineSlowRetryTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(EngineSlowRetryHoldTest, NoSlowRetryWhileTheLidOrTheSuspendFenceHolds) {
    const bool lid = GetParam();
    exhaustMicrophone(300'000);
    recorder->stateQueue().sync([&] { Access::setHolds(*recorder, lid, !lid); });
    const std::int64_t before = Route::exhaustedSourceRetries(*recorder);
    const std::size_t lineCount = lines.starting("audio_input_recovery_slow_retry").size();
    advanceMs(120'000);
    EXPECT_EQ(Route::exhaustedSourceRetries(*recorder), before);
    EXPECT_EQ(lines.starting("audio_input_recovery_slow_retry").size(), lineCount);
}

INSTANTIATE_TEST_SUITE_P(Holds, EngineSlowRetryHoldTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "LidClosed" : "SuspendFence";
                         });

TEST_F(EngineSlowRetryTest, ExhaustedSystemAudioIsRetriedWithAReplacementTap) {
    startRecording();
    Route::exhaustSystemRecovery(*recorder);
    ASSERT_EQ(Route::systemRecoveryPhase(*recorder),
              SystemAudioRouteRecoveryPhase::Kind::exhausted);
    advanceMs(250);
    EXPECT_TRUE(Route::retryArmed(*recorder));
    EXPECT_TRUE(lines.starting("system_audio_recovery_slow_retry").empty());
    advanceMs(1000);
    EXPECT_THAT(lines.all(), Contains("system_audio_recovery_slow_retry retry=1"));
    advanceMs(5000);
    EXPECT_EQ(lines.starting("system_audio_recovery_started").size(), 1u);
    // The replacement delivered: the source is back and the count starts over.
    EXPECT_EQ(lines.starting("system_audio_recovery_succeeded").size(), 1u);
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::healthy);
    EXPECT_EQ(Route::exhaustedSourceRetries(*recorder), 0);
    EXPECT_FALSE(Route::retryArmed(*recorder));
}

class EngineGateHealTest : public EngineInputRouteTest {};
class EngineGateHealLidTest : public EngineGateHealTest,
                              public ::testing::WithParamInterface<bool> {};

// The gate heals: a system recovery it refused starts again and a microphone kept for a rearm
// is rearmed at once; with the lid closed only the microphone's rearm is tried (and deferred).
TEST_P(EngineGateHealLidTest, TheHealRestartsWhatTheGateHeldBack) {
    const bool lid = GetParam();
    startRecording();
    Mic::giveUpForRearm(*recorder, "candidate-recovery-exhausted");
    Route::refuseSystemAtGate(*recorder);
    if (lid) recorder->stateQueue().sync([&] { Access::setHolds(*recorder, true, false); });
    const std::size_t rearmsBefore = lines.starting("audio_input_recovery_rearm rearm=").size();

    Route::invalidateAndHealGate(*recorder);
    EXPECT_FALSE(Access::gateInvalidated(*recorder));
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(), Contains("core_audio_hal_start_gate_healed systemState=unavailable "
                                      "micState=unavailable systemRefusedByGate=true"));
    if (lid) {
        EXPECT_TRUE(Route::systemRefusedByGate(*recorder));
        EXPECT_TRUE(lines.starting("system_audio_recovery_started").empty());
        EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm_deferred reason=lid-closed"));
    } else {
        EXPECT_FALSE(Route::systemRefusedByGate(*recorder));
        EXPECT_EQ(lines.starting("audio_input_recovery_rearm rearm=").size(), rearmsBefore + 1);
        advanceMs(5000);
        EXPECT_EQ(lines.starting("system_audio_recovery_started").size(), 1u);
        EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::healthy);
    }
}

INSTANTIATE_TEST_SUITE_P(Lid, EngineGateHealLidTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Closed" : "Open";
                         });

TEST_F(EngineGateHealTest, AHealAfterTheStopDoesNothing) {
    startRecording();
    (void)await(recorder->stop());
    const std::size_t before = lines.all().size();
    Route::invalidateAndHealGate(*recorder);
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(), Not(Contains(HasSubstr("core_audio_hal_start_gate_healed"))));
    EXPECT_EQ(lines.all().size(), before);
}

}  // namespace
}  // namespace zelvar::audio
