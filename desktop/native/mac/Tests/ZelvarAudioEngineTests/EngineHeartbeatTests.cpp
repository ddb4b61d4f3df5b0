// The heartbeat on virtual time: missed sleep, the start-up budget, the output probe and the
// 2000 ms status cadence, in the order one tick runs them.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "EngineFixture.h"

namespace zelvar::audio {
namespace {

using ::testing::Contains;
using testing::EngineTest;

class EngineHeartbeatTest : public EngineTest {
protected:
    // Identifies one written document: every atomic replacement is a new file.
    ino_t statusInode() {
        struct stat st {};
        return ::stat((dir / "rec.status.json").c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(EngineHeartbeatTest, TicksApartByMoreThanTheWatchdogGapAreAResume) {
    struct Case {
        std::int64_t sleptMs;
        bool resume;
    };
    // Ticks are 250 ms apart; the sleep adds to that gap. 5000 ms exactly is no resume.
    for (const Case& c : {Case{4750, false}, Case{4751, true}}) {
        SCOPED_TRACE(c.sleptMs);
        make(options());
        start();
        advanceMs(500);
        EXPECT_FALSE(Access::lastWakeMonotonicAtMs(*recorder).has_value());
        world->sleep();
        world->wake(c.sleptMs);
        advanceMs(250);
        if (c.resume) {
            EXPECT_EQ(Access::lastWakeMonotonicAtMs(*recorder), driver.monotonicNowMs());
        } else {
            EXPECT_FALSE(Access::lastWakeMonotonicAtMs(*recorder).has_value());
        }
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

TEST_F(EngineHeartbeatTest, AClockReadingEarlierThanThePreviousTickIsNoResume) {
    auto offsetMs = std::make_shared<std::int64_t>(0);
    auto live = driver.monotonicNowMs;
    driver.monotonicNowMs = [live, offsetMs] { return live() + *offsetMs; };
    make(options());
    start();
    advanceMs(500);
    *offsetMs = -10000;
    advanceMs(250);
    EXPECT_FALSE(Access::lastWakeMonotonicAtMs(*recorder).has_value());
    // The next tick measures from the earlier reading: 250 ms, still no resume.
    advanceMs(250);
    EXPECT_FALSE(Access::lastWakeMonotonicAtMs(*recorder).has_value());
}

TEST_F(EngineHeartbeatTest, StatusIsRewrittenEvery2000MsAndTheFirstTickWritesAtOnce) {
    systemTapNeverStarts();
    make(options());
    start();
    std::vector<int> writtenAtMs;
    ino_t last = statusInode();
    ASSERT_NE(last, 0u);
    for (int t = 250; t <= 4750; t += 250) {
        advanceMs(250);
        ino_t now = statusInode();
        if (now != last) writtenAtMs.push_back(t);
        last = now;
    }
    EXPECT_EQ(writtenAtMs, (std::vector<int>{250, 2250, 4250}));
}

TEST_F(EngineHeartbeatTest, ATickChecksTheBudgetBeforeItWritesTheStatus) {
    systemTapNeverStarts();
    make(options());
    start();
    advanceMs(2250);  // the cadence write is due at the next tick only after 4250
    world->sleep();
    world->wake(6000);
    advanceMs(250);
    // One tick: the resume was detected, the budget ran out and the document written at the
    // cadence already holds the failure.
    EXPECT_TRUE(Access::lastWakeMonotonicAtMs(*recorder).has_value());
    auto s = status();
    EXPECT_EQ(s["state"], "error");
    EXPECT_EQ(s["terminalReason"], "startup-blocked-before-system-attempt");
}

TEST_F(EngineHeartbeatTest, TheOutputProbeRunsOnceAMinuteAfterTheWriterAccepted) {
    systemTapNeverStarts();
    make(options());
    start();
    advanceMs(59750);
    EXPECT_TRUE(lines.starting("system_output_activity").empty());
    advanceMs(500);
    EXPECT_THAT(lines.all(),
                Contains("system_output_activity phase=startup otherProcessesOutputting=2"));
    advanceMs(5000);
    EXPECT_EQ(lines.starting("system_output_activity").size(), 1u);
}

TEST_F(EngineHeartbeatTest, TheOutputProbeSaysUnknownWhenTheDriverCannotCount) {
    driver.otherProcessesRunningOutput = [] { return std::optional<std::int64_t>(); };
    make(options());
    Access::probeOutput(*recorder, "stop");
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(),
                Contains("system_output_activity phase=stop otherProcessesOutputting=unknown"));
}

}  // namespace
}  // namespace zelvar::audio
