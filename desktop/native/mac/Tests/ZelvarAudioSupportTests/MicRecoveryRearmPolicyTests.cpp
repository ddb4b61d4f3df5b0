/*
 * Feeds sample-frame counts to a fresh re-arm policy and compares the delays it returns, the
 * re-arms used in the current outage and the exhausted flag. Delays grow up to 30000 ms while the
 * count does not rise; a rise starts the schedule again at 2000.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/MicRecoveryRearmPolicy.h"

namespace zelvar::audio {
namespace {

// A refused re-arm prints as "none", keeping its place in the sequence.
std::string render(const std::vector<std::optional<std::int64_t>>& delays) {
    std::string out;
    for (const auto& d : delays) {
        if (!out.empty()) out += " ";
        out += d ? std::to_string(*d) : "none";
    }
    return out;
}

TEST(MicRecoveryRearmPolicyTest, DelaySchedules) {
    struct Case {
        const char* name;
        // The accepted sample-frame count at each call.
        std::vector<std::int64_t> frames;
        std::string delays;
        std::int64_t rearmsAfter;
        bool exhaustedAfter;
    };
    // Fourteen calls cover the twelve re-arms of an outage and two refusals after them.
    const std::vector<std::int64_t> stuck(14, 48000);
    std::vector<std::int64_t> progressThenStuck(15, 48000);
    // The thirteenth call is refused; the fourteenth sees one frame more and gets 2000, and the
    // fifteenth, with the same count, gets 4000.
    progressThenStuck[13] = 48001;
    progressThenStuck[14] = 48001;
    // Progress is measured against the previous call, not the highest count: in 500, 100, 200 the
    // drop continues with 4000, and the rise from 100 to 200 restarts at 2000.
    const std::vector<Case> cases = {
        {"no audio progress: one outage", stuck,
         "2000 4000 8000 15000 30000 30000 30000 30000 30000 30000 30000 30000 none none", 12,
         true},
        {"progress before the fourth call starts a new outage",
         {0, 0, 0, 160, 160, 160},
         "2000 4000 8000 2000 4000 8000",
         3,
         false},
        {"progress after the re-arms were used up", progressThenStuck,
         "2000 4000 8000 15000 30000 30000 30000 30000 30000 30000 30000 30000 none 2000 4000", 2,
         false},
        {"progress on every call", {0, 10, 20, 30}, "2000 2000 2000 2000", 1, false},
        {"a count that goes back is no progress",
         {500, 100, 200, 200},
         "2000 4000 2000 4000",
         2,
         false},
        {"the first call is never a new outage", {999999}, "2000", 1, false},
    };
    for (const auto& c : cases) {
        MicRecoveryRearmPolicy policy;
        std::vector<std::optional<std::int64_t>> delays;
        for (const auto frames : c.frames) delays.push_back(policy.nextDelayMs(frames));
        EXPECT_EQ(render(delays), c.delays) << c.name;
        EXPECT_EQ(policy.rearmsInOutage(), c.rearmsAfter) << c.name;
        EXPECT_EQ(policy.isExhausted(), c.exhaustedAfter) << c.name;
    }
}

}  // namespace
}  // namespace zelvar::audio
