// The recording command line of the real executable on scenarios/headphones-switch.json: the
// output moves from the speakers to the headphones at 3 s and back at 6 s while it records in
// real time. The system-audio route recovery follows the output both times, the recording ends with
// exit 0 and a validated mix, and the system track never stops for as long as the route recovery's
// watchdog gap. On scenarios/headset-switch.json the default input moves with the output, to the
// headset's microphone and back, and the microphone track follows it too.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RecordedTracks.h"
#include "RecorderProcess.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "ZelvarAudioSupport/RecorderCoreState.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/json.h"

namespace fs = std::filesystem;

namespace {

using zelvar::audio::testing::collectRecorder;
using zelvar::audio::testing::decodeTrack;
using zelvar::audio::testing::levelDb;
using zelvar::audio::testing::occurrences;
using zelvar::audio::testing::ProcessRun;
using zelvar::audio::testing::slurp;
using zelvar::audio::testing::spawnRecorder;
using zelvar::platform::json::Value;
using Clock = std::chrono::steady_clock;

// The lines of `text` that begin with `prefix` and contain every one of `parts`.
std::size_t linesWith(const std::string& text, const std::string& prefix,
                      const std::vector<std::string>& parts) {
    std::size_t count = 0;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        bool all = line.starts_with(prefix);
        for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) ++count;
        begin = end + 1;
    }
    return count;
}

// Each switch of the output is followed by one replacement tap on the new output, and each
// episode ends with the replacement promoted or with the running tap kept because it went on
// writing (a loaded machine may not deliver the candidate's first frame in time); the system
// audio never fails.
void expectTwoSystemRecoveries(const std::string& err) {
    EXPECT_EQ(occurrences(err, "system_audio_recovery_started trigger=route-change "), 2u) << err;
    EXPECT_EQ(occurrences(err, "system_audio_recovery_succeeded generation=") +
                  occurrences(err, "system_audio_recovery_active_retained trigger=route-change "),
              2u)
        << err;
    EXPECT_EQ(err.find("system_audio_failed_continue_mic"), std::string::npos) << err;
}

// The status's system track is healthy and never stopped for as long as the route recovery's
// watchdog gap.
void expectSystemTrackUnbroken(const Value& status) {
    const Value& system = status["audioTracks"]["system"];
    EXPECT_EQ(system["state"], "healthy") << status.dump();
    ASSERT_TRUE(system.contains("maxInterFrameGapMs")) << status.dump();
    EXPECT_LT(
        system["maxInterFrameGapMs"].get<std::int64_t>(),
        zelvar::audio::RecorderCoreState::recorderSystemRecoveryConfiguration().watchdogGapMs())
        << status.dump();
}

class RecorderRouteSwitch : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("ZELVAR_SIM_SCENARIO"); }

    // Records `scenario` with the microphone until 9.5 s after the first status and stops it with
    // SIGTERM; `started` tells whether the status appeared.
    ProcessRun record(const std::string& scenario, bool& started) {
        ::setenv("ZELVAR_SIM_SCENARIO", (ZELVAR_SCENARIOS_DIR "/" + scenario).c_str(), 1);
        const pid_t pid = spawnRecorder({"--output", output_.string(), "--status", status_.string(),
                                         "--include-mic", "--marker-kind", "auto-trigger"},
                                        dir_ / "stdout.txt", dir_ / "stderr.txt");
        const auto giveUp = Clock::now() + std::chrono::seconds(30);
        while (!fs::exists(status_) && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        started = fs::exists(status_);
        if (started) std::this_thread::sleep_for(std::chrono::milliseconds(9500));
        ::kill(pid, SIGTERM);
        return collectRecorder(pid, dir_ / "stdout.txt", dir_ / "stderr.txt");
    }

    zelvar::base::testing::TempDir temp_{"zelvar-route-switch"};
    fs::path dir_ = temp_.path();
    fs::path output_ = dir_ / "rec.m4a";
    fs::path status_ = dir_ / "rec.status.json";
};

