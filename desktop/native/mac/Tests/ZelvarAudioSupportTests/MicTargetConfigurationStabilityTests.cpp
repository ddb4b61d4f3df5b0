/*
 * Checks two kinds of microphone bookkeeping: when a changed configuration counts as settled, and
 * whether a generation number is still the current one. Changes and absorbed instants move the
 * stability object's stable instant, which isStable and admissionDeadline then compare with the
 * time asked about. The expected values imply a settle time of 750 ms. Both objects carry state
 * from call to call, so the steps within a scenario depend on their order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/MicEngineGeneration.h"
#include "ZelvarAudioSupport/MicTargetConfigurationStability.h"

namespace zelvar::audio {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(MicTargetConfigurationStabilityTest, ChangesAndAbsorbedInstants) {
    // Each event: a change ("change") or an absorbed instant ("absorb") at `atMs`, with the
    // generation returned and the stable instant afterwards.
    struct Event {
        const char* kind;
        std::int64_t atMs;
        std::int64_t generation;
        std::int64_t stableAfterMs;
    };
    struct Scenario {
        const char* name;
        std::vector<Event> events;
    };
    // A change puts the stable instant 750 ms after itself, even if that moves it back: after
    // 2000, a change at 1100 gives 1850. An absorbed instant counts only when later than the
    // stable instant, so 1750 against 1750 keeps generation 1 and 2000 gives 2. Close to the int64
    // limit the sum is clamped, because kMax - 100 + 750 would overflow.
    const std::vector<Scenario> scenarios = {
        {"a change, then absorbed instants",
         {{"change", 1000, 1, 1750},
          {"absorb", 1500, 1, 1750},
          {"absorb", 1750, 1, 1750},
          {"absorb", 2000, 2, 2000},
          {"change", 1100, 3, 1850}}},
        {"negative instants change nothing",
         {{"change", -1, 0, 0}, {"absorb", -5, 0, 0}, {"absorb", 0, 0, 0}, {"absorb", 1, 1, 1}}},
        {"saturating settle time", {{"change", kMax - 100, 1, kMax}, {"absorb", kMax, 1, kMax}}},
    };
    for (const auto& scenario : scenarios) {
        MicTargetConfigurationStability stability;
        for (std::size_t i = 0; i < scenario.events.size(); ++i) {
            const auto& e = scenario.events[i];
            const auto generation = std::string(e.kind) == "change"
                                        ? stability.observeChange(e.atMs)
                                        : stability.absorbStableAfterMs(e.atMs);
            EXPECT_EQ(generation, e.generation) << scenario.name << ", event " << i;
            EXPECT_EQ(stability.generation(), e.generation) << scenario.name << ", event " << i;
            EXPECT_EQ(stability.stableAfterMs(), e.stableAfterMs)
                << scenario.name << ", event " << i;
        }
    }
}

TEST(MicTargetConfigurationStabilityTest, StabilityAndAdmission) {
    MicTargetConfigurationStability stability;
    EXPECT_TRUE(stability.isStable(0));
    EXPECT_EQ(stability.admissionDeadline(500), 500);
    stability.observeChange(1000);
    struct Case {
        std::int64_t atMs;
        bool stable;
        std::int64_t admission;
    };
    // The stable instant itself is already stable. Admission is the later of the time asked about
    // and that instant: 1749 waits for 1750, while 2500 is admitted at 2500.
    const std::vector<Case> cases = {
        {1000, false, 1750}, {1749, false, 1750}, {1750, true, 1750}, {2500, true, 2500}};
    for (const auto& c : cases) {
        EXPECT_EQ(stability.isStable(c.atMs), c.stable) << c.atMs;
        EXPECT_EQ(stability.admissionDeadline(c.atMs), c.admission) << c.atMs;
    }
}

TEST(MicEngineGenerationTest, OnlyTheCurrentGenerationIsAccepted) {
    MicEngineGeneration engine;
    EXPECT_TRUE(engine.accepts(0));
    EXPECT_EQ(engine.activate(), 1);
    EXPECT_FALSE(engine.accepts(0));
    EXPECT_TRUE(engine.accepts(1));
    // Invalidating also advances the number, from 1 to 2, so a holder of 1 is refused before the
    // next activation hands out 3.
    engine.invalidate();
    EXPECT_EQ(engine.current(), 2);
    EXPECT_FALSE(engine.accepts(1));
    EXPECT_EQ(engine.activate(), 3);
    EXPECT_TRUE(engine.accepts(3));
    EXPECT_FALSE(engine.accepts(2));
}

}  // namespace
}  // namespace zelvar::audio
