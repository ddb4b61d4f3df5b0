// The recording command line of the real executable on scenarios/headphones-switch.json: the
// output moves from the speakers to the headphones at 3 s and back at 6 s while it records in
// real time. The system-audio route recovery follows the output both times, the recording ends with
// exit 0 and a validated mix, and the system track never stops for as long as the route recovery's
// watchdog gap.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "RecorderProcess.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "ZelvarAudioSupport/RecorderCoreState.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/json.h"

namespace fs = std::filesystem;

namespace {

using zelvar::audio::testing::collectRecorder;
using zelvar::audio::testing::ProcessRun;
using zelvar::audio::testing::slurp;
using zelvar::audio::testing::spawnRecorder;
using zelvar::platform::json::Value;
using Clock = std::chrono::steady_clock;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class RecorderRouteSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ZELVAR_SIM_SCENARIO", ZELVAR_SCENARIOS_DIR "/headphones-switch.json", 1);
    }
    void TearDown() override { ::unsetenv("ZELVAR_SIM_SCENARIO"); }

    zelvar::base::testing::TempDir temp_{"zelvar-route-switch"};
    fs::path dir_ = temp_.path();
    fs::path output_ = dir_ / "rec.m4a";
    fs::path status_ = dir_ / "rec.status.json";
};

TEST_F(RecorderRouteSwitch, TheSystemTrackFollowsTheOutputToTheHeadphonesAndBack) {
    const pid_t pid = spawnRecorder({"--output", output_.string(), "--status", status_.string(),
                                     "--include-mic", "--marker-kind", "auto-trigger"},
                                    dir_ / "stdout.txt", dir_ / "stderr.txt");
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(status_) && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(status_));
    std::this_thread::sleep_for(std::chrono::milliseconds(9500));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const ProcessRun r = collectRecorder(pid, dir_ / "stdout.txt", dir_ / "stderr.txt");
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // Each switch of the output is followed by one replacement tap on the new output.
    EXPECT_EQ(occurrences(r.err, "system_audio_recovery_started trigger=route-change "), 2u)
        << r.err;
    // Each episode ends with the replacement promoted, or with the running tap kept because it
    // went on writing (a loaded machine may not deliver the candidate's first frame in time).
    EXPECT_EQ(occurrences(r.err, "system_audio_recovery_succeeded generation=") +
                  occurrences(r.err, "system_audio_recovery_active_retained trigger=route-change "),
              2u)
        << r.err;
    EXPECT_EQ(r.err.find("system_audio_failed_continue_mic"), std::string::npos) << r.err;
    // The microphone's default input never changed.
    EXPECT_EQ(r.err.find("audio_input_physical_route_changed"), std::string::npos) << r.err;
    // On the headphones the microphone cannot hear the output: the echo-cancellation epoch
    // closes at the first switch and opens again at the second.
    EXPECT_NE(r.err.find("transition=closed reason=output-not-built-in"), std::string::npos)
        << r.err;

    const Value s = Value::parse(slurp(status_), nullptr, false);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["state"], "finalized") << s.dump();
    EXPECT_FALSE(s.contains("errorMessage")) << s.dump();
    const Value& system = s["audioTracks"]["system"];
    EXPECT_EQ(system["state"], "healthy") << s.dump();
    ASSERT_TRUE(system.contains("maxInterFrameGapMs")) << s.dump();
    EXPECT_LT(
        system["maxInterFrameGapMs"].get<std::int64_t>(),
        zelvar::audio::RecorderCoreState::recorderSystemRecoveryConfiguration().watchdogGapMs())
        << s.dump();
    EXPECT_EQ(s["echoCancellationEpochs"].size(), 2u) << s.dump();

    const auto validated = zelvar::audio::M4AValidation::validateFinalArtifact(output_, 0);
    ASSERT_TRUE(validated.has_value()) << validated.error().errorDescription();
    EXPECT_EQ(validated->audioTrackCount, 1);
    EXPECT_NEAR(static_cast<double>(validated->durationMilliseconds) / 1000.0,
                s["captureDurationMs"].get<double>() / 1000.0, 0.25);
}

}  // namespace
