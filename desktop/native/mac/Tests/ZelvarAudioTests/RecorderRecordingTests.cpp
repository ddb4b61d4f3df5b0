// The recording command line of the real executable on the simulated meeting: it records until
// SIGTERM or SIGINT and exits 0 once the stop has completed; a start that fails is recorded in
// the status file and ends with exit 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "RecorderProcess.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/json.h"

namespace fs = std::filesystem;

namespace {

using zelvar::audio::testing::collectRecorder;
using zelvar::audio::testing::ProcessRun;
using zelvar::audio::testing::slurp;
using zelvar::audio::testing::spawnRecorder;
using zelvar::platform::json::Value;

class RecorderRecording : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ZELVAR_SIM_SCENARIO", ZELVAR_SCENARIOS_DIR "/meeting.json", 1);
    }
    void TearDown() override { ::unsetenv("ZELVAR_SIM_SCENARIO"); }

    pid_t spawn(const std::vector<std::string>& args) {
        return spawnRecorder(args, dir_ / "stdout.txt", dir_ / "stderr.txt");
    }
    ProcessRun collect(pid_t pid) {
        return collectRecorder(pid, dir_ / "stdout.txt", dir_ / "stderr.txt");
    }
    // Waits until the recorder has written its first status: the recording has started.
    bool waitForStatusFile(const fs::path& status) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(status)) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    static Value readStatus(const fs::path& path) {
        return Value::parse(slurp(path), nullptr, false);
    }

    zelvar::base::testing::TempDir temp_{"zelvar-recording"};
    fs::path dir_ = temp_.path();
};

TEST_F(RecorderRecording, RecordsUntilSIGTERMAndLaterSignalsChangeNothing) {
    const fs::path output = dir_ / "rec.m4a";
    const fs::path status = dir_ / "rec.status.json";
    const pid_t pid = spawn({"--output", output.string(), "--status", status.string(),
                             "--include-mic", "--marker-kind", "auto-trigger"});
    ASSERT_TRUE(waitForStatusFile(status));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The first signal owns the stop; a second SIGTERM and a SIGINT are ignored.
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGINT);
    const ProcessRun r = collect(pid);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("audio_input_selected reason=system_default transport=built_in "
                         "callContext=false\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("session started @ ref="), std::string::npos) << r.err;

    const Value s = readStatus(status);
    ASSERT_TRUE(s.is_object()) << slurp(status);
    EXPECT_TRUE(s["state"] == "finalized" || s["state"] == "error") << s.dump();
    EXPECT_EQ(s["startTiming"]["markerKind"], "auto-trigger");
    EXPECT_FALSE(s["finalizationTiming"]["nativeFinalizedAtMs"].is_null()) << s.dump();
    EXPECT_TRUE(s.contains("captureStoppedAtMs"));
    EXPECT_TRUE(fs::exists(output));
}

TEST_F(RecorderRecording, AFailedStartIsRecordedAndEndsWithExit1) {
    const fs::path status = dir_ / "rec.status.json";
    const pid_t pid =
        spawn({"--output", (dir_ / "missing" / "rec.m4a").string(), "--status", status.string()});
    const ProcessRun r = collect(pid);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const auto line = r.err.find("start failed: ");
    ASSERT_NE(line, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory", line), std::string::npos) << r.err;

    const Value s = readStatus(status);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["state"], "error");
    EXPECT_NE(s["errorMessage"].get<std::string>().find("No such file or directory"),
              std::string::npos);
    // The writer creates its file when it starts writing, at the session start.
    EXPECT_EQ(s["startupFailure"]["stage"], "avassetwriter_start_session");
    EXPECT_FALSE(s["finalizationTiming"]["nativeFinalizedAtMs"].is_null());
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
