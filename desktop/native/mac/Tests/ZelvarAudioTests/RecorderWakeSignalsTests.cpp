// The real executable's wake wiring: SIGUSR1 applies the host's wake request at once, SIGUSR2
// holds the sources until the fence is lifted, and the lid monitor reports the lid of the
// simulated laptop to the recorder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "RecorderProcess.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/json.h"

namespace {

namespace fs = std::filesystem;
using zelvar::audio::testing::collectRecorder;
using zelvar::audio::testing::ProcessRun;
using zelvar::audio::testing::slurp;
using zelvar::audio::testing::spawnRecorder;
using zelvar::platform::json::Value;
using Clock = std::chrono::steady_clock;

// Speakers with a tone and a lid that is closed 2 s into the run and opened again at 3 s.
constexpr const char* kScenario = R"({
  "audio": {
    "devices": [
      {"uid": "speakers", "transport": "built-in", "outputStreams": [2], "sampleRate": 48000,
       "sound": {"tone": {"hz": 440, "amplitude": 0.2}}}
    ],
    "defaultOutput": "speakers",
    "thisProcess": {"bundleId": "zelvarapp.audio-mac", "name": "zelvar-audio-mac"}
  },
  "power": {"lid": "open", "lidClosingCausesSleep": true, "displays": [{"id": 1, "builtIn": true}]},
  "timeline": [
    {"atMs": 2000, "type": "lid", "closed": true},
    {"atMs": 3000, "type": "lid", "closed": false}
  ]
})";

class RecorderWakeSignals : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_ / "laptop.json") << kScenario;
        ::setenv("ZELVAR_SIM_SCENARIO", (dir_ / "laptop.json").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ZELVAR_SIM_SCENARIO"); }

    // Polls until `ready` holds (true) or 30 s passed (false).
    static bool waitFor(const std::function<bool()>& ready) {
        const auto giveUp = Clock::now() + std::chrono::seconds(30);
        while (!ready()) {
            if (Clock::now() > giveUp) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    Value status() const { return Value::parse(slurp(status_), nullptr, false); }
    bool statusHas(const char* key, const Value& value) const {
        const Value s = status();
        return s.is_object() && s.contains(key) && s[key] == value;
    }

    zelvar::base::testing::TempDir temp_{"zelvar-wake-signals"};
    fs::path dir_ = temp_.path();
    fs::path output_ = dir_ / "rec.m4a";
    fs::path status_ = dir_ / "rec.status.json";
};

TEST_F(RecorderWakeSignals, SignalsAndTheLidReachTheRecorder) {
    const pid_t pid = spawnRecorder({"--output", output_.string(), "--status", status_.string()},
                                    dir_ / "stdout.txt", dir_ / "stderr.txt");
    ASSERT_TRUE(waitFor([&] { return statusHas("state", "recording"); }));

    // The wake request is applied and written before the handler returns.
    const auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::ofstream(dir_ / "rec.status.json.wake-request.json")
        << "{\"requestedSequence\": 5, \"wakeAtMs\": " << wallMs << "}";
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    EXPECT_TRUE(waitFor([&] { return statusHas("wakeSequence", 5); }));
    EXPECT_TRUE(statusHas("lastWakeAtMs", wallMs));

    // The suspend fence shows at the next status write and is lifted by the next wake.
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    EXPECT_TRUE(waitFor([&] { return statusHas("sourceRecoveryHold", "suspend"); }));
    std::ofstream(dir_ / "rec.status.json.wake-request.json", std::ios::trunc)
        << "{\"requestedSequence\": 6, \"wakeAtMs\": " << wallMs + 1 << "}";
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    EXPECT_TRUE(waitFor([&] {
        const Value s = status();
        return s.is_object() && s.value("wakeSequence", 0) == 6 &&
               !s.contains("sourceRecoveryHold");
    }));

    // The lid closes and opens again in the scenario.
    EXPECT_TRUE(waitFor([&] {
        return slurp(dir_ / "stderr.txt").find("audio_lid_sleep_hold_released") !=
               std::string::npos;
    }));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const ProcessRun r = collectRecorder(pid, dir_ / "stdout.txt", dir_ / "stderr.txt");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* line :
         {"audio_clamshell_state lidClosed=false lidClosingCausesSleep=true "
          "externalDisplayOnline=false\n",
          "audio_clamshell_state lidClosed=true lidClosingCausesSleep=true "
          "externalDisplayOnline=false\n",
          "audio_lid_sleep_hold_engaged\n", "audio_suspend_fence_engaged holdMs=60000\n",
          "audio_suspend_fence_lifted reason=wake-boundary\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_EQ(r.err.find("wake boundary request missing or malformed"), std::string::npos);
    EXPECT_EQ(r.err.find("audio_clamshell_monitor_unavailable"), std::string::npos);
    EXPECT_EQ(status()["state"], "finalized");
}

}  // namespace
