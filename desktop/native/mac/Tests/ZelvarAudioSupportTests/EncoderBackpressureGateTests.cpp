/*
 * Tests a gate that tolerates a limited run of not-ready buffers: noteNotReady returns true until
 * the run exceeds the maximum, and noteAccepted starts a new run.
 */
#include <gtest/gtest.h>

#include "ZelvarAudioSupport/EncoderBackpressureGate.h"

namespace zelvar::audio {
namespace {

TEST(EncoderBackpressureGateTest, ToleratesExactlyTheConfiguredRun) {
    struct Case {
        std::int64_t configured;
        std::int64_t tolerated;
    };
    // Zero and negative settings are raised to 1, so at least one drop is always tolerated.
    const Case cases[] = {{0, 1}, {-3, 1}, {1, 1}, {50, 50}};
    for (const auto& c : cases) {
        EncoderBackpressureGate gate(c.configured);
        EXPECT_EQ(gate.maximumConsecutiveDrops(), c.tolerated);
        for (std::int64_t i = 0; i < c.tolerated; ++i) {
            EXPECT_TRUE(gate.noteNotReady()) << c.configured << " drop " << i + 1;
        }
        EXPECT_FALSE(gate.noteNotReady()) << c.configured;
        EXPECT_FALSE(gate.noteNotReady()) << c.configured;
        // Refused drops are counted too, so a limit of 50 ends here at 52.
        EXPECT_EQ(gate.totalDrops(), c.tolerated + 2);
    }
}

TEST(EncoderBackpressureGateTest, AcceptedBufferRestartsTheRunButKeepsTheTotal) {
    EncoderBackpressureGate gate(50);
    for (int i = 0; i < 40; ++i) gate.noteNotReady();
    gate.noteAccepted();
    EXPECT_EQ(gate.consecutiveDrops(), 0);
    EXPECT_EQ(gate.totalDrops(), 40);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(gate.noteNotReady());
    EXPECT_FALSE(gate.noteNotReady());
    // The run restarted at 0 and reached 51, one past the limit, while the total carried the
    // earlier 40 along to 91.
    EXPECT_EQ(gate.consecutiveDrops(), 51);
    EXPECT_EQ(gate.totalDrops(), 91);
}

}  // namespace
}  // namespace zelvar::audio
