// The real executable recording, in real time, a world in which every output and every
// microphone plays one and the same noise: whatever happens to the routes, the two tracks of
// the two-track original must carry that noise where it was played. The system track has no
// hole across an output switch, the microphone stays aligned with system audio (within one AAC
// frame) through input switches on either capture back end, a stall of its callbacks and a
// minute of a fast device clock, and the file lasts as long as the recorder says it captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "RecordedTracks.h"
#include "RecorderProcess.h"
#include "SignalChecks.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/json.h"

namespace fs = std::filesystem;

namespace {

using namespace zelvar::audio::testing;
using zelvar::platform::json::Value;

// One AAC frame of the microphone track, the alignment the two tracks keep.
constexpr double kAlignmentMs = 21.0;

struct Scenario {
    const char* name;
    const char* timeline;    // the world's timeline events
    double micActualRate;    // the built-in microphone's real clock for its nominal 48 kHz
    const char* micBackend;  // ZELVAR_MIC_CAPTURE_BACKEND, or none for the automatic choice
    int recordSeconds;       // after the first status
    double lagStepSeconds;   // between the windows whose lag is measured
};

const Scenario kScenarios[] = {
    {"OutputSwitchedTwice",
     R"([{"atMs": 3000, "type": "default-output", "uid": "Headphones"},
         {"atMs": 6000, "type": "default-output", "uid": "Speakers"}])",
     48000, nullptr, 9, 0.25},
    {"InputSwitchedTwiceOnTheEngine",
     R"([{"atMs": 3000, "type": "default-input", "uid": "Headset"},
         {"atMs": 7000, "type": "default-input", "uid": "BuiltInMic"}])",
     48000, "engine", 10, 0.25},
    {"InputSwitchedTwiceOnTheHALUnit",
     R"([{"atMs": 3000, "type": "default-input", "uid": "Headset"},
         {"atMs": 7000, "type": "default-input", "uid": "BuiltInMic"}])",
     48000, "hal", 10, 0.25},
    {"MicrophoneCallbacksStallForThreeSeconds",
     R"([{"atMs": 3000, "type": "callback-stop", "uid": "BuiltInMic"},
         {"atMs": 6000, "type": "callback-resume", "uid": "BuiltInMic"}])",
     48000, nullptr, 10, 0.25},
    {"MicrophoneClockRunsFastForAMinute", "[]", 48048, nullptr, 62, 1.0},
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

std::string worldJson(const Scenario& s, const fs::path& noise) {
    const std::string sound = R"({"wav": ")" + noise.string() + R"(", "loop": true})";
    char micRate[32];
    std::snprintf(micRate, sizeof micRate, "%.1f", s.micActualRate);
    return R"({"audio": {"devices": [
  {"uid": "Speakers", "name": "Built-in Speakers", "transport": "built-in",
   "outputStreams": [2], "sampleRate": 48000, "bufferFrames": 512, "sound": )" +
           sound + R"(},
  {"uid": "Headphones", "name": "USB Headphones", "transport": "usb",
   "outputStreams": [2], "sampleRate": 48000, "bufferFrames": 512, "sound": )" +
           sound + R"(},
  {"uid": "BuiltInMic", "name": "Built-in Microphone", "transport": "built-in",
   "inputStreams": [1], "sampleRate": 48000, "actualRate": )" +
           micRate + R"(, "bufferFrames": 512, "sound": )" + sound + R"(},
  {"uid": "Headset", "name": "USB Headset", "transport": "usb",
   "inputStreams": [1], "sampleRate": 48000, "bufferFrames": 512, "sound": )" +
           sound + R"(}],
  "defaultInput": "BuiltInMic", "defaultOutput": "Speakers",
  "thisProcess": {"bundleId": "zelvarapp.audio-mac", "name": "zelvar-audio-mac"},
  "processes": [{"pid": 4100, "bundleId": "com.example.meetings", "name": "Meetings",
                 "runningInput": true, "runningOutput": true,
                 "inputDevices": ["BuiltInMic"], "outputDevices": ["Speakers"]}]},
 "power": {"lid": "open", "lidClosingCausesSleep": true, "displays": [{"id": 1, "builtIn": true}]},
 "timeline": )" +
           s.timeline + "}";
}

class RecorderListening : public ::testing::TestWithParam<Scenario> {
protected:
    void TearDown() override {
        ::unsetenv("ZELVAR_SIM_SCENARIO");
        ::unsetenv("ZELVAR_MIC_CAPTURE_BACKEND");
    }

    zelvar::base::testing::TempDir temp_{"zelvar-listening"};
    fs::path dir_ = temp_.path();
};

