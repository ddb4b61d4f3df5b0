// Gap reconciliation of system frames, the gap silence of the system track, the system sample
// append it goes through (owners, refusals, bounded backpressure, the source fence) and the
// one-time stop-fill skip line.
#include <gmock/gmock.h>

#include <functional>

#include "EngineFixture.h"
#include "zelvar/platform/media/fake_media.h"

namespace zelvar::audio {
namespace {

using platform::media::AssetWriterStatus;
using platform::media::FakeAssetWriter;
using platform::media::MediaTime;
using testing::EngineTest;
using Owner = SystemAudioRecorderTestAccess::Owner;

// Holds a recorder on a fake writer that keeps each appended sample, so tests can read back exact
// times, frame counts and sample values. Tests call open once per case, and reset the recorder
// between cases.
class EngineSilenceTest : public EngineTest {
protected:
    // A recording on the fake writer with formats, writer and session in place.
    void open(bool includeMic = false) {
        // A microphone selection is supplied only when the microphone is included. The lambda runs
        // when the recorder creates its writer, which is why fake is not usable before the set-up
        // below has finished.
        make(options(includeMic, includeMic ? std::optional(selection()) : std::nullopt),
             [this](const std::filesystem::path&) {
                 auto w = std::make_unique<FakeAssetWriter>();
                 // Keeps a plain pointer before ownership moves to the recorder in the return.
                 fake = w.get();
                 return std::expected<std::unique_ptr<platform::media::AssetWriter>,
                                      platform::PlatformError>(std::move(w));
             });
        Access::setupFormatsAndWriter(*recorder);
        // The downcast holds because the factory above supplies a FakeAssetWriter, whose inputs
        // are of this type.
        systemInput = static_cast<FakeAssetWriter::Input*>(Access::systemInput(*recorder));
        // The session start is the time from which the silence tests write; it has to be read
        // after the set-up that establishes it.
        at = *Access::sessionStartPTS(*recorder);
    }
    std::vector<std::int64_t> systemFrames() const {
        std::vector<std::int64_t> frames;
        for (const auto& s : systemInput->appended) frames.push_back(s.frameCount);
        return frames;
    }
    // Gives nullopt when the recording has not failed, so a test can compare the message and the
    // presence of a failure in one step.
    std::optional<std::string> failureMessage() {
        const auto& f = Access::failure(*recorder);
        return f ? std::optional(f->message) : std::nullopt;
    }

