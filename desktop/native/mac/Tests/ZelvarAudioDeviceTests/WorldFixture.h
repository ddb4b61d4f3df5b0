// A simulated audio world on virtual time, and a log that keeps the diagnostic lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ZelvarAudio/MicHALInput.h"
#include "zelvar/platform/sim/audio_world.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::audio::testing {

// One microphone (48 kHz mono, 512-frame cycles) and one pair of speakers; a call process and
// this recorder as process objects.
inline constexpr const char* kBasicScenario = R"({
  "audio": {
    "devices": [
      {"uid": "speakers", "transport": "built-in", "outputStreams": [2], "sampleRate": 48000,
       "sound": {"tone": {"hz": 440, "amplitude": 0.2}}},
      {"uid": "mic", "transport": "built-in", "inputStreams": [1], "sampleRate": 48000,
       "sound": {"tone": {"hz": 300, "amplitude": 0.1}}},
      {"uid": "headset", "transport": "bluetooth", "inputStreams": [1], "sampleRate": 16000}
    ],
    "defaultInput": "mic", "defaultOutput": "speakers",
    "thisProcess": {"pid": 100, "bundleId": "zelvarapp.audio-mac"},
    "processes": [
      {"pid": 4242, "bundleId": "com.example.call", "runningInput": true, "runningOutput": true,
       "inputDevices": ["headset"], "outputDevices": ["speakers"]},
      {"pid": 4343, "bundleId": "com.example.music", "runningOutput": true}
    ]
  }
})";

// Lines may be written on one thread and read on another, so the mutex guards each access to the
// vector.
class Lines {
public:
    // The returned callable holds a bare pointer to this object, so the log must outlive whatever
    // writes through it. Each line is copied, because a view may dangle once the call returns.
    DiagnosticLineWriter writer() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Filters a snapshot taken by all(), so the lock is not held while matching. The order of
    // logging is kept.
    std::vector<std::string> starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& l : all())
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class WorldTest : public ::testing::Test {
protected:
    // SetUp calls this with the basic scenario, and a test may call it again with its own. The new
    // world replaces the old one, while virtual time and the journal carry on. A failed assertion
    // leaves only this function, with the world as it was.
    void makeWorld(const std::string& text = kBasicScenario) {
        auto scenario = platform::sim::Scenario::parse(text);
        ASSERT_TRUE(scenario.has_value()) << scenario.error().description;
        auto made = platform::sim::AudioWorld::make(*scenario, dispatcher, journal);
        ASSERT_TRUE(made.has_value()) << made.error().description;
        world = std::move(*made);
    }
    void SetUp() override { makeWorld(); }
    // An unknown uid makes value() throw rather than hand back an invalid id.
    platform::audio::AudioObjectID id(const std::string& uid) {
        return world->deviceID(uid).value();
    }
    void advanceMs(int ms) { dispatcher.fastForwardBy(std::chrono::milliseconds(ms)); }

    // Declared before the world, so that the world is destroyed ahead of the dispatcher and
    // journal it was made with.
    platform::VirtualDispatcher dispatcher;
    platform::sim::Journal journal;
    std::unique_ptr<platform::sim::AudioWorld> world;
    Lines lines;
};

}  // namespace zelvar::audio::testing
