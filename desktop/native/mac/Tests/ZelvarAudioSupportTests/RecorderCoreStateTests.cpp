// The recorder's core state: the exactly-once stop as a sequence of calls, the initial
// sub-states, the counters, the stop boundary and the suspend fence.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/RecorderCoreState.h"
#include "ZelvarAudioSupport/RecorderStopBoundary.h"
#include "ZelvarAudioSupport/RecorderSuspendFence.h"

namespace zelvar::audio {
namespace {

// Builds a state from defaults the tests rely on: microphone included, session generation 4 and a
// fixed device UID. The generation must be positive, because the constructor ends the process for
// 0 or -3. Pass std::nullopt as the UID for a recording without a microphone.
RecorderCoreState makeState(bool includeMic = true, std::int64_t sessionGeneration = 4,
                            std::optional<std::string> micUID = "BuiltInMic") {
    return RecorderCoreState(includeMic, sessionGeneration, std::move(micUID),
                             RecorderCoreState::recorderSystemRecoveryConfiguration());
}

TEST(RecorderCoreStateTest, InitialValue) {
    const auto state = makeState(true, 4, "BuiltInMic");
    EXPECT_EQ(state.sessionGeneration(), 4);
    EXPECT_EQ(state.continuity(), AudioRecordingContinuityState(true));
    EXPECT_EQ(state.continuity().recorder, AudioRecorderState::starting);
    EXPECT_EQ(state.continuity().mic, AudioTrackState::starting);
    EXPECT_EQ(state.continuity().system, AudioTrackState::starting);
    EXPECT_EQ(state.microphoneEvidence(), ActiveSourceEvidenceAccumulator{});
    EXPECT_EQ(state.systemEvidence(), ActiveSourceEvidenceAccumulator{});
    EXPECT_EQ(state.microphoneSync(), SourceSyncEvidence{});
    EXPECT_EQ(state.systemSync(), SourceSyncEvidence{});
    EXPECT_EQ(state.microphoneTransaction(), SourceTransactionState("BuiltInMic"));
    EXPECT_EQ(state.microphoneAuthority(), MicRuntimeInputAuthorityState("BuiltInMic"));
    EXPECT_EQ(state.microphoneRecovery(), MicRecoveryEpisode{});
    // A fresh state already counts its first system tap as generation 1. A policy built with
    // std::nullopt is a different value, which the replacement test below relies on.
    EXPECT_EQ(state.systemRecovery(),
              SystemAudioRouteRecoveryPolicy(RecorderCoreState::recorderSystemRecoveryConfiguration(),
                                             SystemAudioTapGeneration{1}));
    EXPECT_EQ(state.stopPhase(), RecorderStopPhase::open());
    EXPECT_FALSE(state.isStopping());
    EXPECT_EQ(state.microphoneTransactionAttemptCount(), 0);
    EXPECT_EQ(state.microphoneConfigurationChangeCount(), 0);

    // With the microphone left out, its track begins as disabled instead of starting, and the
    // missing UID reaches both the transaction and the authority.
    const auto withoutMic = makeState(false, 1, std::nullopt);
    EXPECT_EQ(withoutMic.continuity().mic, AudioTrackState::disabled);
    EXPECT_EQ(withoutMic.microphoneTransaction(), SourceTransactionState(std::nullopt));
    EXPECT_FALSE(withoutMic.microphoneAuthority().activeDeviceUID().has_value());
}

TEST(RecorderCoreStateTest, RecorderSystemRecoveryConfiguration) {
    // The numbers are spelled out here because InitialValue compares the policy with the same
    // factory function and would pass whatever values it returned.
    const auto c = RecorderCoreState::recorderSystemRecoveryConfiguration();
    EXPECT_EQ(c.settleMs(), 300);
    EXPECT_EQ(c.maximumSettleMs(), 1200);
    EXPECT_EQ(c.replacementTimeoutMs(), 550);
    EXPECT_EQ(c.firstFrameTimeoutMs(), 1200);
    EXPECT_EQ(c.retryBackoffMs(), 250);
    EXPECT_EQ(c.watchdogTriggerMs(), 1000);
    EXPECT_EQ(c.watchdogGapMs(), 5000);
    EXPECT_EQ(c.maxAttempts(), 2);
    EXPECT_EQ(c.probationMs(), 750);
    EXPECT_EQ(c.probationMinimumAcceptedFrames(), 3);
}

TEST(RecorderCoreStateTest, FirstClaimOwnsAndEveryLaterClaimJoinsTheSameToken) {
    auto state = makeState(true, 4);
    // The token joins the session generation 4, the number 1 for the first claim, and the claim
    // time 1200. Tests can therefore write down the expected token before claimStop is called.
    const RecorderStopToken owner{4, 1, 1200};

    EXPECT_EQ(state.claimStop(1200), RecorderStopClaim::owner(owner));
    EXPECT_TRUE(state.isStopping());
    EXPECT_EQ(state.stopPhase(), RecorderStopPhase::claimed(owner));
    // The later time 1500 is dropped. The joiner receives the owner's token with 1200 in it, so
    // callers that ask at different moments still refer to one stop.
    EXPECT_EQ(state.claimStop(1500), RecorderStopClaim::joined(owner));

    // The owner has to pass through finalizing before finishStop is accepted, and a failed step
    // here would leave the following claims testing the wrong phase.
    ASSERT_TRUE(state.beginFinalizing(owner));
    EXPECT_EQ(state.claimStop(1600), RecorderStopClaim::joined(owner));
    ASSERT_TRUE(state.finishStop(owner, false));
    // A request after the end joins the finished token.
    EXPECT_EQ(state.claimStop(9000), RecorderStopClaim::joined(owner));
    EXPECT_EQ(state.stopPhase(), RecorderStopPhase::terminal(owner));
    // isStopping means that a stop has been claimed, not that one is in progress, so it stays true
    // after the terminal phase is reached.
    EXPECT_TRUE(state.isStopping());
}

TEST(RecorderCoreStateTest, OnlyTheOwnersTokenMovesTheStopOn) {
    // Equals the token that claimStop(1200) hands out on a state of generation 4, which is how the
    // rows can name it in advance.
    const RecorderStopToken owner{4, 1, 1200};
    // One call on the state with the result it must return. hasError matters for finish alone; the
    // loop ignores it for begin.
    struct Step {
        enum class Call { begin, finish } call;
        RecorderStopToken token;
        bool hasError;
        bool returns;
    };
    // The phase and recorder state are those left after the whole run of steps, so a refused call
    // shows up as values that did not move.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        RecorderStopPhase phase;
        AudioRecorderState recorder;
    };
    using Call = Step::Call;
    // A claim alone leaves the recorder at starting. An accepted begin sets finalizing, and an
    // accepted finish picks finalized or error from hasError. The token must match in full: {4, 1,
    // 1201} is refused although it is one millisecond off. In the last row the error outcome
    // survives a second finish that reports no error, because a terminal stop accepts no further
    // step.
    const std::vector<Case> cases = {
        {"token differing only in its time",
         {{Call::begin, {4, 1, 1201}, false, false}},
         RecorderStopPhase::claimed(owner),
         AudioRecorderState::starting},
        {"token of another session",
         {{Call::begin, {5, 1, 1200}, false, false}},
         RecorderStopPhase::claimed(owner),
         AudioRecorderState::starting},
        {"finish before finalizing",
         {{Call::finish, owner, false, false}},
         RecorderStopPhase::claimed(owner),
         AudioRecorderState::starting},
        {"finalizing twice",
         {{Call::begin, owner, false, true}, {Call::begin, owner, false, false}},
         RecorderStopPhase::finalizing(owner),
         AudioRecorderState::finalizing},
        {"finish with another token",
         {{Call::begin, owner, false, true}, {Call::finish, {4, 2, 1200}, false, false}},
         RecorderStopPhase::finalizing(owner),
         AudioRecorderState::finalizing},
        {"finish without error",
         {{Call::begin, owner, false, true}, {Call::finish, owner, false, true}},
         RecorderStopPhase::terminal(owner),
         AudioRecorderState::finalized},
        {"finish with error",
         {{Call::begin, owner, false, true}, {Call::finish, owner, true, true}},
         RecorderStopPhase::terminal(owner),
         AudioRecorderState::error},
        {"nothing leaves terminal",
         {{Call::begin, owner, false, true},
          {Call::finish, owner, true, true},
          {Call::finish, owner, false, false},
          {Call::begin, owner, false, false}},
         RecorderStopPhase::terminal(owner),
         AudioRecorderState::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = makeState(true, 4);
        // Each row needs its own state, since a terminal one cannot be reused, and needs ownership
        // first, since begin and finish are refused while the phase is open.
        ASSERT_TRUE(state.claimStop(1200).isOwner());
        for (const auto& step : c.steps) {
            const bool result = step.call == Call::begin
                                    ? state.beginFinalizing(step.token)
                                    : state.finishStop(step.token, step.hasError);
            EXPECT_EQ(result, step.returns);
        }
        EXPECT_EQ(state.stopPhase(), c.phase);
        EXPECT_EQ(state.continuity().recorder, c.recorder);
    }

    // Nothing moves before a claim.
    auto open = makeState();
    // The same token is accepted in the table once 1200 has been claimed, so here it is the open
    // phase that causes the refusal.
    EXPECT_FALSE(open.beginFinalizing(owner));
    EXPECT_FALSE(open.finishStop(owner, false));
    EXPECT_EQ(open.stopPhase(), RecorderStopPhase::open());
}

TEST(RecorderCoreStateTest, StopPhaseEqualityComparesCaseAndToken) {
    // The two tokens differ in the time alone, 10 against 11, which makes the inequalities below
    // prove that the time is part of a token's identity.
    const RecorderStopToken a{1, 1, 10};
    const RecorderStopToken b{1, 1, 11};
    EXPECT_EQ(RecorderStopPhase::claimed(a), RecorderStopPhase::claimed(a));
    EXPECT_NE(RecorderStopPhase::claimed(a), RecorderStopPhase::claimed(b));
    EXPECT_NE(RecorderStopPhase::claimed(a), RecorderStopPhase::finalizing(a));
    EXPECT_EQ(RecorderStopPhase::open(), RecorderStopPhase::open());
    // Both claims carry the same token, yet they differ, so a caller can tell whether it must
    // carry out the stop or merely wait for it.
    EXPECT_NE(RecorderStopClaim::owner(a), RecorderStopClaim::joined(a));
    // Shows that the time also feeds the hash: with the other two fields equal, nothing else could
    // separate these values.
    EXPECT_NE(std::hash<RecorderStopToken>{}(a), std::hash<RecorderStopToken>{}(b));
}

TEST(RecorderCoreStateTest, ContractViolationsStopTheProcess) {
    // EXPECT_DEATH runs the statement in a child process and matches the text against its error
    // output, so the test process itself carries on. Zero is refused like a negative number, which
    // makes 1 the lowest valid generation.
    EXPECT_DEATH(makeState(true, 0), "session generation");
    EXPECT_DEATH(makeState(true, -3), "session generation");
    // The state is built inside the block with the valid generation 4, so the death comes from the
    // negative claim time, as the matched message confirms.
    EXPECT_DEATH(
        {
            auto state = makeState();
            state.claimStop(-1);
        },
        "negative time");
}

TEST(RecorderCoreStateTest, MicrophoneCounters) {
    auto state = makeState();
    // The attempts 0 and -2 are ignored, so the count stays at 3 instead of falling back.
    state.recordMicrophoneTransactionAttempt(3);
    state.recordMicrophoneTransactionAttempt(0);
    state.recordMicrophoneTransactionAttempt(-2);
    EXPECT_EQ(state.microphoneTransactionAttemptCount(), 3);
    state.recordMicrophoneTransactionAttempt(1);  // the latest attempt's number, not a sum
    EXPECT_EQ(state.microphoneTransactionAttemptCount(), 1);
    // Starting an episode is what returns the count to 0; recording attempt 0 would not do it.
    state.beginMicrophoneTransactionEpisode();
    EXPECT_EQ(state.microphoneTransactionAttemptCount(), 0);

    // Unlike the attempt number, this counter takes no argument and grows by one per call.
    state.recordMicrophoneConfigurationChange();
    state.recordMicrophoneConfigurationChange();
    EXPECT_EQ(state.microphoneConfigurationChangeCount(), 2);
}

TEST(RecorderCoreStateTest, SyncObservationChangesOnlyItsSource) {
    auto state = makeState();
    // A first valid observation is a baseline, so the system source stays in probing with one
    // observation while the microphone evidence remains untouched.
    state.observeAcceptedRealFrameSync(RecorderSourceKind::system, {0, 48000}, {0, 48000}, 10);
    EXPECT_EQ(state.systemSync().observations(), 1);
    EXPECT_EQ(state.microphoneSync(), SourceSyncEvidence{});

    // The time -1 makes the observation invalid and sends the microphone into holdover. The system
    // source must stay in probing, since a break in one clock says nothing about the other.
    state.observeAcceptedRealFrameSync(RecorderSourceKind::microphone, {0, 16000}, {0, 16000},
                                       -1);
    EXPECT_EQ(state.microphoneSync().phase(), SourceSyncPhase::holdover);
    EXPECT_EQ(state.systemSync().phase(), SourceSyncPhase::syncProbe);
}

TEST(RecorderCoreStateTest, ReplacementsStoreTheirArgument) {
    auto state = makeState();
    // auto makes a copy, so startRecording changes nothing in the state until replaceContinuity
    // stores the copy. The authority further down follows the same pattern of copy, change and put
    // back.
    auto continuity = state.continuity();
    continuity.startRecording();
    state.replaceContinuity(continuity);
    EXPECT_EQ(state.continuity().recorder, AudioRecorderState::recording);

    ActiveSourceEvidenceAccumulator evidence;
    evidence.record(1.5, 480, 10);
    // The system evidence is replaced first and the microphone's checked for being empty. Once
    // both hold the same value, a mix-up of the two setters could no longer be seen.
    state.replaceSystemEvidence(evidence);
    EXPECT_EQ(state.systemEvidence(), evidence);
    EXPECT_EQ(state.microphoneEvidence(), ActiveSourceEvidenceAccumulator{});
    state.replaceMicrophoneEvidence(evidence);
    EXPECT_EQ(state.microphoneEvidence(), evidence);

    auto authority = state.microphoneAuthority();
    // makeState set an active device, so the missing UID checked afterwards can only come from the
    // stored copy.
    authority.markActiveUnavailable();
    state.replaceMicrophoneAuthority(authority);
    EXPECT_FALSE(state.microphoneAuthority().activeDeviceUID().has_value());

    MicRecoveryEpisode episode;
    // A refused begin would leave the episode idle and make the isActive check below fail for a
    // reason unrelated to the setter.
    ASSERT_TRUE(episode.beginIfIdle("BuiltInMic", 1.0, 100, 0, false));
    state.replaceMicrophoneRecovery(episode);
    EXPECT_TRUE(state.microphoneRecovery().isActive());

    state.replaceMicrophoneTransaction(SourceTransactionState(std::nullopt));
    EXPECT_FALSE(state.microphoneTransaction().active().has_value());

    // Built without a tap generation so that it differs from the initial policy; otherwise the
    // equality would hold even if the setter did nothing.
    const SystemAudioRouteRecoveryPolicy noTap(
        RecorderCoreState::recorderSystemRecoveryConfiguration(), std::nullopt);
    state.replaceSystemRecovery(noTap);
    EXPECT_EQ(state.systemRecovery(), noTap);
}

// The boundary is the largest of the current time, the track times that are present, and zero.
// With now at 100 and tracks at 200 and 300 it is 300, so the later track is not cut short. With
// now at 400 it is 400. A missing time takes no part, and -5 with -7 gives 0.
TEST(RecorderStopBoundaryTest, Freeze) {
    struct Case {
        std::int64_t nowMs;
        std::optional<std::int64_t> mic;
        std::optional<std::int64_t> system;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {1000, 1500, std::nullopt, 1500},
        {100, std::nullopt, 50, 100},
        {-5, std::nullopt, std::nullopt, 0},
        {100, 200, 300, 300},
        {400, 200, 300, 400},
        {-5, -7, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecorderStopBoundary::freeze(c.nowMs, c.mic, c.system), c.expected)
            << c.nowMs;
    }
}

TEST(RecorderSuspendFenceTest, EngagementsAndTheirExpiries) {
    RecorderSuspendFence fence;
    EXPECT_FALSE(fence.isActive());
    EXPECT_EQ(fence.generation(), 0);
    // lift reports whether it lowered a raised fence, so it returns false on a new fence and on
    // the second call in a row.
    EXPECT_FALSE(fence.lift());

    EXPECT_EQ(fence.engage(), 1);
    EXPECT_TRUE(fence.isActive());
    EXPECT_TRUE(fence.lift());
    EXPECT_FALSE(fence.lift());
    // Lifting keeps the generation. The next engagement therefore gets 2, and a timer armed for
    // generation 1 can no longer match.
    EXPECT_EQ(fence.generation(), 1);

    EXPECT_EQ(fence.engage(), 2);
    EXPECT_FALSE(fence.expire(1));  // armed for the earlier engagement
    EXPECT_TRUE(fence.isActive());
    EXPECT_TRUE(fence.expire(2));
    EXPECT_FALSE(fence.isActive());
    // The generation is still current, but the fence is already down, so there is nothing left to
    // expire.
    EXPECT_FALSE(fence.expire(2));

    // Engaging while raised starts a new generation.
    EXPECT_EQ(fence.engage(), 3);
    EXPECT_EQ(fence.engage(), 4);
    // The fence was never lowered between 3 and 4, yet the timer of 3 is stale. Engaging again
    // thus replaces the earlier deadline instead of letting it end the newer hold.
    EXPECT_FALSE(fence.expire(3));
    EXPECT_TRUE(fence.isActive());
    EXPECT_EQ(RecorderSuspendFence::maximumAwakeHoldMs, 60000);
}

}  // namespace
}  // namespace zelvar::audio
