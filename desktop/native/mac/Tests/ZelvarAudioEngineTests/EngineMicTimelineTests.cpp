// Microphone frames on the shared media timeline: the gap rules, gap silence, the mux tail that
// closes an outage covered by synthetic silence, and the synthetic silence of an outage itself.
#include "MicEngineFixture.h"

namespace zelvar::audio {
namespace {

using ::testing::Contains;
using testing::MicEngineTest;

class EngineMicTimelineTest : public MicEngineTest {
protected:
    // A recording whose microphone started but delivers nothing: the tests place the frames.
    void SetUp() override {
        MicEngineTest::SetUp();
        ASSERT_TRUE(world->setCallbacksStopped("quiet-mic", true));
        makeRecording("quiet-mic");
        start();
        expected = *Access::sessionStartPTS(*recorder) + MT::make(1, 1);
        Mic::nextExpected(*recorder) = expected;
        Mic::lastFrameEnd(*recorder) = kLastEndMs;
    }
    std::int64_t appendedFrames() const { return micFramesWritten(); }
    // A frame `deltaMs` after the cursor that arrived `observedMs` after the last frame ended.
    std::optional<MT> frame(std::int64_t deltaMs, std::int64_t observedMs) {
        return Mic::micGapFrame(*recorder, expected + MT::make(deltaMs, 1000),
                                kLastEndMs + observedMs);
    }
    void setMux(const MT& start, const MT& next) {
        Mic::mux(*recorder).startPTS = start;
        Mic::mux(*recorder).nextPTS = next;
    }