TEST_P(RecorderListening, BothTracksCarryWhatWasPlayedWhereItWasPlayed) {
    const Scenario& scenario = GetParam();
    writeNoiseWav(dir_ / "noise.wav", 8.0);
    std::ofstream(dir_ / "world.json") << worldJson(scenario, dir_ / "noise.wav");
    ::setenv("ZELVAR_SIM_SCENARIO", (dir_ / "world.json").c_str(), 1);
    if (scenario.micBackend) ::setenv("ZELVAR_MIC_CAPTURE_BACKEND", scenario.micBackend, 1);

    const fs::path output = dir_ / "rec.m4a";
    const fs::path status = dir_ / "rec.status.json";
    bool started = false;
    const auto run =
        recordFor({"--output", output.string(), "--status", status.string(), "--include-mic"},
                  status, std::chrono::seconds(scenario.recordSeconds), dir_, started);
    ASSERT_TRUE(started) << run.err;
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const Value s = Value::parse(slurp(status), nullptr, false);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["state"], "finalized") << s.dump();
    const auto validated = zelvar::audio::M4AValidation::validateFinalArtifact(output, 0);
    ASSERT_TRUE(validated.has_value()) << validated.error().errorDescription();
    // The capture and the writer session's 200 ms lead before it.
    const double expectedMs = s["captureDurationMs"].get<double>() + 200.0;
    const double publishedMs = static_cast<double>(validated->durationMilliseconds);

    const auto system = decodeTrack(dir_ / "rec.premix.m4a", 0, 2);
    const auto mic = decodeTrack(dir_ / "rec.premix.m4a", 1, 2);
    const double seconds = static_cast<double>(system.size()) / 16000;
    ASSERT_GT(seconds, scenario.recordSeconds - 1.0);

    const auto holes = dropouts(system, 0.5, seconds - 0.5, 5.0);
    const auto micHoles = dropouts(mic, 1.0, seconds - 0.5, 5.0);
    double micMissingMs = 0;
    for (const auto& hole : micHoles) micMissingMs += hole.lengthMs;
    const auto lags = lagProfile(system, mic, 1.0, seconds - 0.5, scenario.lagStepSeconds);
    double worstLagMs = 0;
    double worstLagAt = 0;
    for (const auto& lag : lags)
        if (std::fabs(lag.lagMs) > std::fabs(worstLagMs)) {
            worstLagMs = lag.lagMs;
            worstLagAt = lag.atSeconds;
        }
    double longestHoleMs = 0;
    for (const auto& hole : holes) longestHoleMs = std::max(longestHoleMs, hole.lengthMs);
    std::printf(
        "[ figures  ] %s: system holes over 5 ms %zu (longest %.1f ms); microphone lag "
        "first %.1f ms, last %.1f ms, worst %.1f ms at %.2f s over %zu windows; published "
        "%.0f ms for %.0f ms expected; microphone holes %zu (%.0f ms)\n",
        scenario.name, holes.size(), longestHoleMs, lags.empty() ? 0.0 : lags.front().lagMs,
        lags.empty() ? 0.0 : lags.back().lagMs, worstLagMs, worstLagAt, lags.size(), publishedMs,
        expectedMs, micHoles.size(), micMissingMs);

    for (const auto& lag : lags)
        if (std::fabs(lag.lagMs) > kAlignmentMs || lag.correlation <= 0.5)
            std::printf("[ figures  ]   at %.2f s: lag %.1f ms, correlation %.2f\n", lag.atSeconds,
                        lag.lagMs, lag.correlation);
    EXPECT_TRUE(holes.empty()) << holes.size() << " holes in the system track, the first "
                               << holes.front().lengthMs << " ms at " << holes.front().atSeconds
                               << " s";
    // The microphone is heard from its first second to the end.
    ASSERT_FALSE(lags.empty());
    EXPECT_LT(lags.front().atSeconds, 2.0);
    EXPECT_GT(lags.back().atSeconds, seconds - 1.5);
    for (const auto& lag : lags) {
        EXPECT_LE(std::fabs(lag.lagMs), kAlignmentMs) << "at " << lag.atSeconds << " s";
        EXPECT_GT(lag.correlation, 0.5) << "at " << lag.atSeconds << " s";
    }
    // One buffer dropped or written twice moves the lag by 10.7 ms, inside the bound above: the
    // lag must also hold still from one window to the next.
    for (std::size_t i = 1; i < lags.size(); ++i)
        EXPECT_LE(std::fabs(lags[i].lagMs - lags[i - 1].lagMs), 2.0)
            << "from " << lags[i - 1].atSeconds << " s to " << lags[i].atSeconds << " s";
    EXPECT_NEAR(publishedMs, expectedMs, 50.0);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RecorderListening, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
