// The recording command line of the real executable on the simulated meeting of
// scenarios/meeting.json (the far end on the speakers from 0.5 s to 11 s and from 19.6 s to
// 27.3 s, the near end on the microphone from 9.3 s, alone from 12 s to 17.9 s, the speakers'
// echo on the microphone 60 ms late): it records in real time until SIGTERM or SIGINT, exits 0
// once the stop has completed and leaves one validated mixed stream in which the echo
// cancellation took the echo out of the microphone; a signal at any moment of the stop, or a kill
// in the middle of the mixdown, leaves a recording that is either the published mix or the
// two-track original that the recovery command mixes down; a start that fails is recorded in the
// status file and exits 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
using zelvar::audio::testing::decodeSingleTrack;
using zelvar::audio::testing::decodeTrack;
using zelvar::audio::testing::levelDb;
using zelvar::audio::testing::ProcessRun;
using zelvar::audio::testing::slurp;
using zelvar::audio::testing::spawnRecorder;
using zelvar::platform::json::Value;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRate = 16000;

// The frames of [fromSeconds, toSeconds) that lie in 20 ms blocks where the far end talks (the
// system track's block level is above -40 dBFS), leaving out the pauses between its words.
std::vector<std::size_t> farEndTalking(const std::vector<float>& system, double fromSeconds,
                                       double toSeconds) {
    constexpr std::size_t kBlock = kRate / 50;
    std::vector<std::size_t> frames;
    const auto to = std::min(system.size(), static_cast<std::size_t>(toSeconds * kRate));
    for (auto block = static_cast<std::size_t>(fromSeconds * kRate); block + kBlock <= to;
         block += kBlock) {
        double sum = 0;
        for (std::size_t i = block; i < block + kBlock; ++i) sum += double{system[i]} * system[i];
        if (10 * std::log10(sum / kBlock + 1e-30) < -40) continue;
        for (std::size_t i = block; i < block + kBlock; ++i) frames.push_back(i);
    }
    return frames;
}

// The lag (0 to 160 ms) at which `heard` correlates best with the far end over `frames`.
std::size_t echoLag(const std::vector<float>& heard, const std::vector<float>& system,
                    const std::vector<std::size_t>& frames) {
    std::size_t best = 0;
    double bestCorrelation = -1;
    for (std::size_t lag = 0; lag <= kRate * 160 / 1000; ++lag) {
        double hs = 0, ss = 0;
        for (std::size_t i : frames) {
            if (i < lag || i >= heard.size()) continue;
            hs += double{heard[i]} * system[i - lag];
            ss += double{system[i - lag]} * system[i - lag];
        }
        const double c = ss > 0 ? std::fabs(hs) / std::sqrt(ss) : 0;
        if (c > bestCorrelation) {
            bestCorrelation = c;
            best = lag;
        }
    }
    return best;
}

