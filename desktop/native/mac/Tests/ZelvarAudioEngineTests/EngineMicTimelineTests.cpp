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

// A gap both sources had, found by the microphone: it is removed from both timelines at once,
// and system audio's next frame is placed against the same anchor instead of finding the gap
// again on its own.
TEST_F(EngineMicTimelineTest, ACommonGapFoundByTheMicrophoneIsFollowedBySystemAudio) {
    // System audio delivered until 12 s before the microphone's frame, the microphone until 9 s
    // before it: 9 s are common.
    Mic::markSystemHealthy(*recorder, 48000, kLastEndMs - 3'000);
    Access::nextExpectedSystemPTS(*recorder) = expected;
    const MT systemOffset = Access::systemOffset(*recorder);

    const auto placed = frame(9'000, 9'000);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(*placed, expected);
    EXPECT_EQ(Access::excludedMs(*recorder), 9'000);
    EXPECT_EQ(Access::systemOffset(*recorder), systemOffset + MT::make(9, 1));
    EXPECT_FALSE(Access::micPendingCommonGap(*recorder));
    EXPECT_TRUE(Access::systemPendingCommonGap(*recorder));
    EXPECT_THAT(lines.all(),
                Contains("mic timing: gap fill rejected reason=common-source-gap delta=9.000s"));

    // System audio's frame captured 10 ms after the microphone's lands 10 ms after it; the gap
    // is not counted a second time.
    const MT raw = systemOffset + expected + MT::make(9'010, 1000);
    EXPECT_EQ(Access::systemGapFrame(*recorder, raw, kLastEndMs + 9'010),
              expected + MT::make(10, 1000));
    EXPECT_EQ(Access::excludedMs(*recorder), 9'000);
    EXPECT_FALSE(Access::systemPendingCommonGap(*recorder));
    EXPECT_FALSE(Access::commonGapAnchored(*recorder));
}

// A microphone frame placed by the wake or common-gap reconcilers is fitted to the synthetic
// silence the mux wrote meanwhile: moved onto its cursor, or joined to it by tail silence.
TEST_F(EngineMicTimelineTest, AFramePlacedAfterAWakeIsFittedToTheMuxCursor) {
    struct Case {
        const char* name;
        std::int64_t placedAfterMuxMs;
        std::optional<std::int64_t> landsAfterMuxMs;  // none: rejected
        std::int64_t offsetMovedMs;
        std::int64_t silenceFrames;
    };
    const Case cases[] = {
        {"before the cursor: moved onto it", -300, 0, -300, 0},
        {"on the cursor", 0, 0, 0, 0},
        {"after the cursor: tail silence", 250, 250, 0, 4000},
        {"over 5 s after: given up", 5'200, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const MT muxNext = expected + MT::make(2, 1);
        setMux(expected, muxNext);
        const MT offsetBefore = Mic::micOffset(*recorder);
        const auto lands =
            Mic::afterAlternateTimeline(*recorder, muxNext + MT::make(c.placedAfterMuxMs, 1000));
        if (c.landsAfterMuxMs) {
            ASSERT_TRUE(lands.has_value());
            EXPECT_EQ(*lands, muxNext + MT::make(*c.landsAfterMuxMs, 1000));
        } else {
            EXPECT_FALSE(lands.has_value());
            EXPECT_EQ(Access::micErrorCode(*recorder), "mux-tail-exceeds-completeness-limit");
        }
        EXPECT_EQ(Mic::micOffset(*recorder) - offsetBefore, MT::make(c.offsetMovedMs, 1000));
        EXPECT_EQ(appendedFrames(), c.silenceFrames);
    }
}

// A 16 kHz buffer of 320 frames whose samples count up from 1, captured `deltaUs` after the
// microphone's cursor.
class EngineMicOverlapTest : public EngineMicTimelineTest {
protected:
    bool appendAt(std::int64_t deltaUs) {
        auto format = platform::audio::AudioFormat::make(platform::audio::CommonFormat::float32,
                                                         16000, 1, false);
        auto buffer = platform::audio::PCMBuffer::make(*format, 320);
        buffer->setFrameLength(320);
        for (int i = 0; i < 320; ++i) buffer->floatChannelData()[0][i] = (i + 1) / 1000.0f;
        const MT raw = Mic::micOffset(*recorder) + expected + MT::make(deltaUs, 1'000'000);
        return Mic::appendBufferAt(*recorder, *buffer, raw.convertScale(1'000'000'000),
                                   kLastEndMs + 1);
    }
};

// The part of a buffer that the track already holds is cut from its head: the rest lands at its
// own time, and nothing is written twice.
TEST_F(EngineMicOverlapTest, AnOverlapIsCutFromTheHeadOfTheBuffer) {
    struct Case {
        const char* name;
        std::int64_t deltaUs;
        bool written;
        std::int64_t firstFrame;  // of the buffer, written at the cursor
    };
    const Case cases[] = {
        {"on the cursor", 0, true, 0},
        {"a third of a frame early: left whole", -20, true, 0},
        {"5 ms early: 80 frames cut", -5'000, true, 80},
        {"5.03 ms early: 80 frames cut", -5'030, true, 80},
        {"wholly overlapped: dropped", -20'000, false, 0},
        {"80 ms early: dropped", -80'000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        EXPECT_EQ(appendAt(c.deltaUs), c.written);
        if (!c.written) {
            EXPECT_TRUE(micAppends().empty());
            EXPECT_EQ(*Mic::nextExpected(*recorder), expected);
            continue;
        }
        ASSERT_EQ(micAppends().size(), 1u);
        const auto& written = micAppends()[0];
        EXPECT_EQ(written.presentationTime, expected);
        EXPECT_EQ(written.frameCount, 320 - c.firstFrame);
        EXPECT_FLOAT_EQ(written.floatChannel(0)[0], (c.firstFrame + 1) / 1000.0f);
        EXPECT_EQ(*Mic::nextExpected(*recorder), expected + MT::make(320 - c.firstFrame, 16000));
    }
}

// An hour of a microphone whose clock runs 1000 ppm fast or slow: every buffer lands within one
// frame of its own capture time, and none overlaps what is written.
TEST_F(EngineMicOverlapTest, AnHourOfADriftingClockStaysAtItsCaptureTime) {
    for (const double ppm : {1000.0, -1000.0}) {
        SCOPED_TRACE(ppm);
        TearDown();
        SetUp();
        Mic::nextExpected(*recorder).reset();
        Mic::lastFrameEnd(*recorder).reset();
        constexpr std::uint32_t kFrames = 2400;  // 50 ms at the nominal 48 kHz
        auto format = platform::audio::AudioFormat::make(platform::audio::CommonFormat::float32,
                                                         48000, 1, false);
        auto buffer = platform::audio::PCMBuffer::make(*format, kFrames);
        buffer->setFrameLength(kFrames);
        std::fill_n(buffer->floatChannelData()[0], kFrames, 0.1f);
        const MT offset = Mic::micOffset(*recorder);
        const double interval = kFrames / (48000.0 * (1 + ppm * 1e-6));
        const MT start = (offset + expected).convertScale(1'000'000'000);
        double worstMs = 0;
        MT end = MT::zero();
        auto& appended = fake->inputs().at(1)->appended;
        const int buffers = static_cast<int>(3600 / interval);
        for (int k = 0; k < buffers; ++k) {
            const auto ns = static_cast<std::int64_t>(std::llround(k * interval * 1e9));
            const MT raw = start + MT::make(ns, 1'000'000'000);
            ASSERT_TRUE(Mic::appendBufferAt(*recorder, *buffer, raw, kLastEndMs + ns / 1'000'000))
                << k;
            ASSERT_EQ(appended.size(), 1u) << k;
            const auto& written = appended[0];
            // The written part begins where its first sample was captured.
            const MT own = raw - offset + MT::make(kFrames - written.frameCount * 3, 48000);
            worstMs =
                std::max(worstMs, std::fabs((written.presentationTime - own).seconds()) * 1e3);
            if (k > 0) {
                ASSERT_GE(written.presentationTime, end) << k;
            }
            end = written.presentationTime + MT::make(written.frameCount, 16000);
            appended.clear();
        }
        EXPECT_LT(worstMs, 1000.0 / 16000);
        EXPECT_NEAR((end - expected).seconds(), buffers * interval, 0.001);
    }
}

// The first buffer after a stall of the callbacks carries the timestamp its stream stopped at,
// so it is placed by its arrival, which carries the latency of the queue. The buffers after it
// carry their capture time again, from the same stream or from one started during the stall:
// each lands at that time whatever the latency of its own arrival, without a second copy of what
// the track already holds.
TEST_F(EngineMicOverlapTest, BuffersAfterAStaleTimestampLandAtTheirCaptureTime) {
    struct Case {
        const char* name;
        std::int64_t staleArrivalLateMs;  // the stale buffer's arrival: late (+) or early (-)
        std::int64_t capturedMs;  // the next buffer's capture, after the stale one's capture
        std::int64_t arrivalMs;   // its arrival, after the stale one's arrival and duration
        std::int64_t writtenFrames;
        std::int64_t preservedMs;  // the gap kept, from the stale buffer's arrival on
    };
    const Case cases[] = {
        {"the same stream, the stale buffer placed late", 25, 100, 5, 1200, 3025},
        {"the same stream, the stale buffer placed early", -20, 100, -3, 1600, 3000},
        {"a stream started during the stall", 25, 40, -40, 240, 3025},
    };
    constexpr std::uint32_t kFrames = 1600;  // 100 ms
    constexpr std::int64_t kStallMs = 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto format = platform::audio::AudioFormat::make(platform::audio::CommonFormat::float32,
                                                         16000, 1, false);
        auto buffer = platform::audio::PCMBuffer::make(*format, kFrames);
        buffer->setFrameLength(kFrames);
        for (std::uint32_t i = 0; i < kFrames; ++i)
            buffer->floatChannelData()[0][i] = static_cast<float>(i + 1) / kFrames;
        auto& appended = fake->inputs().at(1)->appended;
        const auto host = [&](const MT& writerTime) {
            return (Access::systemOffset(*recorder) + writerTime).convertScale(1'000'000'000);
        };

        const std::int64_t staleAtMs = kLastEndMs + kStallMs + c.staleArrivalLateMs;
        ASSERT_TRUE(Mic::appendBufferAt(*recorder, *buffer, host(expected), staleAtMs));
        ASSERT_EQ(appended.size(), 1u);
        const MT staleEnd = *Mic::nextExpected(*recorder);
        EXPECT_EQ(staleEnd, expected + MT::make(kStallMs + c.staleArrivalLateMs + 100, 1000));
        appended.clear();

        const MT captured = expected + MT::make(kStallMs + c.capturedMs, 1000);
        ASSERT_TRUE(
            Mic::appendBufferAt(*recorder, *buffer, host(captured), staleAtMs + 100 + c.arrivalMs));
        ASSERT_EQ(appended.size(), 1u);
        const auto& written = appended[0];
        EXPECT_EQ(written.frameCount, c.writtenFrames);
        const std::int64_t cut = kFrames - written.frameCount;
        EXPECT_FLOAT_EQ(written.floatChannel(0)[0], static_cast<float>(cut + 1) / kFrames);
        EXPECT_EQ(written.presentationTime, captured + MT::make(cut, 16000));
        EXPECT_GE(written.presentationTime, staleEnd);
        EXPECT_EQ(Access::preservedSparseMs(*recorder), c.preservedMs);
    }
}

}  // namespace
}  // namespace zelvar::audio
