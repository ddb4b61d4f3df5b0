// The real executable recording scenarios/input-switch.json in real time: the default input moves
// from the built-in microphone to a USB headset and back while it records. Each move is followed
// by a candidate that is promoted; the finished recording validates, and the two-track original
// it was mixed from holds on its microphone track the built-in microphone's quiet tone, then the
// headset's loud one, then the quiet one again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "RecordedTracks.h"
#include "RecorderProcess.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/media/asset.h"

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

TEST(RecorderInputSwitch, BothMicrophonesAreRecordedInTurn) {
    ::setenv("ZELVAR_SIM_SCENARIO", ZELVAR_SCENARIOS_DIR "/input-switch.json", 1);
    zelvar::base::testing::TempDir temp{"zelvar-input-switch"};
    const fs::path dir = temp.path();
    const fs::path output = dir / "rec.m4a";
    const fs::path status = dir / "rec.status.json";
    const pid_t pid =
        spawnRecorder({"--output", output.string(), "--status", status.string(), "--include-mic"},
                      dir / "stdout.txt", dir / "stderr.txt");
    ::unsetenv("ZELVAR_SIM_SCENARIO");
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(status) && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(status));
    std::this_thread::sleep_for(std::chrono::milliseconds(10000));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const ProcessRun r = collectRecorder(pid, dir / "stdout.txt", dir / "stderr.txt");
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // Two transactions, each promoted on a frame the writer accepted.
    EXPECT_EQ(occurrences(r.err, "audio_input_candidate_promoted "), 2u) << r.err;
    EXPECT_EQ(occurrences(r.err, "audio_input_candidate_failed "), 0u) << r.err;
    const Value s = Value::parse(slurp(status), nullptr, false);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["state"], "finalized") << s.dump();
    EXPECT_EQ(s["audioTracks"]["mic"]["state"], "healthy");

    const auto validated = zelvar::audio::M4AValidation::validateFinalArtifact(output, 0);
    ASSERT_TRUE(validated.has_value()) << validated.error().errorDescription();

    // The microphone track of the two-track original: quiet, loud, quiet. The moves happen about
    // 3 s and 7 s into the process, each followed by a 750 ms settle.
    const auto mic = decodeTrack(dir / "rec.premix.m4a", 1);
    ASSERT_GT(mic.size(), 16000u * 9);
    const double builtInBefore = levelDb(mic, 0.5, 2.2);
    const double headset = levelDb(mic, 4.5, 6.2);
    const double builtInAfter = levelDb(mic, 8.6, 9.4);
    EXPECT_LT(builtInBefore, -22.0);
    EXPECT_GT(headset, -15.0);
    EXPECT_LT(builtInAfter, -22.0);
    EXPECT_GT(headset - builtInBefore, 12.0);
    EXPECT_GT(headset - builtInAfter, 12.0);
    EXPECT_GT(builtInBefore, -60.0);
    EXPECT_GT(builtInAfter, -60.0);
}

}  // namespace
