/*
 * Replays sequences of calls on the policy that tracks the physical microphone route. Each real
 * change of identity raises a generation and starts a settling time, and a change after an
 * exhausted recovery episode can grant one re-arm. Scenarios are lists of steps that hold a call
 * and its expected result as text, all run in order on one policy. Since the marks left by earlier
 * steps decide later answers, moving or removing a step can change the results after it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/MicPhysicalRouteRecoveryPolicy.h"

namespace zelvar::audio {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Turns an observation into text so that one string comparison checks its kind, generation,
// settling time and re-arm flag together. The optional fields are read only for the kinds expected
// to carry them.
std::string render(const MicPhysicalRouteObservation& o) {
    switch (o.kind()) {
        case MicPhysicalRouteObservation::Kind::unchanged:
            return "unchanged(" + std::to_string(*o.generation()) + ")";
        case MicPhysicalRouteObservation::Kind::changed:
            return "changed(" + std::to_string(*o.generation()) + ", stable " +
                   std::to_string(*o.stableAtMs()) + (o.shouldRearm() ? ", rearm)" : ")");
        case MicPhysicalRouteObservation::Kind::unavailable:
            return "unavailable";
    }
    return "?";
}

// This overload lets the steps for exhausted and consume share the same call form as observe.
std::string render(bool value) { return value ? "true" : "false"; }

// One call with its printable name and expected text. Storing results as strings allows calls with
// different return types to sit in one list.
struct Step {
    std::string name;
    std::function<std::string(MicPhysicalRouteRecoveryPolicy&)> apply;
    std::string expected;
};

// The lambda captures by value because it runs long after this function's parameters are gone.
Step observe(std::optional<std::string> identity, std::int64_t atMs, std::string expected) {
    return {"observe(" + identity.value_or("none") + "," + std::to_string(atMs) + ")",
            [=](auto& p) { return render(p.observe(identity, atMs)); }, std::move(expected)};
}
Step exhausted(std::int64_t at, std::string expected) {
    return {"noteEpisodeExhausted(" + std::to_string(at) + ")",
            [=](auto& p) { return render(p.noteEpisodeExhausted(at)); }, std::move(expected)};
}
Step consume(std::int64_t beyond, std::string expected) {
    return {"consumeRearmAfterAdvancedGeneration(" + std::to_string(beyond) + ")",
            [=](auto& p) { return render(p.consumeRearmAfterAdvancedGeneration(beyond)); },
            std::move(expected)};
}
// The call returns nothing, so this step compares two empty strings and cannot fail by itself. Its
// effect shows only in the steps that follow.
Step recovered() {
    return {"noteEpisodeRecovered",
            [](auto& p) {
                p.noteEpisodeRecovered();
                return std::string();
            },
            ""};
}
// The expected answer is the later of the requested time and the end of settling. After a change
// at 900 that end is 900 + 750 = 1650, so a request at 1000 gives 1650 and one at 1651 stays 1651.
Step admission(std::int64_t requestedAtMs, std::int64_t expected) {
    return {"stableAdmissionDeadline(" + std::to_string(requestedAtMs) + ")",
            [=](auto& p) { return std::to_string(p.stableAdmissionDeadline(requestedAtMs)); },
            std::to_string(expected)};
}

TEST(MicPhysicalRouteRecoveryPolicyTest, Scenarios) {
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
    };
    // In the first scenario B makes generation 1, stable at 1000 + 750 = 1750. Exhausting 1 leaves
    // a mark, and consume(1) is false because the route is still at 1. C then moves to generation
    // 2 and takes the re-arm, so exhausting 1 again answers false and the next change carries
    // none. In the third scenario the route is already at 2 when 1 is exhausted, so consume(1)
    // takes the re-arm directly, and only once.
    const Scenario scenarios[] = {
        {"changes, settling and one re-arm per exhausted generation",
         {admission(1000, 1000), observe("A", 0, "unchanged(0)"), admission(1000, 1000),
          observe("A", 500, "unchanged(0)"), observe("B", 1000, "changed(1, stable 1750)"),
          admission(1000, 1750), admission(2000, 2000), exhausted(1, "true"), consume(1, "false"),
          observe("C", 3000, "changed(2, stable 3750, rearm)"), consume(1, "false"),
          exhausted(1, "false"), observe("B", 4000, "changed(3, stable 4750)")}},
        {"each exhausted generation gets its own re-arm",
         {observe("A", 0, "unchanged(0)"), exhausted(0, "true"),
          observe("B", 100, "changed(1, stable 850, rearm)"), exhausted(1, "true"),
          consume(1, "false"), observe("C", 200, "changed(2, stable 950, rearm)"),
          exhausted(2, "true"), observe("C", 300, "unchanged(2)"), consume(2, "false")}},
        {"consume once the route moved past the exhausted generation",
         {observe("A", 0, "unchanged(0)"), observe("B", 100, "changed(1, stable 850)"),
          observe("C", 200, "changed(2, stable 950)"), exhausted(1, "true"), consume(1, "true"),
          consume(1, "false"), exhausted(1, "false"), consume(0, "false"), consume(2, "false"),
          observe("D", 300, "changed(3, stable 1050)")}},
        {"the exhausted mark keeps the highest generation",
         {observe("A", 0, "unchanged(0)"), observe("B", 100, "changed(1, stable 850)"),
          observe("C", 200, "changed(2, stable 950)"), exhausted(2, "true"), exhausted(1, "true"),
          consume(1, "false"), observe("D", 300, "changed(3, stable 1050, rearm)"),
          // The re-arm was granted for generation 2: only that generation answers false.
          exhausted(1, "true"), exhausted(2, "false"),
          observe("E", 400, "changed(4, stable 1150)")}},
        {"recovery forgets both marks",
         {observe("A", 0, "unchanged(0)"), exhausted(0, "true"),
          observe("B", 100, "changed(1, stable 850, rearm)"), recovered(), exhausted(0, "true"),
          observe("C", 200, "changed(2, stable 950, rearm)"), recovered(),
          observe("D", 300, "changed(3, stable 1050)")}},
        {"unusable observations change nothing",
         {observe(std::nullopt, 0, "unavailable"), observe("", 0, "unavailable"),
          observe("A", -1, "unavailable"), observe("B", 100, "unchanged(0)"),
          observe("", 200, "unavailable"), observe("B", 300, "unchanged(0)"),
          exhausted(-1, "false"), observe("C", 400, "changed(1, stable 1150)")}},
        {"identities are compared as exact text",
         {observe("Mic", 0, "unchanged(0)"), observe("mic", 10, "changed(1, stable 760)"),
          observe("mic ", 20, "changed(2, stable 770)")}},
        {"settling saturates",
         {observe("A", 0, "unchanged(0)"),
          observe("B", kMax - 100, "changed(1, stable 9223372036854775807)"), admission(0, kMax)}},
        {"admission after a change at 900",
         {observe("A", 0, "unchanged(0)"), observe("B", 900, "changed(1, stable 1650)"),
          admission(1000, 1650), admission(1650, 1650), admission(1651, 1651)}},
    };
    for (const auto& scenario : scenarios) {
        // Each scenario needs a new policy, since generations and marks would otherwise leak into
        // the next one.
        MicPhysicalRouteRecoveryPolicy policy;
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const auto& step = scenario.steps[i];
            // The step index and name are printed because the same call can occur several times in
            // a scenario with different answers.
            EXPECT_EQ(step.apply(policy), step.expected)
                << scenario.name << ", step " << i << " " << step.name;
        }
    }
}

// The first usable identity only sets the baseline: the generation stays 0 and no change time is
// stored. The second, different identity is the first change, stamped with its own time of 900.
TEST(MicPhysicalRouteRecoveryPolicyTest, TheFirstObservationIsNoChange) {
    MicPhysicalRouteRecoveryPolicy policy;
    policy.observe("A", 500);
    EXPECT_EQ(policy.generation(), 0);
    EXPECT_EQ(policy.lastChangedAtMs(), std::nullopt);
    policy.observe("B", 900);
    EXPECT_EQ(policy.generation(), 1);
    EXPECT_EQ(policy.lastChangedAtMs(), 900);
}

}  // namespace
}  // namespace zelvar::audio
