// The detector's world in a test: the simulated audio world and workspace built from a small
// scenario on virtual time, the timeline played as virtual time moves, and the detector's two
// outputs captured as lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZelvarMicDetector/LineOutput.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/sim/audio_world.h"
#include "zelvar/platform/sim/workspace_world.h"
#include "zelvar/platform/sim/world.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::micdetector::testing {

namespace json = platform::json;
using platform::sim::AudioWorld;
using platform::sim::Journal;
using platform::sim::Scenario;
using platform::sim::ScenarioPlayer;
using platform::sim::WorkspaceWorld;

inline constexpr const char* kMic = "BuiltInMicrophoneDevice";

// A laptop with a built-in microphone (the default input) and speakers, and the given audio
// processes, running applications, frontmost pid and timeline.
inline json::Value laptopScenario(json::Value processes = json::Value::array(),
                                  json::Value applications = json::Value::array(),
                                  json::Value timeline = json::Value::array(),
                                  json::Value frontmost = nullptr) {
    json::Value scenario = {
        {"audio",
         {{"devices",
           {{{"uid", "BuiltInSpeakerDevice"}, {"outputStreams", {2}}},
            {{"uid", kMic}, {"inputStreams", {1}}}}},
          {"defaultInput", kMic},
          {"defaultOutput", "BuiltInSpeakerDevice"},
          {"processes", std::move(processes)}}},
        {"workspace", {{"applications", std::move(applications)}, {"frontmost", frontmost}}},
        {"timeline", std::move(timeline)}};
    return scenario;
}

// An audio process object; capturing ones record from the built-in microphone.
inline json::Value process(int pid, const std::string& bundleId, bool runningInput = false) {
    return {{"pid", pid},
            {"bundleId", bundleId},
            {"runningInput", runningInput},
            {"inputDevices", {kMic}}};
}

inline json::Value application(int pid, const std::string& bundleId, const std::string& name,
                               const std::string& policy = "regular") {
    return {{"pid", pid}, {"bundleId", bundleId}, {"name", name}, {"activationPolicy", policy}};
}

// A timeline event: the process starts or stops capturing the microphone.
inline json::Value capture(std::int64_t atMs, int pid, bool running) {
    json::Value e = {{"atMs", atMs}, {"type", "process-input"}, {"pid", pid}, {"running", running}};
    if (running) e["devices"] = {kMic};
    return e;
}

// Lines written to a LineOutput, kept in memory.
class CapturedLines {
public:
    CapturedLines()
        : output([this](const char* data, std::size_t size) {
              std::lock_guard lock(mutex_);
              bytes_.append(data, size);
              return static_cast<ssize_t>(size);
          }) {}

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            if (bytes_[i] == '\n') {
                out.push_back(bytes_.substr(start, i - start));
                start = i + 1;
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        bytes_.clear();
    }
    std::string bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    // Every line as JSON (a line that is not JSON fails the test).
    std::vector<json::Value> events() const {
        std::vector<json::Value> out;
        for (const auto& line : lines()) {
            json::Value value = json::Value::parse(line, nullptr, false);
            EXPECT_FALSE(value.is_discarded()) << line;
            out.push_back(value);
        }
        return out;
    }

    LineOutput output;

private:
    mutable std::mutex mutex_;
    std::string bytes_;
};

// The worlds of one scenario on virtual time.
class SimulatedWorld {
public:
    explicit SimulatedWorld(const json::Value& scenario)
        : SimulatedWorld(*Scenario::parse(scenario.dump())) {}

    explicit SimulatedWorld(const Scenario& scenario) {
        auto audioWorld = AudioWorld::make(scenario, dispatcher, journal);
        if (!audioWorld) ADD_FAILURE() << audioWorld.error().description;
        audio = std::move(*audioWorld);
        auto workspaceWorld = WorkspaceWorld::make(scenario, journal);
        if (!workspaceWorld) ADD_FAILURE() << workspaceWorld.error().description;
        workspace = std::move(*workspaceWorld);
        player = std::make_unique<ScenarioPlayer>(scenario.timeline(), journal);
        audio->attach(*player);
        workspace->attach(*player);
        startWallMs = dispatcher.clock().wallMs();
        startAwake = dispatcher.now();
    }

    // Milliseconds of virtual time since the world was made.
    std::int64_t elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(dispatcher.now() - startAwake)
            .count();
    }

    // Moves virtual time to `ms` after the start in 10 ms steps, playing the timeline on the way
    // and running the work that falls due.
    void runUntil(std::int64_t ms) {
        for (;;) {
            player->deliverUntil(elapsedMs());
            dispatcher.runUntilIdle();
            if (elapsedMs() >= ms) return;
            dispatcher.fastForwardBy(
                std::chrono::milliseconds(std::min<std::int64_t>(10, ms - elapsedMs())));
        }
    }

    platform::VirtualDispatcher dispatcher;
    Journal journal;
    std::unique_ptr<AudioWorld> audio;
    std::unique_ptr<WorkspaceWorld> workspace;
    std::unique_ptr<ScenarioPlayer> player;
    std::int64_t startWallMs = 0;
    platform::AwakeTime startAwake;
};

}  // namespace zelvar::micdetector::testing
