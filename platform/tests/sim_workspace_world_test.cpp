/*
 * Checks how a simulated workspace reads its applications, front application and screens from a
 * scenario, and how timeline events then change them. A world is made from the parsed scenario and
 * starts in the state the workspace section describes. Attaching it to a ScenarioPlayer connects
 * it to the timeline, and deliverUntil moves simulated time forward so that state can be checked
 * between events. Changes and unusable events both end up in the journal, whose order is compared
 * at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvar/platform/sim/workspace_world.h"

namespace zelvar::platform::sim {
namespace {

using workspace::ActivationPolicy;
using workspace::Rect;
using workspace::RunningApplication;
using workspace::Screen;

// The events lie 100 ms apart so a test can stop between any two. The last two can't be carried
// out: pid 99 was never launched, and "sometimes" is no activation policy.
constexpr const char* kScenario = R"({
  "workspace": {
    "applications": [
      {"pid": 10, "bundleId": "com.example.call", "name": "Call"},
      {"pid": 11, "bundleId": "com.example.agent", "activationPolicy": "prohibited"},
      {"pid": 12, "name": "tool", "activationPolicy": "accessory"}
    ],
    "frontmost": 10,
    "screens": [
      {"frame": {"x": 0, "y": 0, "width": 1512, "height": 982},
       "auxiliaryTopLeftArea": {"x": 0, "y": 950, "width": 662, "height": 32},
       "auxiliaryTopRightArea": null, "scaleFactor": 2}
    ]
  },
  "timeline": [
    {"atMs": 100, "type": "app-launch", "pid": 20, "bundleId": "com.example.editor", "name": "Editor", "frontmost": true},
    {"atMs": 200, "type": "app-activate", "pid": 10},
    {"atMs": 300, "type": "app-quit", "pid": 10},
    {"atMs": 400, "type": "screens", "screens": []},
    {"atMs": 500, "type": "app-quit", "pid": 99},
    {"atMs": 600, "type": "app-launch", "pid": 21, "activationPolicy": "sometimes"}
  ]
})";

// The parsed scenario is gone once this returns, while the world lives on with the caller. The
// journal is passed by reference and has to outlive the world.
std::unique_ptr<WorkspaceWorld> make(const std::string& text, Journal& journal) {
    auto scenario = Scenario::parse(text);
    EXPECT_TRUE(scenario) << scenario.error().description;
    auto world = WorkspaceWorld::make(*scenario, journal);
    EXPECT_TRUE(world) << world.error().description;
    return world ? std::move(*world) : nullptr;
}

TEST(WorkspaceWorld, ReadsApplicationsTheFrontmostOneAndScreensFromTheScenario) {
    Journal journal;
    auto world = make(kScenario, journal);
    // A name or bundle id left out reads as nullopt, not as an empty string, and an application
    // without an activationPolicy counts as regular.
    EXPECT_EQ(world->runningApplications(),
              (std::vector<RunningApplication>{
                  {10, "com.example.call", "Call", ActivationPolicy::regular},
                  {11, "com.example.agent", std::nullopt, ActivationPolicy::prohibited},
                  {12, std::nullopt, "tool", ActivationPolicy::accessory}}));
    EXPECT_EQ(world->frontmostApplication()->processIdentifier, 10);
    EXPECT_EQ(world->runningApplication(11)->bundleIdentifier, "com.example.agent");
    EXPECT_EQ(world->runningApplication(13), std::nullopt);
    // An auxiliary area given as null reads the same as one left out.
    EXPECT_EQ(
        world->screens(),
        (std::vector<Screen>{{Rect{0, 0, 1512, 982}, Rect{0, 950, 662, 32}, std::nullopt, 2.0}}));
}

TEST(WorkspaceWorld, WithoutASectionThereIsOneScreenAndNoApplication) {
    Journal journal;
    auto world = make("{}", journal);
    EXPECT_TRUE(world->runningApplications().empty());
    EXPECT_EQ(world->frontmostApplication(), std::nullopt);
    EXPECT_EQ(world->screens(),
              (std::vector<Screen>{{Rect{0, 0, 1440, 900}, std::nullopt, std::nullopt, 2.0}}));
    // An empty list is taken at its word and gives no screens; the default screen stands in only
    // when the list is absent.
    EXPECT_TRUE(make(R"({"workspace": {"screens": []}})", journal)->screens().empty());
}

TEST(WorkspaceWorld, RefusesMalformedSections) {
    // Among the rules covered: a pid is required and may occur once, the frontmost pid has to be
    // in the applications list, and a screen needs a frame with all four numbers.
    const char* cases[] = {
        R"({"workspace": []})",
        R"({"workspace": {"applications": {}}})",
        R"({"workspace": {"applications": [{"bundleId": "a"}]}})",
        R"({"workspace": {"applications": [{"pid": 1, "bundleId": 7}]}})",
        R"({"workspace": {"applications": [{"pid": 1, "activationPolicy": "hidden"}]}})",
        R"({"workspace": {"applications": [{"pid": 1}, {"pid": 1}]}})",
        R"({"workspace": {"frontmost": 3}})",
        R"({"workspace": {"screens": [{"scaleFactor": 2}]}})",
        R"({"workspace": {"screens": [{"frame": {"x": 0, "y": 0, "width": 10}}]}})",
        R"({"workspace": {"screens": [{"frame": {"x": 0, "y": 0, "width": 10, "height": 10},
                                       "auxiliaryTopLeftArea": 5}]}})",
    };
    for (const char* text : cases) {
        auto scenario = Scenario::parse(text);
        ASSERT_TRUE(scenario) << text;
        Journal journal;
        EXPECT_FALSE(WorkspaceWorld::make(*scenario, journal)) << text;
    }
}

TEST(WorkspaceWorld, TheTimelineLaunchesActivatesQuitsAndRearranges) {
    Journal journal;
    auto scenario = Scenario::parse(kScenario);
    auto world = std::move(*WorkspaceWorld::make(*scenario, journal));
    ScenarioPlayer player(scenario->timeline(), journal);
    // Has to come before the first deliverUntil, since an event that finds no handler is journaled
    // as unhandled and passed over.
    world->attach(player);

    // The launch asks to be frontmost, so the editor takes over from pid 10, and the three
    // starting applications become four.
    player.deliverUntil(100);
    EXPECT_EQ(world->frontmostApplication()->bundleIdentifier, "com.example.editor");
    EXPECT_EQ(world->runningApplications().size(), 4u);
    player.deliverUntil(200);
    EXPECT_EQ(world->frontmostApplication()->processIdentifier, 10);
    // Quitting the front application leaves nothing in front, even though the editor, pid 20, is
    // still running; no other application is promoted.
    player.deliverUntil(300);
    EXPECT_EQ(world->frontmostApplication(), std::nullopt);
    EXPECT_EQ(world->runningApplication(10), std::nullopt);
    player.deliverUntil(400);
    EXPECT_TRUE(world->screens().empty());
    // Covers the events at 500 and 600 together. The refused launch must leave no application 21
    // behind.
    player.deliverUntil(600);
    EXPECT_EQ(world->runningApplication(21), std::nullopt);

    std::vector<std::string> kinds;
    for (const auto& line : journal.lines()) kinds.push_back(line["kind"]);
    // Six events give six lines in delivery order. Building the world from the scenario adds none,
    // so the list starts with the first launch.
    EXPECT_EQ(kinds, (std::vector<std::string>{"workspace-app-launched", "workspace-app-activated",
                                               "workspace-app-quit", "workspace-screens",
                                               "scenario-invalid", "scenario-invalid"}));
}

}  // namespace
}  // namespace zelvar::platform::sim
