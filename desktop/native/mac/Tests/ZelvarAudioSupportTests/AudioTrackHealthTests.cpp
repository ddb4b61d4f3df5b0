/*
 * Checks the state rules of a recording: the text tokens of its states, the moves its microphone
 * and system tracks may make, and the decisions taken from states and frame counts.
 * AudioRecordingContinuityState holds the recorder and both tracks side by side, and its methods
 * change it in place. The policies only compute an answer from their arguments, while
 * SystemFrameAcceptance also updates the state passed to it. The transition tables build a new
 * state for each row, so rows do not depend on their order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/AudioTrackHealth.h"

namespace zelvar::audio {
namespace {

using State = AudioTrackState;
using Liveness = AudioSourceLivenessDecision;

TEST(AudioRecorderStateTest, RawValuesRoundTripAndRejectOtherTokens) {
    const std::vector<std::pair<AudioRecorderState, std::string>> cases = {
        {AudioRecorderState::starting, "starting"},
        {AudioRecorderState::recording, "recording"},
        {AudioRecorderState::finalizing, "finalizing"},
        {AudioRecorderState::mixing, "mixing"},
        {AudioRecorderState::finalized, "finalized"},
        {AudioRecorderState::error, "error"},
    };
    // Each pair is checked in both directions, so a token changed on one side only cannot slip
    // through.
    for (const auto& [value, raw] : cases) {
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<AudioRecorderState>(raw), value) << raw;
    }
    // Matching is exact: another case, another spelling or a leading space gives an empty result,
    // not a nearest match or a default.
    for (const char* bad : {"", "Recording", "finalised", " error", "stopped"}) {
        EXPECT_FALSE(fromRaw<AudioRecorderState>(bad).has_value()) << bad;
    }
}

TEST(AudioTrackStateTest, RawValuesRoundTripAndRejectOtherTokens) {
    const std::vector<std::pair<State, std::string>> cases = {
        {State::disabled, "disabled"},       {State::starting, "starting"},
        {State::healthy, "healthy"},         {State::recovering, "recovering"},
        {State::unavailable, "unavailable"},
    };
    for (const auto& [value, raw] : cases) {
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<State>(raw), value) << raw;
    }
    // "recording" is a valid token for the recorder but not for a track, so the two enums must not
    // share one lookup.
    for (const char* bad : {"", "Healthy", "unavailable ", "recording"}) {
        EXPECT_FALSE(fromRaw<State>(bad).has_value()) << bad;
    }
}

TEST(AudioRecordingContinuityStateTest, InitialValuesDependOnMicrophone) {
    // The argument tells whether a microphone is used. Without one its track begins as disabled, a
    // state that none of the microphone operations below leaves. The system track begins as
    // starting.
    const AudioRecordingContinuityState without(false);
    EXPECT_EQ(without.recorder, AudioRecorderState::starting);
    EXPECT_EQ(without.mic, State::disabled);
    EXPECT_EQ(without.system, State::starting);
    EXPECT_FALSE(without.writerCompleted);
    EXPECT_FALSE(without.mixdownRecoveryEligible);

    const AudioRecordingContinuityState with(true);
    EXPECT_EQ(with.mic, State::starting);
    EXPECT_NE(with, without);
    EXPECT_EQ(with, AudioRecordingContinuityState(true));
}

TEST(AudioRecordingContinuityStateTest, RecorderOperationsOverwriteAndMixingSetsFlags) {
    AudioRecordingContinuityState state(true);
    state.startRecording();
    EXPECT_EQ(state.recorder, AudioRecorderState::recording);
    state.beginFinalizing();
    EXPECT_EQ(state.recorder, AudioRecorderState::finalizing);
    // The argument sets only mixdownRecoveryEligible; writerCompleted becomes true in either case.
    state.beginMixing(false);
    EXPECT_EQ(state.recorder, AudioRecorderState::mixing);
    EXPECT_TRUE(state.writerCompleted);
    EXPECT_FALSE(state.mixdownRecoveryEligible);
    state.finish(false);
    EXPECT_EQ(state.recorder, AudioRecorderState::finalized);
    // The argument means failure. A second call simply overwrites the first result, so finalized
    // turns into error.
    state.finish(true);
    EXPECT_EQ(state.recorder, AudioRecorderState::error);

    AudioRecordingContinuityState eligible(false);
    // Mixing begins straight from the starting state here, which already shows that no earlier
    // step is demanded.
    eligible.beginMixing(true);
    EXPECT_TRUE(eligible.mixdownRecoveryEligible);
    eligible.markRecordingError();
    EXPECT_EQ(eligible.recorder, AudioRecorderState::error);
    // Only beginMixing touches the flags.
    EXPECT_TRUE(eligible.writerCompleted);
    EXPECT_TRUE(eligible.mixdownRecoveryEligible);
    // The operations do not enforce the order of the recorder states.
    eligible.startRecording();
    EXPECT_EQ(eligible.recorder, AudioRecorderState::recording);
}

// One row of a transition table: put a track into a state, apply a single operation and compare
// the result. The state is written directly into the field, so no sequence of calls is needed to
// reach it.
struct TransitionCase {
    const char* name;
    State from;
    std::function<void(AudioRecordingContinuityState&)> apply;
    State expected;
};

TEST(AudioRecordingContinuityStateTest, MicTransitionsAreGuarded) {
    using S = AudioRecordingContinuityState;
    const auto begin = [](S& s) { s.beginMicRecovery(); };
    const auto healthy = [](S& s) { s.markMicHealthy(); };
    const auto unavailable = [](S& s) { s.markMicUnavailable(); };
    const auto rearm = [](S& s) { s.rearmMicRecovery(); };
    // Disabled is final for all four operations. Unavailable is left only by a rearm, and a rearm
    // does nothing from healthy, starting or disabled. The other three operations act on a track
    // that is starting or healthy, and marking healthy also ends a recovery.
    const std::vector<TransitionCase> cases = {
        {"begin from starting", State::starting, begin, State::recovering},
        {"begin from healthy", State::healthy, begin, State::recovering},
        {"begin keeps disabled", State::disabled, begin, State::disabled},
        {"begin keeps unavailable", State::unavailable, begin, State::unavailable},
        {"healthy from recovering", State::recovering, healthy, State::healthy},
        {"healthy from starting", State::starting, healthy, State::healthy},
        {"healthy keeps disabled", State::disabled, healthy, State::disabled},
        {"healthy keeps unavailable", State::unavailable, healthy, State::unavailable},
        {"unavailable from healthy", State::healthy, unavailable, State::unavailable},
        {"unavailable from starting", State::starting, unavailable, State::unavailable},
        {"unavailable keeps disabled", State::disabled, unavailable, State::disabled},
        {"rearm from unavailable", State::unavailable, rearm, State::recovering},
        {"rearm keeps healthy", State::healthy, rearm, State::healthy},
        {"rearm keeps starting", State::starting, rearm, State::starting},
        {"rearm keeps disabled", State::disabled, rearm, State::disabled},
    };
    for (const auto& c : cases) {
        S state(true);
        state.mic = c.from;
        // Remembered so that the loop can prove a microphone operation leaves the system track
        // alone.
        const State systemBefore = state.system;
        c.apply(state);
        EXPECT_EQ(state.mic, c.expected) << c.name;
        EXPECT_EQ(state.system, systemBefore) << c.name;
    }
}

TEST(AudioRecordingContinuityStateTest, UnavailableMicReturnsOnlyThroughRearm) {
    AudioRecordingContinuityState state(true);
    state.markMicUnavailable();
    // A late report of health must not revive a lost microphone. Only after the rearm has moved
    // the track to recovering does the same call succeed.
    state.markMicHealthy();
    EXPECT_EQ(state.mic, State::unavailable);
    state.rearmMicRecovery();
    state.markMicHealthy();
    EXPECT_EQ(state.mic, State::healthy);
}

TEST(AudioRecordingContinuityStateTest, SystemTransitions) {
    using S = AudioRecordingContinuityState;
    const auto begin = [](S& s) { s.beginSystemRecovery(); };
    const auto arm = [](S& s) { s.armSystemUnproven(); };
    const auto healthy = [](S& s) { s.markSystemHealthy(); };
    const auto unavailable = [](S& s) { s.markSystemUnavailable(); };
    const auto frame = [](S& s) { s.noteSystemFrame(); };
    // The system track is looser than the microphone: from unavailable it can begin recovery or be
    // marked healthy with no rearm. Arming it as unproven sends healthy and recovering back to
    // starting but keeps unavailable. A plain frame promotes only a starting track, so a recovery
    // ends through markSystemHealthy and not through the first frame.
    const std::vector<TransitionCase> cases = {
        {"recovery from unavailable", State::unavailable, begin, State::recovering},
        {"recovery from healthy", State::healthy, begin, State::recovering},
        {"arm from healthy", State::healthy, arm, State::starting},
        {"arm from recovering", State::recovering, arm, State::starting},
        {"arm keeps unavailable", State::unavailable, arm, State::unavailable},
        {"healthy from unavailable", State::unavailable, healthy, State::healthy},
        {"unavailable from healthy", State::healthy, unavailable, State::unavailable},
        {"frame promotes starting", State::starting, frame, State::healthy},
        {"frame keeps recovering", State::recovering, frame, State::recovering},
        {"frame keeps unavailable", State::unavailable, frame, State::unavailable},
    };
    for (const auto& c : cases) {
        S state(true);
        state.system = c.from;
        c.apply(state);
        EXPECT_EQ(state.system, c.expected) << c.name;
        // A state built with true starts its microphone in starting, so any other value means a
        // system operation touched the wrong track.
        EXPECT_EQ(state.mic, State::starting) << c.name;
    }
}

TEST(SystemFrameAcceptanceTest, PromotesOnlyAcceptedFramesOfStartingTrack) {
    struct Case {
        bool accepted;
        State from;
        State expected;
    };
    const std::vector<Case> cases = {
        {true, State::starting, State::healthy},        {false, State::starting, State::starting},
        {true, State::recovering, State::recovering},   {false, State::healthy, State::healthy},
        {true, State::unavailable, State::unavailable},
    };
    for (const auto& c : cases) {
        AudioRecordingContinuityState state(false);
        state.system = c.from;
        // The expected value is a copy of the whole state with one field changed, so a side effect
        // on the recorder, the microphone or the flags would fail the comparison.
        AudioRecordingContinuityState expected = state;
        expected.system = c.expected;
        // The call returns the accepted flag as given, even when the state does not move. An
        // accepted frame on a recovering track returns true and leaves the track recovering.
        EXPECT_EQ(SystemFrameAcceptance::record(c.accepted, state), c.accepted);
        EXPECT_EQ(state, expected) << rawValue(c.from) << " accepted=" << c.accepted;
    }
}

TEST(AudioSourceLivenessPolicyTest, DecisionTable) {
    struct Case {
        State mic;
        std::int64_t micFrames;
        State system;
        std::int64_t systemFrames;
        bool rearm;
        Liveness expected;
    };
    const auto pending = Liveness::pending();
    const auto terminal = Liveness::terminalNoAudioSourceUnavailable();
    const auto onMic = Liveness::continueWithSurvivingSource(AudioCaptureSource::mic);
    const auto onSystem = Liveness::continueWithSurvivingSource(AudioCaptureSource::system);
    // A source counts as surviving only if it is healthy and has delivered at least one frame. A
    // microphone with 480 frames that is recovering is therefore still pending, and so is a
    // healthy one with none. The rearm flag helps only a lost microphone that has frames: with 0
    // frames, or with a disabled microphone, the result is terminal despite the flag.
    const std::vector<Case> cases = {
        // Both lost: a microphone that delivered audio and waits for a rearm keeps it pending.
        {State::unavailable, 480, State::unavailable, 0, true, pending},
        {State::unavailable, 0, State::unavailable, 0, true, terminal},
        {State::unavailable, 480, State::unavailable, 9600, false, terminal},
        // System lost in a recording without microphone.
        {State::disabled, 0, State::unavailable, 9600, false, terminal},
        {State::disabled, 0, State::unavailable, 9600, true, terminal},
        // System lost, microphone carries on once it has frames.
        {State::healthy, 480, State::unavailable, 0, false, onMic},
        {State::healthy, 0, State::unavailable, 0, false, pending},
        {State::starting, 0, State::unavailable, 0, false, pending},
        {State::recovering, 480, State::unavailable, 0, false, pending},
        // Microphone lost, system carries on once it is healthy with frames.
        {State::unavailable, 480, State::healthy, 1, false, onSystem},
        {State::unavailable, 480, State::healthy, 0, false, pending},
        {State::unavailable, 480, State::recovering, 4800, false, pending},
        {State::unavailable, 0, State::starting, 0, false, pending},
        // Nothing lost.
        {State::healthy, 480, State::healthy, 4800, false, pending},
        {State::disabled, 0, State::healthy, 4800, false, pending},
        {State::disabled, 0, State::recovering, 0, false, pending},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioSourceLivenessPolicy::decide(c.mic, c.micFrames, c.system, c.systemFrames,
                                                    c.rearm),
                  c.expected)
            << "mic=" << rawValue(c.mic) << "/" << c.micFrames << " system=" << rawValue(c.system)
            << "/" << c.systemFrames << " rearm=" << c.rearm;
    }
    // Compared with the literal text, so a change to the wording of the reason fails here.
    EXPECT_EQ(AudioSourceLivenessPolicy::terminalReason, "no-audio-source-unavailable");
}

TEST(AudioSourceStopProofPolicyTest, OnlyUnprovenStartingOrRecoveringTracks) {
    struct Case {
        State state;
        std::int64_t frames;
        bool expected;
    };
    // A track is marked unavailable only when it is starting or recovering and its count is
    // exactly zero. One frame is proof enough, and a negative count does not pass for zero.
    const std::vector<Case> cases = {
        {State::recovering, 0, true},   {State::starting, 0, true},
        {State::recovering, 1, false},  {State::starting, 480, false},
        {State::healthy, 0, false},     {State::disabled, 0, false},
        {State::unavailable, 0, false}, {State::recovering, -1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioSourceStopProofPolicy::shouldMarkUnavailable(c.state, c.frames), c.expected)
            << rawValue(c.state) << " frames=" << c.frames;
    }
}

TEST(SystemAudioRecoveryStopPolicyTest, DecisionTable) {
    using D = SystemAudioRecoveryStopDecision;
    struct Case {
        const char* name;
        State state;
        std::int64_t frames;
        std::optional<std::int64_t> last;
        std::int64_t stop;
        std::int64_t maxGap;
        D expected;
    };
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Only a recovering track gets a verdict, and it stays healthy when the time from its last
    // frame to the stop is at most maxGap. With a last frame at 9000 and a limit of 1000, a stop
    // at 10000 passes and one at 10001 does not. A stop at 8999 would give a gap of -1, which is
    // under the limit but still refused. A healthy track stays unchanged even with no last frame
    // and a negative limit.
    const std::vector<Case> cases = {
        {"gap below maximum", State::recovering, 1000, 9000, 9500, 1000, D::preserveHealthy},
        {"gap equal to maximum", State::recovering, 1000, 9000, 10000, 1000, D::preserveHealthy},
        {"gap one above maximum", State::recovering, 1000, 9000, 10001, 1000, D::markUnavailable},
        {"no last frame", State::recovering, 1000, std::nullopt, 10000, 1000, D::markUnavailable},
        {"stop before last frame", State::recovering, 1000, 9000, 8999, 1000, D::markUnavailable},
        {"no frames", State::recovering, 0, 9000, 9000, 1000, D::markUnavailable},
        {"negative last frame", State::recovering, 1000, -1, 0, 1000, D::markUnavailable},
        {"negative maximum", State::recovering, 1000, 9000, 9000, -1, D::markUnavailable},
        {"zero gap zero maximum", State::recovering, 1, 0, 0, 0, D::preserveHealthy},
        {"widest span", State::recovering, 1, 0, kMax, kMax, D::preserveHealthy},
        {"healthy", State::healthy, 0, std::nullopt, 10001, -5, D::unchanged},
        {"starting", State::starting, 1000, 9000, 10000, 1000, D::unchanged},
        {"unavailable", State::unavailable, 1000, 9000, 10000, 1000, D::unchanged},
    };
    for (const auto& c : cases) {
        // The arguments last and stop are times on the same scale, and the widest row subtracts 0
        // from the largest 64-bit value, which still fits without overflow.
        EXPECT_EQ(
            SystemAudioRecoveryStopPolicy::decide(c.state, c.frames, c.last, c.stop, c.maxGap),
            c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace zelvar::audio
