// The shared media timeline: placing the first frames after a wake boundary and after a common
// gap, the floor at each source's cursor, and the snapshot that undoes a rejected frame.
#include <gmock/gmock.h>

#include <limits>

#include "EngineFixture.h"

namespace zelvar::audio {
namespace {

using platform::media::MediaTime;
using testing::EngineTest;
using Source = SystemAudioRecorderTestAccess::Source;

MediaTime ms(std::int64_t value) { return MediaTime::make(value, 1000); }

class EngineTimelineTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        make(options(true, selection()));
    }
    // A wake boundary as the wake handler leaves it: the sources to re-place, the writer
    // time the first frame lands on, and the last frame end before the boundary.
    void armWake(bool mic, bool system, MediaTime reference,
                 std::optional<std::int64_t> preBoundaryEnd) {
        Access::micPendingWake(*recorder) = mic;
        Access::systemPendingWake(*recorder) = system;
        Access::wakeReference(*recorder) = reference;
        Access::wakePreBoundaryEnd(*recorder) = preBoundaryEnd;
    }
};

TEST_F(EngineTimelineTest, FirstFrameAfterWakeLandsOnTheReferenceAndShiftsBothOffsets) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> preBoundaryEnd;
        std::int64_t acceptedAtMs;
        std::int64_t rawMs;
        std::int64_t expectedExcludedMs;
    };
    const Case cases[] = {
        // Nothing accepted before the boundary: the removed presentation time is excluded.
        {"no-frame-before-boundary", std::nullopt, 50'000, 100'000, 90'000},
        // The monotonic gap (12.3 s) wins over the raw jump (12.0 s).
        {"observed-gap", 1'000, 13'300, 22'000, 12'300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(options(true, selection()));
        Access::micOffset(*recorder) = MediaTime::zero();
        Access::systemOffset(*recorder) = MediaTime::zero();
        Access::excludedMs(*recorder) = 0;
        armWake(false, true, ms(10'000), c.preBoundaryEnd);

        auto placed = Access::wakeFrame(*recorder, ms(c.rawMs), Source::system, c.acceptedAtMs);

        ASSERT_TRUE(placed);
        EXPECT_EQ(*placed, ms(10'000));
        EXPECT_EQ(Access::systemOffset(*recorder), ms(c.rawMs - 10'000));
        EXPECT_EQ(Access::micOffset(*recorder), ms(c.rawMs - 10'000));
        EXPECT_EQ(Access::excludedMs(*recorder), c.expectedExcludedMs);
        // Only system audio was pending, so the wake state is cleared after its frame.
        EXPECT_FALSE(Access::systemPendingWake(*recorder));
        EXPECT_FALSE(Access::wakeReference(*recorder));
        EXPECT_FALSE(Access::wakeSharedOffsetApplied(*recorder));
        EXPECT_FALSE(Access::wakePreBoundaryEnd(*recorder));
    }
}

TEST_F(EngineTimelineTest, SecondSourceAfterWakeKeepsOrReplacesItsDelay) {
    struct Case {
        const char* name;
        std::int64_t micRawMs;  // the first frame of system audio had raw 32 s at 13.3 s
        std::int64_t micAcceptedAtMs;
        std::optional<MediaTime> micCursor;
        std::optional<MediaTime> micMuxCursor;
        MediaTime expectedPlaced;
        MediaTime expectedMicOffset;
    };
    const Case cases[] = {
        // 0.4 s observed, 0.7 s by timestamps: within a second, the offset stays.
        {"agrees", 32'700, 13'700, std::nullopt, std::nullopt, ms(20'700), ms(12'000)},
        // 3.0 s observed, 0.2 s by timestamps: re-placed at anchor + 3 s, own offset only.
        {"disagrees", 32'200, 16'300, std::nullopt, std::nullopt, ms(23'000), ms(9'200)},
        // A time before the microphone's cursor is raised to it; the mux cursor counts.
        {"floored-at-mux", 32'700, 13'700, ms(20'500), ms(21'000), ms(21'000), ms(12'000)},
        {"floored-at-cursor", 32'700, 13'700, ms(20'900), std::nullopt, ms(20'900), ms(12'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(options(true, selection()));
        armWake(true, true, ms(20'000), 1'000);
        Access::nextExpectedMicPTS(*recorder) = c.micCursor;
        if (c.micMuxCursor) {
            ASSERT_TRUE(Access::micMux(*recorder).recordAccepted(ms(20'500), *c.micMuxCursor));
        }

        auto first = Access::wakeFrame(*recorder, ms(32'000), Source::system, 13'300);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, ms(20'000));
        EXPECT_EQ(Access::wakeEstablishedPTS(*recorder), ms(20'000));
        EXPECT_TRUE(Access::micPendingWake(*recorder));

        auto second = Access::wakeFrame(*recorder, ms(c.micRawMs), Source::mic, c.micAcceptedAtMs);
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, c.expectedPlaced);
        EXPECT_EQ(Access::micOffset(*recorder), c.expectedMicOffset);
        EXPECT_EQ(Access::systemOffset(*recorder), ms(12'000));
        EXPECT_EQ(Access::excludedMs(*recorder), 12'300);
        EXPECT_FALSE(Access::wakeReference(*recorder));
        EXPECT_FALSE(Access::wakeEstablishedPTS(*recorder));
    }
}

TEST_F(EngineTimelineTest, RejectedWakeFrameIsUndoneByTheSnapshot) {
    // The excluded count cannot take the interval: the offsets were already moved, and the
    // rollback must put them back with the wake state still armed.
    Access::excludedMs(*recorder) = std::numeric_limits<std::int64_t>::max() - 5;
    Access::micOffset(*recorder) = ms(3);
    Access::systemOffset(*recorder) = ms(7);
    armWake(true, true, ms(10'000), std::nullopt);
    const auto before = Access::snapshot(*recorder);

    EXPECT_FALSE(Access::wakeFrame(*recorder, ms(100'000), Source::system, 50'000));
    EXPECT_NE(Access::systemOffset(*recorder), ms(7));
    Access::restore(*recorder, before);

    EXPECT_EQ(Access::micOffset(*recorder), ms(3));
    EXPECT_EQ(Access::systemOffset(*recorder), ms(7));
    EXPECT_EQ(Access::excludedMs(*recorder), std::numeric_limits<std::int64_t>::max() - 5);
    EXPECT_TRUE(Access::systemPendingWake(*recorder));
    EXPECT_FALSE(Access::wakeSharedOffsetApplied(*recorder));
    EXPECT_EQ(Access::wakeReference(*recorder), ms(10'000));
}

TEST_F(EngineTimelineTest, SnapshotLeavesWrittenCursorsAlone) {
    const auto before = Access::snapshot(*recorder);
    Access::nextExpectedSystemPTS(*recorder) = ms(4'000);
    Access::preservedSparseMs(*recorder) = 250;
    Access::systemOffset(*recorder) = ms(99);
    Access::restore(*recorder, before);
    EXPECT_EQ(Access::systemOffset(*recorder), MediaTime::zero());
    EXPECT_EQ(Access::nextExpectedSystemPTS(*recorder), ms(4'000));
    EXPECT_EQ(Access::preservedSparseMs(*recorder), 250);
}

TEST_F(EngineTimelineTest, InvalidWakeDeltaRejectsWithACappedLineAndStaysArmed) {
    armWake(false, true, ms(10'000), std::nullopt);
    for (int i = 0; i < 11; ++i)
        EXPECT_FALSE(Access::wakeFrame(*recorder, MediaTime::invalid(), Source::system, 1'000));
    EXPECT_EQ(lines.starting("system timing: gap fill rejected reason=invalid-wake-delta").size(),
              10u);
    EXPECT_THAT(lines.all(),
                ::testing::Contains("system timing: gap fill rejected reason=invalid-wake-delta"));
    EXPECT_TRUE(Access::systemPendingWake(*recorder));
    EXPECT_EQ(Access::systemOffset(*recorder), MediaTime::zero());

    // The next valid frame is placed.
    EXPECT_EQ(Access::wakeFrame(*recorder, ms(15'000), Source::system, 2'000), ms(10'000));
}

TEST_F(EngineTimelineTest, CommonGapArrivalNeedsItsAnchorAndClearsItAfterBothSources) {
    EXPECT_FALSE(Access::commonGapFrame(*recorder, ms(40'000), Source::system, 5'000));

    Access::armCommonGap(*recorder, true, true, 5'000, ms(40'000));
    // 0.2 s observed, 0.3 s by timestamps: kept where it is.
    EXPECT_EQ(Access::commonGapFrame(*recorder, ms(40'300), Source::system, 5'200), ms(40'300));
    EXPECT_TRUE(Access::commonGapAnchored(*recorder));
    // 3.0 s observed, 1.0 s by timestamps: re-placed at anchor + 3 s.
    EXPECT_EQ(Access::commonGapFrame(*recorder, ms(41'000), Source::mic, 8'000), ms(43'000));
    EXPECT_EQ(Access::micOffset(*recorder), ms(-2'000));
    EXPECT_EQ(Access::systemOffset(*recorder), MediaTime::zero());
    EXPECT_FALSE(Access::commonGapAnchored(*recorder));
    EXPECT_EQ(Access::excludedMs(*recorder), 0);
}

}  // namespace
}  // namespace zelvar::audio
