// The recording command line of the real executable on the simulated meeting of
// scenarios/meeting.json (the far end on the speakers from 0 s to 3.8 s, the near end on the
// microphone from 4 s to 5.9 s, the speakers' echo on the microphone): it records in real time
// until SIGTERM or SIGINT, exits 0 once the stop has completed and leaves one validated mixed
// stream; a signal at any moment of the stop, or a kill in the middle of the mixdown, leaves a
// recording that is either the published mix or the two-track original that the recovery
// command mixes down; a start that fails is recorded in the status file and exits 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "RecorderProcess.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/media/asset.h"

namespace fs = std::filesystem;

namespace {

using zelvar::audio::testing::collectRecorder;
using zelvar::audio::testing::ProcessRun;
using zelvar::audio::testing::slurp;
using zelvar::audio::testing::spawnRecorder;
using zelvar::platform::json::Value;
using Clock = std::chrono::steady_clock;

// Mono 16 kHz samples of a single-track file; empty when it has another track count.
std::vector<float> decodeSingleTrack(const fs::path& path) {
    auto asset = zelvar::platform::media::openAudioAsset(path.string());
    auto tracks = asset->loadAudioTracks();
    if (!tracks || tracks->size() != 1) return {};
    const auto range = (*tracks)[0]->loadTimeRange();
    if (!range) return {};
    const zelvar::audio::AcousticEchoCancellationTask task;
    auto samples = zelvar::audio::AcousticEchoCancellationRenderer::decodeRange(
        asset, (*tracks)[0], *range, std::int64_t{1} << 40, std::nullopt, task);
    return samples ? *samples : std::vector<float>{};
}

// The level of [fromSeconds, toSeconds) in dB relative to full scale.
double levelDb(const std::vector<float>& samples, double fromSeconds, double toSeconds) {
    const auto from = static_cast<std::size_t>(fromSeconds * 16000);
    const auto to = std::min(samples.size(), static_cast<std::size_t>(toSeconds * 16000));
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    if (to <= from || sum == 0) return -200;
    return 10 * std::log10(sum / static_cast<double>(to - from));
}

class RecorderRecording : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ZELVAR_SIM_SCENARIO", ZELVAR_SCENARIOS_DIR "/meeting.json", 1);
    }
    void TearDown() override { ::unsetenv("ZELVAR_SIM_SCENARIO"); }

    pid_t spawnMeeting() {
        return spawnRecorder({"--output", output_.string(), "--status", status_.string(),
                              "--include-mic", "--marker-kind", "auto-trigger"},
                             dir_ / "stdout.txt", dir_ / "stderr.txt");
    }
    ProcessRun collect(pid_t pid) {
        return collectRecorder(pid, dir_ / "stdout.txt", dir_ / "stderr.txt");
    }
    // Polls until `ready` holds (true) or 30 s passed (false).
    static bool waitFor(const std::function<bool()>& ready) {
        const auto giveUp = Clock::now() + std::chrono::seconds(30);
        while (!ready()) {
            if (Clock::now() > giveUp) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    Value status() const { return Value::parse(slurp(status_), nullptr, false); }
    std::string state() const {
        const Value s = status();
        return s.is_object() && s.contains("state") ? s["state"].get<std::string>() : "";
    }
    // The recording on disk is the published mix, or the two-track original that the recovery
    // command turns into a validated mix: never neither.
    void expectRecoverableRecording() {
        ASSERT_TRUE(fs::exists(output_));
        if (zelvar::audio::M4AValidation::validateFinalArtifact(output_, 0)) return;
        const fs::path out = dir_ / "recover.out";
        const fs::path err = dir_ / "recover.err";
        const ProcessRun r = collectRecorder(
            spawnRecorder({"--recover-mixdown", output_.string()}, out, err), out, err);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(zelvar::audio::M4AValidation::validateFinalArtifact(output_, 0).has_value());
    }

    zelvar::base::testing::TempDir temp_{"zelvar-recording"};
    fs::path dir_ = temp_.path();
    fs::path output_ = dir_ / "rec.m4a";
    fs::path status_ = dir_ / "rec.status.json";
};

TEST_F(RecorderRecording, RecordsTheMeetingUntilSIGTERMAndMixesItDown) {
    const pid_t pid = spawnMeeting();
    // The first status is written once the writer accepted: the recording runs from then on.
    ASSERT_TRUE(waitFor([&] { return fs::exists(status_); }));
    const auto startedAt = Clock::now();
    std::this_thread::sleep_until(startedAt + std::chrono::milliseconds(7000));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const double recordedSeconds = std::chrono::duration<double>(Clock::now() - startedAt).count();
    const ProcessRun r = collect(pid);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("audio_input_selected reason=system_default transport=built_in "
                         "callContext=false\n"),
              std::string::npos)
        << r.err;
    // The microphone and the speakers are the built-in pair: the whole meeting is one
    // echo-cancellation epoch, which the mixdown hands to the echo cancellation.
    EXPECT_NE(r.err.find("echo-cancel: attempt eligibleEpochs=1"), std::string::npos) << r.err;

    const Value s = status();
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["state"], "finalized") << s.dump();
    EXPECT_FALSE(s.contains("errorMessage")) << s.dump();
    EXPECT_EQ(s["finalizationTiming"]["compositionOutcome"], "completed");
    EXPECT_EQ(s["audioTracks"]["system"]["state"], "healthy");
    EXPECT_EQ(s["audioTracks"]["mic"]["state"], "healthy");
    EXPECT_EQ(s["echoCancellationEvidenceReliable"], true);
    EXPECT_EQ(s["echoCancellationEpochs"].size(), 1u);
    EXPECT_EQ(s["startTiming"]["markerKind"], "auto-trigger");

    const auto validated = zelvar::audio::M4AValidation::validateFinalArtifact(output_, 0);
    ASSERT_TRUE(validated.has_value()) << validated.error().errorDescription();
    EXPECT_EQ(validated->audioTrackCount, 1);
    const double seconds = static_cast<double>(validated->durationMilliseconds) / 1000.0;
    // The file starts 200 ms before the first status and ends at the stop.
    EXPECT_NEAR(seconds, recordedSeconds, 0.5);
    EXPECT_NEAR(seconds, s["captureDurationMs"].get<double>() / 1000.0, 0.25);
    EXPECT_TRUE(fs::exists(dir_ / "rec.premix.m4a"));

    // The far end (0 to 3.8 s) and the near end (4 to 5.9 s) are both in the mix, far above
    // the silence after them.
    const auto mix = decodeSingleTrack(output_);
    ASSERT_FALSE(mix.empty());
    const double farEnd = levelDb(mix, 0.5, 3.5);
    const double nearEnd = levelDb(mix, 4.4, 5.6);
    const double after = levelDb(mix, 6.3, 6.8);
    EXPECT_GT(farEnd, -35.0);
    EXPECT_GT(nearEnd, -35.0);
    EXPECT_GT(farEnd - after, 20.0);
    EXPECT_GT(nearEnd - after, 20.0);
}

