/*
 * Checks the recorder's decisions at warmup, when finishing the writer inputs and after a failed
 * append, then the fence that remembers a system source failure and the scheduling of microphone
 * recovery work. The two append-failure tests share one table, in which the other track is the
 * microphone when system audio fails and system audio when the microphone fails. A decision to
 * carry on hands back the signal it was given, and the signals' text forms are fixed separately.
 * The scheduling tests use a virtual dispatcher, so delays pass through fastForwardBy and not in
 * real time.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ZelvarAudioSupport/MicRecoveryQueuePolicy.h"
#include "ZelvarAudioSupport/RecorderLifecyclePolicy.h"
#include "ZelvarAudioSupport/SystemSourceAppendFence.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::audio {
namespace {

using WriterStatus = RecorderLifecyclePolicy::WriterStatus;
using namespace std::chrono_literals;

// The frame count is judged first: without frames the warmup fails whatever the level, even at a
// good -20 dB. Once frames have arrived, the level merely chooses between ready and silent, and a
// silent microphone still counts as available.
TEST(RecorderLifecyclePolicyTest, MicWarmupDecision) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::int64_t frames;
        float db;
        MicWarmupDecision expected;
    };
    // The limit of -90 dB belongs to the silent side: -89.9 is ready and -90 is not. NaN is silent
    // too, while positive infinity is ready, which fits a test for being above the limit, since
    // comparisons with NaN are false. The first row spells the message out, and the next ones use
    // the constant, so together they also fix its text.
    const Case cases[] = {
        {0, -20,
         MicWarmupDecision::failed("microphone unavailable: no microphone frames during warmup")},
        {-5, -20, MicWarmupDecision::failed(std::string(MicWarmupDecision::noFramesMessage))},
        {0, nan, MicWarmupDecision::failed(std::string(MicWarmupDecision::noFramesMessage))},
        {10, -20, MicWarmupDecision::ready()},
        {10, -89.9f, MicWarmupDecision::ready()},
        {10, -90, MicWarmupDecision::silentButAvailable()},
        {10, -120, MicWarmupDecision::silentButAvailable()},
        {10, -inf, MicWarmupDecision::silentButAvailable()},
        {10, nan, MicWarmupDecision::silentButAvailable()},
        {10, inf, MicWarmupDecision::ready()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecorderLifecyclePolicy::micWarmupDecision(c.frames, c.db), c.expected)
            << c.frames << " frames at " << c.db << " dB";
    }
}

TEST(RecorderLifecyclePolicyTest, InputsAreMarkedFinishedOnlyWhileWriting) {
    // A writer that has not started is as unsuitable as one that has ended: unknown gives false
    // just like completed, failed and cancelled.
    const std::pair<WriterStatus, bool> cases[] = {
        {WriterStatus::unknown, false},   {WriterStatus::writing, true},
        {WriterStatus::completed, false}, {WriterStatus::failed, false},
        {WriterStatus::cancelled, false},
    };
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(RecorderLifecyclePolicy::shouldMarkInputsAsFinished(status), expected);
    }
}

// Both append-failure decisions share one rule: the other track carries on alone only with a
// writing writer without error and a healthy other track that has accepted audio.
struct AppendCase {
    const char* name;
    WriterStatus status;
    bool writerHasError;
    AudioTrackState otherState;
    // A single accepted frame is enough proof of audio; the first two table rows differ in nothing
    // but 1 against 0.
    std::int64_t otherFrames;
    bool carriesOn;
};

// Apart from the disabled track, which also has no frames, each refusing row breaks exactly one
// condition and keeps the rest satisfied. That is why the others use 48000 frames: a refusal there
// cannot be blamed on missing audio. When adding a condition, keep this pattern so that a failure
// points at its cause.
const AppendCase kAppendCases[] = {
    {"healthy other track with audio", WriterStatus::writing, false, AudioTrackState::healthy, 1,
     true},
    {"healthy other track without audio", WriterStatus::writing, false, AudioTrackState::healthy, 0,
     false},
    {"recovering other track", WriterStatus::writing, false, AudioTrackState::recovering, 48000,
     false},
    {"unavailable other track", WriterStatus::writing, false, AudioTrackState::unavailable, 48000,
     false},
    {"disabled other track", WriterStatus::writing, false, AudioTrackState::disabled, 0, false},
    {"writer with error", WriterStatus::writing, true, AudioTrackState::healthy, 48000, false},
    {"writer failed", WriterStatus::failed, false, AudioTrackState::healthy, 48000, false},
    {"writer completed", WriterStatus::completed, false, AudioTrackState::healthy, 48000, false},
    {"writer not started", WriterStatus::unknown, false, AudioTrackState::healthy, 48000, false},
    {"writer cancelled", WriterStatus::cancelled, false, AudioTrackState::healthy, 48000, false},
};

TEST(RecorderLifecyclePolicyTest, SystemAppendFailureFencesOnlyWithAProvenMicrophone) {
    // The signal must not influence the choice, so each one runs through all ten rows, giving
    // twenty combinations. It matters only as the reason carried by the fencing decision.
    for (const auto signal : allCases<SystemSourceAppendFailureSignal>()) {
        for (const auto& c : kAppendCases) {
            const auto decision = RecorderLifecyclePolicy::systemSourceAppendFailureDecision(
                signal, c.status, c.writerHasError, c.otherState, c.otherFrames);
            EXPECT_EQ(decision, c.carriesOn
                                    ? SystemSourceAppendFailureDecision::fenceSystemSource(signal)
                                    : SystemSourceAppendFailureDecision::failRecording())
                << c.name << " " << rawValue(signal);
        }
    }
}

TEST(RecorderLifecyclePolicyTest, MicAppendFailureDropsTheMicOnlyWithProvenSystemAudio) {
    const auto signal = MicMuxAppendFailureSignal::writerAppendRejected;
    for (const auto& c : kAppendCases) {
        // The same rows are read from the other side: otherState and otherFrames now describe the
        // system track, and carrying on means recording without the microphone.
        const auto decision = RecorderLifecyclePolicy::micMuxAppendFailureDecision(
            signal, c.status, c.writerHasError, c.otherState, c.otherFrames);
        EXPECT_EQ(decision, c.carriesOn ? MicMuxAppendFailureDecision::markMicUnavailable(signal)
                                        : MicMuxAppendFailureDecision::failRecording())
            << c.name;
    }
}

TEST(RecorderLifecyclePolicyTest, SignalRawValuesRoundTrip) {
    // The text does not follow the enumerator name: writerAppendRejected is written with "failed"
    // here but with "rejected" for the microphone. Deriving one from the other would change the
    // stored form.
    EXPECT_EQ(rawValue(SystemSourceAppendFailureSignal::writerAppendRejected),
              "writer-append-failed");
    EXPECT_EQ(rawValue(SystemSourceAppendFailureSignal::backpressureExhausted),
              "encoder-backpressure-exhausted");
    EXPECT_EQ(rawValue(MicMuxAppendFailureSignal::writerAppendRejected),
              "mux-writer-append-rejected");
    // Guards the loop below, which would pass without checking anything if the list of cases were
    // empty.
    ASSERT_EQ(allCases<SystemSourceAppendFailureSignal>().size(), 2u);
    for (const auto s : allCases<SystemSourceAppendFailureSignal>()) {
        EXPECT_EQ(fromRaw<SystemSourceAppendFailureSignal>(rawValue(s)), s);
    }
    EXPECT_EQ(fromRaw<MicMuxAppendFailureSignal>("mux-writer-append-rejected"),
              MicMuxAppendFailureSignal::writerAppendRejected);
    // Near misses: the endings of the two writer signals are swapped, and one text differs in
    // capitals. Matching is exact, and an unknown text gives std::nullopt instead of a default
    // signal.
    for (const auto* text : {"", "writer-append-rejected", "mux-writer-append-failed",
                             "Encoder-Backpressure-Exhausted"}) {
        EXPECT_EQ(fromRaw<SystemSourceAppendFailureSignal>(text), std::nullopt) << text;
        EXPECT_EQ(fromRaw<MicMuxAppendFailureSignal>(text), std::nullopt) << text;
    }
}

TEST(SystemSourceAppendFenceTest, FirstFailureWinsAndFinishIsClaimedOnce) {
    SystemSourceAppendFence fence;
    EXPECT_FALSE(fence.isFenced());
    EXPECT_EQ(fence.reason(), std::nullopt);
    EXPECT_TRUE(fence.claimSourceFailure(SystemSourceAppendFailureSignal::writerAppendRejected));
    // The later signal is neither accepted nor stored, so the reason keeps naming the failure that
    // raised the fence.
    EXPECT_FALSE(fence.claimSourceFailure(SystemSourceAppendFailureSignal::backpressureExhausted));
    // Repeating the very signal that won is refused as well. A true result therefore reaches one
    // caller, who can act on it once.
    EXPECT_FALSE(fence.claimSourceFailure(SystemSourceAppendFailureSignal::writerAppendRejected));
    EXPECT_TRUE(fence.isFenced());
    EXPECT_EQ(fence.reason(), SystemSourceAppendFailureSignal::writerAppendRejected);

    // The writer input finish is independent of the failure claim.
    EXPECT_FALSE(fence.isWriterInputFinished());
    EXPECT_TRUE(fence.claimWriterInputFinish());
    EXPECT_FALSE(fence.claimWriterInputFinish());
    EXPECT_TRUE(fence.isWriterInputFinished());

    // The opposite order: finishing the input first neither raises the fence nor blocks a later
    // failure claim.
    SystemSourceAppendFence finishedFirst;
    EXPECT_TRUE(finishedFirst.claimWriterInputFinish());
    EXPECT_FALSE(finishedFirst.isFenced());
    EXPECT_TRUE(
        finishedFirst.claimSourceFailure(SystemSourceAppendFailureSignal::backpressureExhausted));
}

TEST(MicRecoveryQueuePolicyTest, HopsDeadlineThenStateThenWorkQueue) {
    struct Case {
        const char* name;
        double afterSeconds;
        bool shouldRun;
        std::chrono::milliseconds expectedDelay;
    };
    // A negative or NaN delay becomes 0 ms rather than cancelling the work. A quarter of a second
    // keeps its fraction as 250 ms, so the conversion must not round to whole seconds.
    const Case cases[] = {
        {"wanted after 2 s", 2.0, true, 2000ms},
        {"no longer wanted", 2.0, false, 2000ms},
        {"fractional delay", 0.25, true, 250ms},
        {"negative delay", -1.0, true, 0ms},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), true, 0ms},
    };
    for (const auto& c : cases) {
        platform::VirtualDispatcher dispatcher;
        auto state = dispatcher.makeSerialQueue("state");
        auto deadline = dispatcher.makeSerialQueue("deadline");
        auto work = dispatcher.makeSerialQueue("mic-work");
        const auto start = dispatcher.now();
        std::vector<std::string> steps;
        std::optional<platform::AwakeTime> askedAt;
        // The question is asked on the state queue when the delay has passed, and the work then
        // moves to its own queue. The callbacks capture locals by reference, which holds because
        // fastForwardBy runs them before this iteration ends.
        MicRecoveryQueuePolicy::schedule(
            c.afterSeconds, *state, *deadline, *work,
            [&] {
                steps.push_back("shouldRun@" + platform::DispatchQueue::current()->label());
                askedAt = dispatcher.now();
                return c.shouldRun;
            },
            [&] { steps.push_back("work@" + platform::DispatchQueue::current()->label()); });
        EXPECT_TRUE(steps.empty()) << c.name;  // never synchronous
        // Five virtual seconds exceed the longest delay of two, so anything still missing
        // afterwards was dropped and not merely late.
        dispatcher.fastForwardBy(5s);
        // The question is expected even when the answer is no; the answer decides about the second
        // step alone.
        std::vector<std::string> expected = {"shouldRun@state"};
        if (c.shouldRun) expected.push_back("work@mic-work");
        EXPECT_EQ(steps, expected) << c.name;
        ASSERT_TRUE(askedAt.has_value()) << c.name;
        EXPECT_EQ(*askedAt - start, c.expectedDelay) << c.name;
    }
}

TEST(MicRecoveryQueuePolicyTest, StateQueueMayDoubleAsDeadlineQueue) {
    platform::VirtualDispatcher dispatcher;
    auto state = dispatcher.makeSerialQueue("state");
    auto work = dispatcher.makeSerialQueue("mic-work");
    bool wanted = true;
    int runs = 0;
    // One serial queue plays both roles here, so the hop from deadline to state must be
    // asynchronous: a serial queue that waits for itself never gets on.
    MicRecoveryQueuePolicy::schedule(
        2.0, *state, *state, *work, [&] { return wanted; }, [&] { ++runs; });
    // A change of mind on the state queue before the deadline drops the work.
    state->asyncAfter(1999ms, [&] { wanted = false; });
    // At 1999 ms the flag turns false, and at 2000 ms the question is asked and answered no. Had
    // the answer been read at scheduling time, when it was still true, the work would have run.
    dispatcher.fastForwardBy(3s);
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace zelvar::audio