TEST_F(RecorderRouteSwitch, TheSystemTrackFollowsTheOutputToTheHeadphonesAndBack) {
    bool started = false;
    const ProcessRun r = record("headphones-switch.json", started);
    ASSERT_TRUE(started) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;

    expectTwoSystemRecoveries(r.err);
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
    expectSystemTrackUnbroken(s);
    EXPECT_EQ(s["echoCancellationEpochs"].size(), 2u) << s.dump();

    const auto validated = zelvar::audio::M4AValidation::validateFinalArtifact(output_, 0);
    ASSERT_TRUE(validated.has_value()) << validated.error().errorDescription();
    EXPECT_EQ(validated->audioTrackCount, 1);
    // The file holds the capture and the writer session's 200 ms lead before it.
    EXPECT_NEAR(static_cast<double>(validated->durationMilliseconds) / 1000.0,
                s["captureDurationMs"].get<double>() / 1000.0 + 0.2, 0.25);
}

// Both routes move to the headset and back. The system track follows the output as above; the
// input listener reports each new default input, the authority read wants it, and a candidate
// for it is promoted into the microphone track: the built-in microphone's quiet tone, then the
// headset's loud one, then the quiet one again.
TEST_F(RecorderRouteSwitch, TheMicrophoneFollowsTheDefaultInputToTheHeadsetAndBack) {
    bool started = false;
    const ProcessRun r = record("headset-switch.json", started);
    ASSERT_TRUE(started) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;

    expectTwoSystemRecoveries(r.err);
    // Each move of the default input is a new physical route; the start's input is none.
    EXPECT_EQ(linesWith(r.err, "audio_input_physical_route_changed generation=1 ", {"rearm=false"}),
              1u)
        << r.err;
    EXPECT_EQ(linesWith(r.err, "audio_input_physical_route_changed generation=2 ", {"rearm=false"}),
              1u)
        << r.err;
    EXPECT_EQ(occurrences(r.err, "audio_input_physical_route_changed "), 2u) << r.err;
    // The read after each move wants the new input (the output's own refresh may be the one that
    // reads it first) and opens a transaction for it.
    EXPECT_EQ(
        linesWith(r.err, "audio_input_authority_changed ",
                  {"provenance=system-default", "transport=usb", "transaction=prepare-candidate"}),
        1u)
        << r.err;
    EXPECT_EQ(linesWith(r.err, "audio_input_authority_changed ",
                        {"provenance=system-default", "transport=built_in",
                         "transaction=prepare-candidate"}),
              1u)
        << r.err;
    EXPECT_EQ(occurrences(r.err, "audio_input_candidate_promoted "), 2u) << r.err;
    EXPECT_EQ(occurrences(r.err, "audio_input_candidate_failed "), 0u) << r.err;
    EXPECT_EQ(r.err.find("audio_input_failed_continue_system"), std::string::npos) << r.err;

    const Value s = Value::parse(slurp(status_), nullptr, false);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["state"], "finalized") << s.dump();
    EXPECT_EQ(s["audioTracks"]["mic"]["state"], "healthy") << s.dump();
    expectSystemTrackUnbroken(s);

    const auto validated = zelvar::audio::M4AValidation::validateFinalArtifact(output_, 0);
    ASSERT_TRUE(validated.has_value()) << validated.error().errorDescription();

    // The microphone track of the two-track original. The moves happen about 3 s and 6 s into
    // the process, each followed by a 750 ms settle.
    const auto mic = decodeTrack(dir_ / "rec.premix.m4a", 1);
    ASSERT_GT(mic.size(), 16000u * 9);
    const double builtInBefore = levelDb(mic, 0.5, 2.2);
    const double headset = levelDb(mic, 4.5, 5.6);
    const double builtInAfter = levelDb(mic, 7.8, 9.0);
    EXPECT_GT(headset - builtInBefore, 12.0);
    EXPECT_GT(headset - builtInAfter, 12.0);
    EXPECT_GT(builtInBefore, -60.0);
    EXPECT_GT(builtInAfter, -60.0);
}

}  // namespace