// A SIGTERM while the writer is being set up: the stop waits for the set-up and finishes the
// file the writer opened. Nothing was captured yet, so the status says there was no audio.
TEST_F(RecorderRecording, ASIGTERMDuringWriterSetUpFinishesTheOpenedFile) {
    const pid_t pid = spawnMeeting();
    // The session line is written inside the writer's set-up.
    ASSERT_TRUE(waitFor(
        [&] { return slurp(dir_ / "stderr.txt").find("session started") != std::string::npos; }));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const ProcessRun r = collect(pid);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Value s = status();
    ASSERT_TRUE(s.is_object());
    EXPECT_FALSE(s["finalizationTiming"]["nativeFinalizedAtMs"].is_null()) << s.dump();
    EXPECT_FALSE(s["finalizationTiming"]["writerFinishedAtMs"].is_null()) << s.dump();
    if (s["state"] == "error") {
        EXPECT_EQ(s["errorMessage"], "reason=no-audio-source-unavailable") << s.dump();
        EXPECT_TRUE(fs::exists(output_));
    } else {
        // The first buffers beat the signal: a short recording like any other.
        EXPECT_EQ(s["state"], "finalized") << s.dump();
        expectRecoverableRecording();
    }
}

// More signals while the stop runs change nothing: the first stop completes and publishes.
TEST_F(RecorderRecording, SignalsDuringTheStopAreIgnored) {
    const pid_t pid = spawnMeeting();
    ASSERT_TRUE(waitFor([&] { return fs::exists(status_); }));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] {
        const std::string s = state();
        return s != "recording" && !s.empty();
    }));
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGINT);
    const ProcessRun r = collect(pid);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Value s = status();
    EXPECT_EQ(s["state"], "finalized") << s.dump();
    EXPECT_TRUE(zelvar::audio::M4AValidation::validateFinalArtifact(output_, 0).has_value());
}

TEST_F(RecorderRecording, AKillInTheMiddleOfTheMixdownLeavesARecording) {
    const pid_t pid = spawnMeeting();
    ASSERT_TRUE(waitFor([&] { return fs::exists(status_); }));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const bool caughtMixing = waitFor([&] {
        const std::string s = state();
        return s == "mixing" || s == "finalized" || s == "error";
    });
    ASSERT_TRUE(caughtMixing);
    const std::string atKill = state();
    ::kill(pid, SIGKILL);
    collect(pid);
    EXPECT_EQ(atKill, "mixing");
    expectRecoverableRecording();
}

TEST_F(RecorderRecording, AFailedStartIsRecordedAndEndsWithExit1) {
    const fs::path out = dir_ / "stdout.txt";
    const fs::path err = dir_ / "stderr.txt";
    const ProcessRun r = collectRecorder(
        spawnRecorder(
            {"--output", (dir_ / "missing" / "rec.m4a").string(), "--status", status_.string()},
            out, err),
        out, err);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const auto line = r.err.find("start failed: ");
    ASSERT_NE(line, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory", line), std::string::npos) << r.err;

    const Value s = status();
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
