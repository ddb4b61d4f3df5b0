// The recovery command with echo cancellation on a spoken echo scene: the far end leaks into the
// microphone, the status file lists one echo-cancellation epoch, and the published mix must hold
// less echo than the plain mix of the same recording, with the lines of the path taken and no
// scratch directory or cancellation track left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "../EchoScene/SpokenEchoScene.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "zelvar/platform/media/asset.h"

namespace zelvar::audio {
namespace {

namespace fs = std::filesystem;
namespace media = platform::media;

struct ProcessRun {
    int exitCode = -1;
    std::string err;
};

// Runs zelvar-audio-mac with `args`, standard output discarded, standard error collected.
ProcessRun runRecorder(const std::vector<std::string>& args, const fs::path& errPath) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open("/dev/null", O_WRONLY);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(ZELVAR_AUDIO_MAC_PATH)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(ZELVAR_AUDIO_MAC_PATH, argv.data());
        ::_exit(127);
    }
    ProcessRun run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errPath);
    std::ostringstream text;
    text << in.rdbuf();
    run.err = text.str();
    return run;
}

std::vector<float> decodeMix(const fs::path& path) {
    auto asset = media::openAudioAsset(path.string());
    auto tracks = asset->loadAudioTracks();
    if (!tracks || tracks->size() != 1) return {};
    const auto range = (*tracks)[0]->loadTimeRange();
    if (!range) return {};
    const AcousticEchoCancellationTask task;
    auto samples = AcousticEchoCancellationRenderer::decodeRange(
        asset, (*tracks)[0], *range, std::int64_t{1} << 40, std::nullopt, task);
    return samples ? *samples : std::vector<float>{};
}

TEST(RecoverMixdownEchoCancellation, PublishedMixHoldsLessEchoInsideTheEpoch) {
    const fs::path dir = fs::temp_directory_path() / ("recover-aec-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "aec");
    fs::create_directories(dir / "plain");
    auto scene = testing::makeSpokenEchoScene(dir, 1);
    ASSERT_TRUE(scene.has_value()) << scene.error();
    const fs::path recording = dir / "aec" / "rec.m4a";
    ASSERT_TRUE(testing::writeSpokenEchoRecording(*scene, recording));
    fs::copy_file(recording, dir / "plain" / "rec.m4a");
    const std::string status =
        R"({"echoCancellationEvidenceReliable": true,
            "echoCancellationEpochs": [{"startMs": 500, "endMs": 47500}]})";
    std::ofstream(recording.string() + ".status.json") << status;

    const ProcessRun plain =
        runRecorder({"--recover-mixdown", (dir / "plain" / "rec.m4a").string()}, dir / "plain.err");
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const ProcessRun run =
        runRecorder({"--recover-mixdown-aec", recording.string()}, dir / "aec.err");
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // The adaptive path's lines, in order, and the mixdown's.
    std::vector<std::string> echoLines;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("echo-cancel: ")) echoLines.push_back(line);
    }
    const std::string& bucket = testing::kDurationBucketPattern;
    std::vector<std::string> patterns = testing::adaptiveRenderingLinePatterns();
    patterns.push_back("echo-cancel: timing exportMsBucket=" + bucket);
    patterns.push_back(
        "echo-cancel: applied mode=offline-adaptive baseDelayMs=0\\.000 models=1 intervals=1 "
        "boundaryFadeMs=10 maxBoundaryFadeMs=10");
    ASSERT_EQ(echoLines.size(), patterns.size()) << run.err;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        EXPECT_TRUE(std::regex_match(echoLines[i], std::regex(patterns[i]))) << echoLines[i];
    }
    EXPECT_NE(run.err.find("mixdown: replaced multi-track m4a with single mixed stream "
                           "duration=48.000s\n"),
              std::string::npos);

    // Neither scratch directory nor cancellation track remains.
    for (const auto& entry : fs::directory_iterator(dir / "aec")) {
        const auto name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".aec-work-")) << name;
        EXPECT_FALSE(name.ends_with(".echo-cancel.caf")) << name;
    }

    // The echo left in the mix: the echo plus what the cancellation changed in it.
    const auto withCancellation = decodeMix(recording);
    const auto without = decodeMix(dir / "plain" / "rec.m4a");
    ASSERT_EQ(withCancellation.size(), static_cast<std::size_t>(scene->frames()));
    ASSERT_EQ(without.size(), withCancellation.size());
    std::vector<float> residual(scene->echo);
    for (std::size_t i = 0; i < residual.size(); ++i)
        residual[i] += withCancellation[i] - without[i];
    const auto inside = scene->farEndOnlyFrames(500 * 16, 47500 * 16);
    ASSERT_GT(inside.size(), 16000u * 10);
    const double reduction = testing::energyRatioDb(scene->echo, residual, inside);
    EXPECT_GT(reduction, 6.0);
    RecordProperty("echoReductionDb", std::to_string(reduction));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zelvar::audio
