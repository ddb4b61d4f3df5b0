/*
 * Tests a hold that follows the lid and display state. It is active while the lid is closed and
 * either closing the lid causes sleep or no external display is connected. Each observation
 * reports only the change against the previous state.
 */
#include <gtest/gtest.h>

#include "ZelvarAudioSupport/LidClosedSleepHold.h"

namespace zelvar::audio {
namespace {

using T = LidClosedSleepHold::Transition;

TEST(LidClosedSleepHoldTest, FollowsLidSleepAndExternalDisplays) {
    struct Step {
        bool lidClosed;
        bool closingSleeps;
        bool externalDisplay;
        T expected;
        // Needed beside the transition, because unchanged can mean still active or still inactive.
        bool activeAfter;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the clamshell case sleep on closing is off, so the display alone decides: present gives
    // no hold, removed engages it, and returned releases it.
    const Case cases[] = {
        {"closed with sleep on closing, twice",
         {{true, true, false, T::engaged, true}, {true, true, true, T::unchanged, true}}},
        {"clamshell with a display, then without, then with",
         {{true, false, true, T::unchanged, false},
          {true, false, false, T::engaged, true},
          {true, false, true, T::released, false}}},
        {"opened while inactive", {{false, true, false, T::unchanged, false}}},
        {"opened after sleep",
         {{true, true, true, T::engaged, true}, {false, true, true, T::released, false}}},
        {"sleep on closing switched off while closed with a display",
         {{true, true, true, T::engaged, true}, {true, false, true, T::released, false}}},
    };
    for (const auto& c : cases) {
        // The hold remembers its state between steps, so each case needs its own.
        LidClosedSleepHold hold;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            EXPECT_EQ(hold.observe(s.lidClosed, s.closingSleeps, s.externalDisplay), s.expected)
                << c.name << " step " << i;
            EXPECT_EQ(hold.isActive(), s.activeAfter) << c.name << " step " << i;
        }
    }
}

}  // namespace
}  // namespace zelvar::audio