    static constexpr std::int64_t kLastEndMs = 50'000;
    MT expected;
};

TEST_F(EngineMicTimelineTest, FramesArePlacedByTheirGapAndTheObservedTime) {
    struct Case {
        const char* name;
        std::int64_t deltaMs;
        std::int64_t observedMs;
        std::optional<std::int64_t> placedAfterCursorMs;  // none: rejected
        std::int64_t silenceFrames;
        std::int64_t offsetMovedMs;
        std::int64_t preservedMs;
        const char* line;
    };
    const Case cases[] = {
        {"40 ms late: kept", 40, 40, 40, 0, 0, 0, nullptr},
        {"60 ms late: filled", 60, 60, 60, 960, 0, 0, "mic gap: inserted 0.060s silence"},
        {"80 ms early: clamped", -80, 0, 0, 0, 0, 0, "mic timing: overlap 0.080s"},
        {"7 s timestamp jump: re-anchored", 7000, 500, 0, 0, 7000, 0,
         "mic timing: gap fill rejected reason=pts-outlier delta=7.000s"},
        {"3 s late after 1.5 s: the real gap kept", 3000, 1500, 1500, 0, 1500, 1500,
         "mic timing: gap fill rejected reason=pts-outlier-with-real-gap delta=3.000s"},
        {"9 s real gap, nothing to measure it by", 9000, 9000, std::nullopt, 0, 0, 0,
         "mic timing: gap fill rejected reason=unpaced-source-gap delta=9.000s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const MT offsetBefore = Mic::micOffset(*recorder);
        const auto placed = frame(c.deltaMs, c.observedMs);
        if (c.placedAfterCursorMs) {
            ASSERT_TRUE(placed.has_value());
            EXPECT_EQ(*placed, expected + MT::make(*c.placedAfterCursorMs, 1000));
        } else {
            EXPECT_FALSE(placed.has_value());
            EXPECT_EQ(Access::micErrorCode(*recorder), "source-gap-without-trusted-mux-clock");
            EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::unavailable);
        }
        EXPECT_EQ(appendedFrames(), c.silenceFrames);
        EXPECT_NEAR((Mic::micOffset(*recorder) - offsetBefore).seconds() * 1000, c.offsetMovedMs,
                    0.5);
        EXPECT_EQ(Access::preservedSparseMs(*recorder), c.preservedMs);
        if (c.line) {
            EXPECT_THAT(lines.all(), Contains(c.line));
        }
    }
}

// After synthetic silence covered part of an outage, only the uncovered part counts, and it is
// closed with tail silence on the mux cursor.
TEST_F(EngineMicTimelineTest, AFrameAfterSyntheticSilenceClosesTheTail) {
    // Two seconds of synthetic silence; the frame comes 2.4 s after the last real one ended
    // with a writer time 4 s after the mux cursor: 0.4 s are uncovered.
    setMux(expected, expected + MT::make(2, 1));
    const auto placed = frame(6000, 2400);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(*placed, expected + MT::make(2400, 1000));
    EXPECT_EQ(appendedFrames(), 6400);
    EXPECT_EQ(*Mic::mux(*recorder).nextPTS, expected + MT::make(2400, 1000));
    // The frame lands at the tail's end: the offset absorbed the rest of the jump.
    EXPECT_EQ(Mic::micOffset(*recorder), MT::make(3600, 1000));
    EXPECT_THAT(lines.all(), Contains("mic timing: gap fill rejected "
                                      "reason=pts-outlier-with-real-gap delta=4.000s"));
}

TEST_F(EngineMicTimelineTest, AnUncoveredTailOverFiveSecondsGivesTheMicrophoneUp) {
    setMux(expected, expected + MT::make(2, 1));
    EXPECT_FALSE(frame(8500, 8500).has_value());
    EXPECT_EQ(Access::micErrorCode(*recorder), "mux-tail-exceeds-completeness-limit");
    EXPECT_EQ(Access::coreState(*recorder).continuity().mic, AudioTrackState::unavailable);
    EXPECT_EQ(appendedFrames(), 0);
}

TEST_F(EngineMicTimelineTest, GapSilenceIsBoundedAndCountedInWholeFrames) {
    EXPECT_TRUE(Mic::appendSilence(*recorder, MT::zero(), expected));
    EXPECT_TRUE(Mic::appendSilence(*recorder, MT::make(-5, 1000), expected));
    EXPECT_EQ(appendedFrames(), 0);
    EXPECT_FALSE(Mic::appendSilence(*recorder, MT::make(5001, 1000), expected));
    EXPECT_THAT(lines.all(),
                Contains("mic gap: rejected unbounded silence reason=gap duration=5.001s"));
    EXPECT_EQ(appendedFrames(), 0);

    EXPECT_TRUE(Mic::appendSilence(*recorder, MT::make(2500, 1000), expected));
    ASSERT_EQ(micAppends().size(), 3u);
    EXPECT_EQ(micAppends()[0].frameCount, 16000);
    EXPECT_EQ(micAppends()[2].frameCount, 8000);
    EXPECT_EQ(micAppends()[2].presentationTime, expected + MT::make(32000, 16000));
    EXPECT_EQ(*Mic::nextExpected(*recorder), expected + MT::make(2500, 1000));
    for (const auto& b : micAppends())
        for (std::int64_t i = 0; i < b.frameCount; ++i) ASSERT_EQ(b.floatChannel(0)[i], 0.0f);
}

// A tail is written four seconds per call at most; the next call continues from the cursor.
TEST_F(EngineMicTimelineTest, ALongTailIsWrittenOverTwoCalls) {
    Mic::mux(*recorder).nextPTS = expected;
    EXPECT_FALSE(Mic::muxTail(*recorder, MT::make(4500, 1000), expected).has_value());
    EXPECT_EQ(appendedFrames(), 4 * 16000);
    ASSERT_TRUE(Mic::mux(*recorder).nextPTS.has_value());
    const MT cursor = *Mic::mux(*recorder).nextPTS;
    EXPECT_EQ(cursor, expected + MT::make(4, 1));
    // Not at the cursor: refused, nothing written.
    EXPECT_FALSE(Mic::muxTail(*recorder, MT::make(500, 1000), expected).has_value());
    EXPECT_EQ(appendedFrames(), 4 * 16000);
    const auto end = Mic::muxTail(*recorder, MT::make(500, 1000), cursor);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, expected + MT::make(4500, 1000));
    EXPECT_EQ(appendedFrames(), 4 * 16000 + 8000);
}

TEST_F(EngineMicTimelineTest, AWriterThatStoppedWritingFailsTheSyntheticAppend) {
    Mic::mux(*recorder).nextPTS = expected;
    recorder->stateQueue().sync([&] { fake->finishWriting(); });
    EXPECT_FALSE(Mic::muxTail(*recorder, MT::make(1, 1), expected).has_value());
    ASSERT_TRUE(Access::failure(*recorder).has_value());
    EXPECT_EQ(Access::failure(*recorder)->message,
              "mic container maintenance: writer-global-or-ambiguous");
}

// A microphone-only outage: while system audio goes on, the microphone track is carried by one
// second of synthetic silence each time a second is due, three seconds behind.
TEST_F(EngineMicTimelineTest, AnOutageIsCarriedBySyntheticSilenceBehindSystemAudio) {
    // The microphone delivered before; system audio is healthy and delivering.
    auto& core = Access::coreState(*recorder);
    auto evidence = core.microphoneEvidence();
    evidence.record(1'700'000'000.0, 16000, 1000.0);
    core.replaceMicrophoneEvidence(evidence);
    auto continuity = core.continuity();
    continuity.markMicHealthy();
    core.replaceContinuity(continuity);
    Mic::markSystemHealthy(*recorder, 48000, driver.monotonicNowMs());

    Mic::advanceMux(*recorder, expected + MT::make(3999, 1000));
    EXPECT_EQ(appendedFrames(), 0);
    Mic::advanceMux(*recorder, expected + MT::make(4, 1));
    EXPECT_EQ(appendedFrames(), 16000);
    EXPECT_EQ(Mic::mux(*recorder).startPTS, expected);
    EXPECT_EQ(Mic::mux(*recorder).nextPTS, expected + MT::make(1, 1));
    // At most one chunk per call, and only once another second is due.
    Mic::advanceMux(*recorder, expected + MT::make(4500, 1000));
    EXPECT_EQ(appendedFrames(), 16000);
    Mic::advanceMux(*recorder, expected + MT::make(9, 1));
    EXPECT_EQ(appendedFrames(), 32000);
    // The cursor of real audio did not move: the mux is tracked apart.
    EXPECT_EQ(*Mic::nextExpected(*recorder), expected);
}

}  // namespace
}  // namespace zelvar::audio
