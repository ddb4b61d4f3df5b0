// The dictation program's world in a test: the simulated audio world with output controls, the
// workspace, the desktop and the keyboard, built from a small scenario on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zelvar/platform/events/event_tap.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/sim/audio_world.h"
#include "zelvar/platform/sim/desktop_world.h"
#include "zelvar/platform/sim/workspace_world.h"
#include "zelvar/platform/sim/world.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::dictation::testing {

namespace json = platform::json;
using platform::sim::AudioWorld;
using platform::sim::DesktopWorld;
using platform::sim::Journal;
using platform::sim::OutputControlsWorld;
using platform::sim::Scenario;
using platform::sim::ScenarioPlayer;
using platform::sim::WorkspaceWorld;

// A laptop: a microphone (the default input), speakers (the default output) and `extra`
// top-level members merged over it.
inline json::Value laptop(json::Value extra = json::Value::object()) {
    // In nlohmann JSON a braced list made up of pairs that begin with a string becomes an object,
    // and other lists become arrays. The extra braces around the devices and applications come
    // from this.
    json::Value scenario = {
        {"audio",
         {{"devices",
           {{{"uid", "mic"}, {"name", "Built-in Microphone"}, {"inputStreams", {1}}},
            {{"uid", "spk"}, {"name", "Built-in Speakers"}, {"outputStreams", {2}}}}},
          {"defaultInput", "mic"},
          {"defaultOutput", "spk"}}},
        {"workspace",
         {{"applications",
           {{{"pid", 501}, {"bundleId", "com.example.editor"}, {"name", "Editor"}},
            {{"pid", 502}, {"bundleId", "com.apple.finder"}, {"name", "Finder"}},
            {{"pid", 600}, {"bundleId", "zelvarapp.desktop"}, {"name", "Zelvar"}}}},
          {"frontmost", 501}}}};
    // A merge patch joins objects member by member but replaces arrays whole, and a null removes a
    // member. Setting workspace.frontmost to 502 keeps the applications, while giving
    // audio.devices drops both the microphone and the speakers unless they are listed again.
    scenario.merge_patch(extra);
    return scenario;
}

// Tests work with the public members directly. Their order matters: each world is declared after
// those it is built on, so it is also destroyed before them, the player first of all the worlds'
// users.
class DictationWorld {
public:
    explicit DictationWorld(const json::Value& scenarioJson) {
        auto scenario = Scenario::parse(scenarioJson.dump());
        // ASSERT macros cannot be used in a constructor, so the failure is recorded and
        // construction stops. The pointers then stay null, and the other methods must not be
        // relied on.
        if (!scenario) {
            ADD_FAILURE() << scenario.error().description;
            return;
        }
        auto a = AudioWorld::make(*scenario, dispatcher, journal);
        if (!a) ADD_FAILURE() << a.error().description;
        audio = std::move(*a);
        // Needs the audio world, which therefore has to be made first.
        auto o = OutputControlsWorld::make(*scenario, *audio, journal);
        if (!o) ADD_FAILURE() << o.error().description;
        outputs = std::move(*o);
        auto w = WorkspaceWorld::make(*scenario, journal);
        if (!w) ADD_FAILURE() << w.error().description;
        workspace = std::move(*w);
        // Takes a plain pointer to the workspace, which this class keeps alive for longer than the
        // desktop.
        auto d = DesktopWorld::make(*scenario, journal, workspace.get());
        if (!d) ADD_FAILURE() << d.error().description;
        desktop = std::move(*d);
        events = std::make_unique<platform::events::EventSession>(dispatcher.mainQueue(), journal);
        player = std::make_unique<ScenarioPlayer>(scenario->timeline(), journal);
        // All five are attached before any event is delivered, so none misses the beginning of the
        // timeline.
        audio->attach(*player);
        outputs->attach(*player);
        workspace->attach(*player);
        desktop->attach(*player);
        events->attach(*player);
        start = dispatcher.now();
    }

    std::int64_t elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(dispatcher.now() - start)
            .count();
    }
    // Moves virtual time to `ms` after the start in 10 ms steps, playing the timeline.
    void runUntil(std::int64_t ms) {
        // Delivers and drains before checking the time, so events at exactly the end time are
        // played, even at 0. To reach 25 the steps are 10, 10 and 5. An event at 13 is played at
        // 20, when the clock next stops.
        for (;;) {
            player->deliverUntil(elapsedMs());
            dispatcher.runUntilIdle();
            if (elapsedMs() >= ms) return;
            dispatcher.fastForwardBy(
                std::chrono::milliseconds(std::min<std::int64_t>(10, ms - elapsedMs())));
        }
    }
    // Journal lines of the given kinds, in order.
    std::vector<json::Value> journalOf(const std::set<std::string>& kinds) const {
        std::vector<json::Value> out;
        // A line without a kind counts as having an empty one, so it is left out unless the caller
        // asks for that.
        for (auto& line : journal.lines())
            if (kinds.contains(line.value("kind", ""))) out.push_back(line);
        return out;
    }

    platform::VirtualDispatcher dispatcher;
    // Built from the dispatcher's clock, so it must be declared after the dispatcher.
    Journal journal{dispatcher.clock()};
    std::unique_ptr<AudioWorld> audio;
    std::unique_ptr<OutputControlsWorld> outputs;
    std::unique_ptr<WorkspaceWorld> workspace;
    std::unique_ptr<DesktopWorld> desktop;
    std::unique_ptr<platform::events::EventSession> events;
    std::unique_ptr<ScenarioPlayer> player;
    platform::AwakeTime start;
};

}  // namespace zelvar::dictation::testing