    // Neither pointer owns its object. Both must be left alone after recorder.reset() until the
    // next open sets them again.
    FakeAssetWriter* fake = nullptr;
    FakeAssetWriter::Input* systemInput = nullptr;
    MediaTime at;
};

TEST_F(EngineSilenceTest, GapSilenceIsWrittenInWholeFramesOfAtMostOneSecond) {
    struct Case {
        const char* name;
        MediaTime duration;
        std::vector<std::int64_t> frames;
        std::string line;
    };
    // At 48000 frames per second, 2.5 s is 120000 frames, split as 48000 + 48000 + 24000. Five
    // seconds is the longest gap still filled. The printed duration is the requested one, which is
    // why the one-frame fill reads 0.000s.
    const Case cases[] = {
        {"2.5 s",
         MediaTime::make(2500, 1000),
         {48000, 48000, 24000},
         "system gap: inserted 2.500s silence reason=gap"},
        {"5 s",
         MediaTime::make(5, 1),
         {48000, 48000, 48000, 48000, 48000},
         "system gap: inserted 5.000s silence reason=gap"},
        // 0.7 s is 33600 frames; 48000 * 0.7 in floating point is just below that.
        {"0.7 s",
         MediaTime::make(7, 10),
         {33600},
         "system gap: inserted 0.700s silence reason=gap"},
        {"1/3 s", MediaTime::make(1, 3), {16000}, "system gap: inserted 0.333s silence reason=gap"},
        // A duration of a fraction of a frame still writes one.
        {"tiny",
         MediaTime::make(1, 1'000'000),
         {1},
         "system gap: inserted 0.000s silence reason=gap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        auto cursor = Access::systemSilence(*recorder, c.duration, at, "gap");
        ASSERT_TRUE(cursor);
        EXPECT_EQ(systemFrames(), c.frames);
        std::int64_t total = 0;
        for (std::size_t i = 0; i < systemInput->appended.size(); ++i) {
            // Each chunk starts where the frames before it end, exactly.
            EXPECT_EQ(systemInput->appended[i].presentationTime,
                      at + MediaTime::make(total, 48000));
            const auto& sample = systemInput->appended[i];
            for (std::size_t ch = 0; ch < 2; ++ch)
                for (std::int64_t f = 0; f < sample.frameCount; ++f)
                    ASSERT_EQ(sample.floatChannel(ch)[f], 0.0f);
            total += c.frames[i];
        }
        // The cursor follows the frames written, not the duration asked for: the tiny case asks
        // for 1 µs but advances by 1/48000 s. Returning the requested end would make the next
        // sample overlap that frame.
        EXPECT_EQ(*cursor, at + MediaTime::make(total, 48000));
        EXPECT_EQ(Access::nextExpectedSystemPTS(*recorder), cursor);
        // Takes the newest line, so the check does not depend on whether lines of earlier cases
        // are still held.
        EXPECT_EQ(lines.starting("system gap: inserted").back(), c.line);
        EXPECT_FALSE(Access::failure(*recorder));
        recorder.reset();
    }
}

TEST_F(EngineSilenceTest, ManySmallFillsAddUpToTheirFrameCount) {
    open();
    // A tenth of a second, ten thousand times over: the cursor must land on 1000 s exactly.
    MediaTime cursor = at;
    // Each call starts at the cursor the previous one returned. A tenth of a second is 4800
    // frames, giving 48,000,000 in total. Binary floating point cannot hold 0.1 exactly, so a
    // cursor summed in seconds could drift off the frame grid.
    for (int i = 0; i < 10'000; ++i) {
        auto next = Access::systemSilence(*recorder, MediaTime::make(1, 10), cursor, "gap");
        ASSERT_TRUE(next);
        cursor = *next;
    }
    EXPECT_EQ(cursor - at, MediaTime::make(1000, 1));
    std::int64_t frames = 0;
    for (auto f : systemFrames()) frames += f;
    EXPECT_EQ(frames, 48'000'000);
    // Ten lines, then the line is no longer printed.
    EXPECT_EQ(lines.starting("system gap: inserted").size(), 10u);
}

TEST_F(EngineSilenceTest, NothingIsWrittenForEmptyOrUnboundedGaps) {
    struct Case {
        const char* name;
        MediaTime duration;
        // True where there is nothing to fill and the caller gets its own start time back; false
        // where the gap is refused and the result is nullopt. Callers must tell these apart,
        // because only the second is a rejection.
        bool returnsAt;
        std::optional<std::string> line;
    };
    // The limit lies just above the 5 s case that is filled in full: one millisecond more is
    // refused outright rather than shortened.
    const Case cases[] = {
        {"zero", MediaTime::zero(), true, std::nullopt},
        {"negative", MediaTime::make(-1, 10), true, std::nullopt},
        {"invalid", MediaTime::invalid(), true, std::nullopt},
        {"5.001 s", MediaTime::make(5001, 1000), false,
         "system gap: rejected unbounded silence reason=gap duration=5.001s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        auto cursor = Access::systemSilence(*recorder, c.duration, at, "gap");
        EXPECT_EQ(cursor, c.returnsAt ? std::optional(at) : std::nullopt);
        EXPECT_TRUE(systemInput->appended.empty());
        // Neither result may set the expected time, since no frame was written to move it.
        EXPECT_FALSE(Access::nextExpectedSystemPTS(*recorder));
        EXPECT_FALSE(Access::failure(*recorder));
        if (c.line) {
            EXPECT_THAT(lines.all(), ::testing::Contains(*c.line));
        }
        recorder.reset();
    }
}

TEST_F(EngineSilenceTest, StopFillFailuresFailTheRecording) {
    struct Case {
        const char* name;
        // Puts the fake into the refusing state after open, so the set-up itself still succeeds.
        std::function<void(FakeAssetWriter&, FakeAssetWriter::Input&)> arrange;
        std::string message;
    };
    // Three different refusals: the input is not ready, the very first append (index 0) is
    // rejected, or the writer has left the writing state. Each has its own message, and one
    // refusal is enough to fail the stop fill.
    const Case cases[] = {
        {"input not ready", [](auto&, auto& input) { input.ready = false; },
         "system stop fill: input not ready"},
        {"input refuses", [](auto& writer, auto&) { writer.failAppendAt = 0; },
         "system stop fill: writer append rejected"},
        {"writer not writing", [](auto& writer, auto&) { writer.cancelWriting(); },
         "system stop fill: writer-global-or-ambiguous"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        c.arrange(*fake, *systemInput);
        // The owner decides what a refusal means. For a capture append an input that is not ready
        // is tolerated for a while, but for the stop fill it fails the recording at once.
        auto cursor =
            Access::systemSilence(*recorder, MediaTime::make(1, 10), at, "stop", Owner::stopFill);
        EXPECT_FALSE(cursor);
        EXPECT_EQ(failureMessage(), c.message);
        // The failure belongs to the whole recording, so the system source is not fenced as well.
        EXPECT_FALSE(Access::systemFenced(*recorder));
        recorder.reset();
    }
}

// A writer that has failed by itself before the next system append (its own thread hit a full
// disk) fails the recording with the writer's error in the message, for either owner.
TEST_F(EngineSilenceTest, AWriterThatFailedOnItsOwnNamesItsErrorInTheFailure) {
    // The two owners differ in the message prefix only; the writer's own error text follows it in
    // both.
    const struct {
        Owner owner;
        const char* reason;
        std::string prefix;
    } cases[] = {
        {Owner::capture, "gap", "system append: writer-global-or-ambiguous: "},
        {Owner::stopFill, "stop", "system stop fill: writer-global-or-ambiguous: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        open();
        // The append below goes straight to the input, past the recorder. That leaves the writer
        // failed with an error while the recorder has not yet noticed, so the silence call is the
        // first to find out.
        fake->failAppendAt = 0;
        ASSERT_FALSE(
            systemInput->append(platform::media::SampleBuffer::makeFloat32(at, 480, 48000, 2)));
        ASSERT_TRUE(fake->error());
        EXPECT_FALSE(
            Access::systemSilence(*recorder, MediaTime::make(1, 10), at, c.reason, c.owner));
        EXPECT_EQ(failureMessage(), c.prefix + fake->error()->description);
        // The rejected sample is not kept by the fake, and the recorder must not add another after
        // it.
        EXPECT_TRUE(systemInput->appended.empty());
        recorder.reset();
    }
}

TEST_F(EngineSilenceTest, RefusedCaptureBuffersAreDroppedThenFenceOrFail) {
    struct Case {
        const char* name;
        bool micHealthy;
        bool fenced;
    };
    // The same run of refusals ends differently depending on whether a healthy microphone can
    // carry the recording on.
    const Case cases[] = {{"microphone healthy", true, true}, {"no microphone", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.micHealthy);
        if (c.micHealthy) {
            // The state is read out, changed and put back through replaceContinuity. The evidence
            // below is handled the same way, and with both in place the fence line reports
            // micProof=true.
            auto continuity = Access::coreState(*recorder).continuity();
            continuity.markMicHealthy();
            Access::coreState(*recorder).replaceContinuity(continuity);
            auto evidence = Access::coreState(*recorder).microphoneEvidence();
            evidence.record(1'700'000'000.0, 160, 10.0);
            Access::coreState(*recorder).replaceMicrophoneEvidence(evidence);
        }
        systemInput->ready = false;
        // Fifty refusals in a row are only counted and dropped: each returns nullopt, with no
        // fence and no failure.
        for (int i = 1; i <= 50; ++i)
            EXPECT_FALSE(Access::systemSilence(*recorder, MediaTime::make(1, 100), at, "gap"));
        EXPECT_FALSE(Access::failure(*recorder));
        EXPECT_FALSE(Access::systemFenced(*recorder));
        EXPECT_EQ(lines.starting("system append: input not ready; bounded drop count=").back(),
                  "system append: input not ready; bounded drop count=50");

        // The 51st refusal exhausts the allowance.
        EXPECT_FALSE(Access::systemSilence(*recorder, MediaTime::make(1, 100), at, "gap"));
        EXPECT_EQ(Access::systemFenced(*recorder), c.fenced);
        // Fencing gives up the system track alone: its input is finished and its state becomes
        // unavailable, while the recording has no failure and goes on with the microphone.
        if (c.fenced) {
            EXPECT_FALSE(Access::failure(*recorder));
            EXPECT_EQ(Access::systemErrorCode(*recorder), "encoder-backpressure-exhausted");
            EXPECT_TRUE(systemInput->finished);
            EXPECT_EQ(Access::coreState(*recorder).continuity().system,
                      AudioTrackState::unavailable);
            EXPECT_THAT(lines.all(),
                        ::testing::Contains("system_audio_failed_continue_mic "
                                            "reason=encoder-backpressure-exhausted phase=append "
                                            "writerStatus=writing micProof=true"));
            // Once fenced, nothing reaches the writer any more.
            systemInput->ready = true;
            EXPECT_FALSE(Access::systemSilence(*recorder, MediaTime::make(1, 100), at, "gap"));
            EXPECT_TRUE(systemInput->appended.empty());
        } else {
            // Without a microphone there is no other source to continue with, so the same
            // exhaustion becomes a failure of the recording.
            ASSERT_TRUE(failureMessage());
            EXPECT_EQ(*failureMessage(),
                      "system append: writer-global-or-ambiguous "
                      "signal=encoder-backpressure-exhausted");
        }
        recorder.reset();
    }
}

TEST_F(EngineSilenceTest, TheStopFillSkipLineIsPrintedOnceAndOnlyAtStop) {
    open();
    // A skip for a reason other than "stop" prints nothing and must not use up the single line,
    // which the next call still prints.
    Access::stopFillSkipped(*recorder, SystemStopFillSkipReason::withinJitter, 40, "route");
    EXPECT_TRUE(lines.starting("system timing: stop fill skipped").empty());
    Access::stopFillSkipped(*recorder, SystemStopFillSkipReason::exceedsCompletenessLimit, 7250,
                            "stop");
    // This second skip at stop is swallowed, so the line below keeps the first reason and its 7250
    // ms as 7.250s.
    Access::stopFillSkipped(*recorder, SystemStopFillSkipReason::noAcceptedFrames, std::nullopt,
                            "stop");
    EXPECT_EQ(lines.starting("system timing: stop fill skipped"),
              std::vector<std::string>{
                  "system timing: stop fill skipped reason=exceeds-completeness-limit "
                  "delta=7.250s"});
}

TEST_F(EngineSilenceTest, SystemFramesArePlacedByTheirGapAndTheObservedTime) {
    // The next system frame is expected at 100 000 ms on the writer's timeline. Placement compares
    // two distances: the timestamp's from this point, and the arrival's from the 10 000 ms end of
    // the last frame.
    const MediaTime expected = MediaTime::make(100'000, 1000);
    auto ms = [](std::int64_t v) { return MediaTime::make(v, 1000); };
    struct Case {
        const char* name;
        bool includeMic;
        // End of the last microphone frame on the same clock as acceptedAtMs. It shows whether the
        // microphone kept running through the gap: 16 900 against an arrival at 17 000 means it
        // did, 10 000 means it stopped too.
        std::optional<std::int64_t> micLastEnd;
        std::int64_t rawMs;         // offset 0, so also the writer time before placement
        std::int64_t acceptedAtMs;  // the last system frame ended at 10 000 ms
        // Where the frame lands after the offset is subtracted: raw 107 000 with offset 7 000
        // gives 100 000, and raw 100 020 with offset -2 480 gives 102 500.
        std::optional<MediaTime> placed;
        MediaTime systemOffset;
        MediaTime micOffset;
        // Only the short gap is filled: 40 ms at 48000 frames per second is 1920 frames.
        std::vector<std::int64_t> silenceFrames;
        // Gap time left in the timeline without silence written for it, as when the microphone
        // went on or the clock passed while timestamps did not.
        std::int64_t preservedMs;
        // Time removed from the timeline because no source delivered anything. It counts the 7 000
        // ms that passed on the clock, while the offsets move by the 7 200 ms of the timestamps.
        std::int64_t excludedMs;
        std::optional<std::string> line;
    };
    // A timestamp 7 s ahead after only 10 ms of real time is a jump, so an offset cancels it. A
    // stamp only 20 ms ahead after 2.5 s of real time is moved later instead. A gap that both
    // distances confirm is kept if the microphone ran on, and closed up if nothing was recorded.
    const Case cases[] = {
        {"on time",
         false,
         std::nullopt,
         100'005,
         10'005,
         ms(100'005),
         ms(0),
         ms(0),
         {},
         0,
         0,
         std::nullopt},
        {"short gap filled",
         false,
         std::nullopt,
         100'040,
         10'040,
         ms(100'040),
         ms(0),
         ms(0),
         {1920},
         0,
         0,
         "system gap: inserted 0.040s silence reason=gap"},
        {"overlap clamped",
         false,
         std::nullopt,
         99'920,
         10'000,
         expected,
         ms(0),
         ms(0),
         {},
         0,
         0,
         "system timing: overlap 0.080s"},
        {"timestamp jump without time passing",
         false,
         std::nullopt,
         107'000,
         10'010,
         expected,
         ms(7'000),
         ms(0),
         {},
         0,
         0,
         "system timing: gap fill rejected reason=pts-outlier delta=7.000s"},
        {"time passed the timestamps missed",
         false,
         std::nullopt,
         100'020,
         12'500,
         ms(102'500),
         ms(-2'480),
         ms(0),
         {},
         2'500,
         0,
         "system timing: gap fill rejected reason=pts-outlier-with-real-gap delta=0.020s"},
        {"long gap of system audio only",
         true,
         16'900,
         107'200,
         17'000,
         ms(107'200),
         ms(0),
         ms(0),
         {},
         7'200,
         0,
         "system timing: gap fill rejected reason=real-source-gap delta=7.200s"},
        {"long gap of both sources",
         true,
         10'000,
         107'200,
         17'000,
         expected,
         ms(7'200),
         ms(7'200),
         {},
         0,
         7'000,
         "system timing: gap fill rejected reason=common-source-gap delta=7.200s"},
        {"long gap of a system-only recording",
         false,
         std::nullopt,
         107'200,
         17'000,
         expected,
         ms(7'200),
         ms(7'200),
         {},
         0,
         7'000,
         "system timing: gap fill rejected reason=common-source-gap delta=7.200s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.includeMic);
        // The anchors are set directly instead of by playing frames, so each case controls both
        // distances exactly. All three must be in place before the frame is placed.
        Access::nextExpectedSystemPTS(*recorder) = expected;
        Access::systemLastFrameEnd(*recorder) = 10'000;
        Access::micLastFrameEnd(*recorder) = c.micLastEnd;

        auto placed = Access::systemGapFrame(*recorder, ms(c.rawMs), c.acceptedAtMs);

        EXPECT_EQ(placed, c.placed);
        EXPECT_EQ(Access::systemOffset(*recorder), c.systemOffset);
        EXPECT_EQ(Access::micOffset(*recorder), c.micOffset);
        EXPECT_EQ(systemFrames(), c.silenceFrames);
        if (!c.silenceFrames.empty()) {
            // The silence begins where the last frame ended, so with its 40 ms it reaches exactly
            // to the frame placed at 100 040.
            EXPECT_EQ(systemInput->appended[0].presentationTime, expected);
        }
        EXPECT_EQ(Access::preservedSparseMs(*recorder), c.preservedMs);
        EXPECT_EQ(Access::excludedMs(*recorder), c.excludedMs);
        if (c.line) {
            EXPECT_THAT(lines.all(), ::testing::Contains(*c.line));
        }
        // Only a gap shared by all sources sets the anchor. The pending flag is raised only if a
        // microphone is recorded, since otherwise no frame will come to use it.
        if (c.excludedMs > 0) {
            // The other source's next frame is placed against the common-gap anchor.
            EXPECT_EQ(Access::micPendingCommonGap(*recorder), c.includeMic);
            EXPECT_EQ(Access::commonGapPTS(*recorder), expected);
        }
        recorder.reset();
    }
}

TEST_F(EngineSilenceTest, AGapThatCannotBeFilledRejectsTheFrame) {
    struct Case {
        const char* name;
        // A negative value stands for an invalid time, which is built below because milliseconds
        // cannot express it.
        std::int64_t rawMs;
        bool inputReady;
        std::string line;
    };
    // In the second case the 40 ms gap is small enough to fill, but the silence is refused. The
    // refusal is counted as a bounded drop, and the frame is rejected too rather than placed after
    // a hole.
    const Case cases[] = {
        {"invalid time", -1, true, "system timing: gap fill rejected reason=invalid-delta"},
        {"input not ready", 100'040, false, "system append: input not ready; bounded drop count=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        systemInput->ready = c.inputReady;
        Access::nextExpectedSystemPTS(*recorder) = MediaTime::make(100'000, 1000);
        Access::systemLastFrameEnd(*recorder) = 10'000;
        const MediaTime raw = c.rawMs < 0 ? MediaTime::invalid() : MediaTime::make(c.rawMs, 1000);
        EXPECT_FALSE(Access::systemGapFrame(*recorder, raw, 10'040));
        EXPECT_THAT(lines.all(), ::testing::Contains(c.line));
        // A rejected frame leaves the expected time where it was, so the next frame is measured
        // from the same point and the gap is not lost.
        EXPECT_EQ(Access::nextExpectedSystemPTS(*recorder), MediaTime::make(100'000, 1000));
        recorder.reset();
    }
}

}  // namespace
}  // namespace zelvar::audio