// Least squares of signal[i] = a * system[i] + b * system[i - lag] over `frames`: b is the gain
// of the far end's echo at that lag in the signal, a the far end's own gain (0 for a
// microphone); the rest is what neither explains (the near end, noise, coding noise).
struct FarEndFit {
    double direct = 0;
    double echo = 0;
    double restDb = -200;
};
FarEndFit fitFarEnd(const std::vector<float>& signal, const std::vector<float>& system,
                    std::size_t lag, const std::vector<std::size_t>& frames) {
    double s00 = 0, s01 = 0, s11 = 0, y0 = 0, y1 = 0;
    for (std::size_t i : frames) {
        if (i < lag || i >= signal.size()) continue;
        const double x0 = system[i], x1 = system[i - lag], y = signal[i];
        s00 += x0 * x0;
        s01 += x0 * x1;
        s11 += x1 * x1;
        y0 += x0 * y;
        y1 += x1 * y;
    }
    const double det = s00 * s11 - s01 * s01;
    FarEndFit fit;
    if (!(det > 0)) return fit;
    fit.direct = (y0 * s11 - y1 * s01) / det;
    fit.echo = (y1 * s00 - y0 * s01) / det;
    double rest = 0;
    std::size_t count = 0;
    for (std::size_t i : frames) {
        if (i < lag || i >= signal.size()) continue;
        const double r = signal[i] - fit.direct * system[i] - fit.echo * system[i - lag];
        rest += r * r;
        ++count;
    }
    if (count > 0 && rest > 0) fit.restDb = 10 * std::log10(rest / static_cast<double>(count));
    return fit;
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
    std::this_thread::sleep_until(startedAt + std::chrono::milliseconds(26000));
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
    // The test's own clock brackets the recording loosely (its poll of the status file and the
    // signal's delivery both lag on a loaded machine); the recorder's capture duration is exact.
    EXPECT_LT(seconds, recordedSeconds + 0.5);
    EXPECT_GT(seconds, recordedSeconds - 1.5);
    // The mix lasts as long as the system track: the writer session's 200 ms lead and the
    // capture, from the session's reference time to the stop boundary.
    EXPECT_NEAR(seconds, s["captureDurationMs"].get<double>() / 1000.0 + 0.2, 0.05);
    EXPECT_TRUE(fs::exists(dir_ / "rec.premix.m4a"));

    // The recording's timeline starts within a few hundred milliseconds of the scenario's time
    // 0; the stretches below keep half a second of margin to the voices' edges.
    const auto mix = decodeSingleTrack(output_);
    ASSERT_FALSE(mix.empty());
    const fs::path original = dir_ / "rec.premix.m4a";
    const auto system = decodeTrack(original, 0, 2);
    const auto microphone = decodeTrack(original, 1, 2);
    ASSERT_FALSE(system.empty());
    ASSERT_FALSE(microphone.empty());

    // The far end alone, the near end alone and both are in the mix, far above the pause in
    // which neither talks (17.9 s to 19.6 s).
    const double farEnd = levelDb(mix, 1.0, 8.5);
    const double nearEnd = levelDb(mix, 12.8, 17.2);
    const double doubleTalk = levelDb(mix, 9.9, 10.8);
    const double pause = levelDb(mix, 18.5, 19.1);
    EXPECT_GT(farEnd, -35.0);
    EXPECT_GT(nearEnd, -35.0);
    EXPECT_GT(doubleTalk, -35.0);
    EXPECT_GT(farEnd - pause, 20.0);
    EXPECT_GT(nearEnd - pause, 20.0);

    // The whole meeting is one echo-cancellation epoch, and the cancellation track went into
    // the published mix.
    EXPECT_NE(r.err.find("echo-cancel: applied mode="), std::string::npos) << r.err;

    // Where only the far end talks, the microphone of the two-track original carries its echo
    // (0.3 of its level); the published mix carries the far end itself and, through the
    // microphone, at most a small remainder of the echo at the echo path's lag.
    std::vector<std::size_t> farOnly = farEndTalking(system, 1.0, 8.5);
    const auto later = farEndTalking(system, 20.5, 25.5);
    farOnly.insert(farOnly.end(), later.begin(), later.end());
    ASSERT_GT(farOnly.size(), std::size_t{5 * kRate});
    const std::size_t lag = echoLag(microphone, system, farOnly);
    EXPECT_NEAR(static_cast<double>(lag) / kRate, 0.060, 0.015);
    const FarEndFit heard = fitFarEnd(microphone, system, lag, farOnly);
    EXPECT_NEAR(heard.echo, 0.3, 0.1);
    const FarEndFit published = fitFarEnd(mix, system, lag, farOnly);
    EXPECT_NEAR(published.direct, 1.0, 0.1);

    // The microphone's gain in the mix, from the near end alone (the far end is silent there).
    double mm = 0, xm = 0;
    for (auto i = std::size_t{13 * kRate};
         i < std::min({std::size_t{17 * kRate}, mix.size(), microphone.size()}); ++i) {
        mm += double{microphone[i]} * microphone[i];
        xm += double{mix[i]} * microphone[i];
    }
    ASSERT_GT(mm, 0.0);
    const double microphoneGain = xm / mm;
    // The near end keeps its level through the mixdown.
    EXPECT_NEAR(20 * std::log10(microphoneGain), 0.0, 1.0);

    const double reductionDb =
        20 * std::log10(std::fabs(microphoneGain * heard.echo) / std::fabs(published.echo));
    EXPECT_GT(reductionDb, 15.0) << "echo at " << lag << " samples: original "
                                 << microphoneGain * heard.echo << ", published " << published.echo;

    // In double talk the near end is what remains of the microphone once the far end's echo is
    // taken out; the mix keeps it at its level.
    const std::vector<std::size_t> both = farEndTalking(system, 9.9, 10.8);
    ASSERT_GT(both.size(), std::size_t{kRate / 4});
    const double nearInOriginal = fitFarEnd(microphone, system, lag, both).restDb;
    const double nearInMix = fitFarEnd(mix, system, lag, both).restDb;
    EXPECT_NEAR(nearInMix - 20 * std::log10(microphoneGain), nearInOriginal, 1.5);
    std::printf(
        "echo reduction %.1f dB at %.1f ms; near end in double talk %.1f dB (mix) vs %.1f "
        "dB (original); microphone gain %.2f dB\n",
        reductionDb, 1000.0 * static_cast<double>(lag) / kRate, nearInMix, nearInOriginal,
        20 * std::log10(microphoneGain));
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

// A recording whose process is killed, or whose disk fills, keeps what it recorded: the recovery
// command publishes a mix of everything up to about a second before, with the meeting's far end
// in it where the scenario played it.
TEST_F(RecorderRecording, AKilledRecordingAndOneOnAFullDiskAreRecoveredUpToTheirLastSeconds) {
    const struct {
        const char* name;
        rlim_t fileSizeLimit;  // 0: killed with SIGKILL after 10 s
    } cases[] = {{"killed", 0}, {"disk full", 160'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
        const pid_t pid = spawnRecorder(
            {"--output", output_.string(), "--status", status_.string(), "--include-mic"},
            dir_ / "stdout.txt", dir_ / "stderr.txt", c.fileSizeLimit);
        ASSERT_TRUE(waitFor([&] { return fs::exists(status_); }));
        const auto startedAt = Clock::now();
        // The file grows as the recording goes (about a fragment a second); on the full disk
        // it stops growing, and the status says why.
        std::uintmax_t size = 0;
        auto grewAt = startedAt;
        const auto until = startedAt + std::chrono::seconds(c.fileSizeLimit ? 25 : 10);
        while (Clock::now() < until) {
            std::error_code ec;
            const auto now = fs::file_size(output_, ec);
            if (!ec && now > size) {
                size = now;
                grewAt = Clock::now();
            }
            if (c.fileSizeLimit && state() == "error" &&
                Clock::now() - grewAt > std::chrono::seconds(2))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double writtenSeconds = std::chrono::duration<double>(grewAt - startedAt).count();
        if (c.fileSizeLimit) {
            EXPECT_EQ(state(), "error");
            const Value s = status();
            ASSERT_TRUE(s.contains("errorMessage")) << s.dump();
            EXPECT_NE(s["errorMessage"].get<std::string>().find("File too large"),
                      std::string::npos)
                << s.dump();
            EXPECT_LE(size, c.fileSizeLimit);
            ::kill(pid, SIGTERM);
            EXPECT_EQ(collect(pid).exitCode, 0);
        } else {
            // It grew until the kill, give or take the last fragment (about a second each).
            EXPECT_GT(writtenSeconds, 8.0);
            ::kill(pid, SIGKILL);
            collect(pid);
        }

        const fs::path out = dir_ / "recover.out";
        const fs::path err = dir_ / "recover.err";
        const ProcessRun r = collectRecorder(
            spawnRecorder({"--recover-mixdown", output_.string()}, out, err), out, err);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto validated = zelvar::audio::M4AValidation::validateFinalArtifact(output_, 0);
        ASSERT_TRUE(validated.has_value()) << validated.error().errorDescription();
        const double seconds = static_cast<double>(validated->durationMilliseconds) / 1000.0;
        EXPECT_GE(seconds, writtenSeconds - 2.0);
        std::printf("%s: written for %.2f s, recovered %.2f s\n", c.name, writtenSeconds, seconds);
        // The far end talks from 0.5 s to 11 s: it is in the mix up to its last seconds, above
        // the near end's quiet start.
        const auto mix = decodeSingleTrack(output_);
        EXPECT_GT(levelDb(mix, 1.0, seconds - 1.0), -35.0);
        EXPECT_NEAR(static_cast<double>(mix.size()) / kRate, seconds, 0.05);
    }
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
