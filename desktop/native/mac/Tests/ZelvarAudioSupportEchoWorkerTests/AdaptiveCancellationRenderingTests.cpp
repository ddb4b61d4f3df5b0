// The renderer's adaptive path on a spoken echo scene: the whole render with the real worker, and
// the refusals of the worker, its projection and its validation, the deadline and the
// preconditions, each leaving neither scratch directory nor track behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "../EchoScene/DecodedTrack.h"
#include "../EchoScene/SpokenEchoScene.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/AudioMixdown.h"
#include "zelvar/platform/media/asset.h"
#include "zelvar/platform/media/tone_fixture.h"

namespace zelvar::audio {
namespace {

namespace fs = std::filesystem;
namespace media = platform::media;
using R = AcousticEchoCancellationRenderer;
using Mode = AcousticEchoCancellationEpochModel::ProcessingMode;

fs::path fakeWorker(const std::string& mode) {
    return fs::path(ZELVAR_FAKE_ECHO_WORKER_DIR) / ("fake-echo-worker-" + mode);
}

// A path that cannot be read gives 0, which no expectation of 0600 matches, so a missing track
// fails the check instead of passing by chance.
unsigned permissions(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

using testing::decodeAll;

// The spoken scene and its recording are made once for the suite, since the tests only read them;
// each test opens the recording afresh and writes into a directory named after itself, so
// expectNoScratch() sees just its own leftovers.
class AdaptiveCancellationRendering : public ::testing::Test {
protected:
    // A failure is kept as text instead of being asserted here: SetUp() then fails each test with
    // that text before it touches scene_, which stays null if the scene could not be made.
    static void SetUpTestSuite() {
        root_ = new fs::path(fs::temp_directory_path() /
                             ("adaptive-rendering-" + std::to_string(::getpid())));
        fs::create_directories(*root_);
        auto scene = testing::makeSpokenEchoScene(*root_, 1);
        if (!scene) {
            failure_ = new std::string(scene.error());
            return;
        }
        scene_ = new testing::SpokenEchoScene(std::move(*scene));
        if (auto ok = testing::writeSpokenEchoRecording(*scene_, *root_ / "rec.m4a"); !ok) {
            failure_ = new std::string(ok.error());
        }
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*root_, ec);
        delete root_;
        delete scene_;
        delete failure_;
    }

    void SetUp() override {
        // The message dereferences failure_, which works because gtest evaluates it only when the
        // assertion fails, that is, when the pointer is not null.
        ASSERT_EQ(failure_, nullptr) << *failure_;
        dir_ = *root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
        asset_ = media::openAudioAsset((*root_ / "rec.m4a").string());
        auto tracks = asset_->loadAudioTracks();
        ASSERT_TRUE(tracks && tracks->size() == 2);
        system_ = (*tracks)[0];
        microphone_ = (*tracks)[1];
    }

    // Nothing of the adaptive path is left in the track's directory.
    void expectNoScratch() const {
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const auto name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with(".aec-work-") || name.starts_with(".aec-claim-"))
                << entry.path();
        }
    }

    // A ready-made adaptive model, which lets a test go straight to the rendering without the
    // selection that would otherwise fit one. The clock model starts at the epoch's start in
    // seconds (500 ms gives 0.5) with the 35 ms echo delay; the estimate has no coefficients and
    // its base delay lies 128 samples before the echo.
    AcousticEchoCancellationEpochModel adaptive(EchoCancellationEpoch epoch) const {
        return {epoch,
                epoch,
                {testing::SpokenEchoScene::echoDelaySamples - 128, {}, 0.4f, 0.0f},
                AcousticEchoClockModel{static_cast<double>(epoch.startMs) / 1000.0, 0.035, 0, 0, 6},
                Mode::adaptiveNeural};
    }

    static inline fs::path* root_ = nullptr;
    static inline testing::SpokenEchoScene* scene_ = nullptr;
    static inline std::string* failure_ = nullptr;
    fs::path dir_;
    std::shared_ptr<media::Asset> asset_;
    std::shared_ptr<media::AssetTrack> system_;
    std::shared_ptr<media::AssetTrack> microphone_;
    std::vector<std::string> lines_;
    R::Logger logger_ = [this](const std::string& line) { lines_.push_back(line); };
};

TEST_F(AdaptiveCancellationRendering, RealWorkerCancelsTheSpokenEcho) {
    R renderer;
    renderer.workerExecutable = fs::path(ZELVAR_AEC_WORKER_PATH);
    const fs::path output = dir_ / "rec.echo-cancel.caf";
    const EchoCancellationEpoch epoch{500, 47500};
    const auto result =
        renderer.render(asset_, system_, microphone_, 0.0, 0.0, {epoch}, output, logger_, {});
    ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(lines_);

    const std::vector<std::string> patterns = testing::adaptiveRenderingLinePatterns();
    ASSERT_EQ(lines_.size(), patterns.size()) << ::testing::PrintToString(lines_);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines_[i], std::regex(patterns[i]))) << lines_[i];
    }

    // The returned model carries the clipped epoch: the reference 35 ms earlier stays inside.
    ASSERT_EQ(result->models.size(), 1u);
    EXPECT_EQ(result->models[0].processingMode, Mode::adaptiveNeural);
    EXPECT_EQ(result->models[0].routeEpoch, epoch);
    EXPECT_EQ(result->models[0].epoch, (EchoCancellationEpoch{535, 47500}));
    EXPECT_EQ(permissions(output), 0600u);
    expectNoScratch();

    // The track added to the microphone over the epoch takes the echo out.
    auto track = media::openAudioAsset(output.string());
    auto trackTracks = track->loadAudioTracks();
    ASSERT_TRUE(trackTracks && trackTracks->size() == 1);
    const auto cancellation = decodeAll(track, (*trackTracks)[0]);
    // The track runs from time zero to the epoch's end, 47500 ms at 16 samples per ms or 760000
    // samples, so its index is the microphone's own. What comes before the clipped epoch must be
    // silence; a step of 101 spot-checks those 8560 samples.
    ASSERT_EQ(cancellation.size(), 47500u * 16);
    for (std::size_t i = 0; i < 535u * 16; i += 101) ASSERT_EQ(cancellation[i], 0.0f) << i;
    auto microphone = decodeAll(asset_, microphone_);
    auto cancelled = microphone;
    // The track holds the correction with its sign already turned, so it is added. Both sizes
    // bound the loop because the decoded microphone need not be as long as the track.
    for (std::size_t i = 535 * 16; i < cancellation.size() && i < cancelled.size(); ++i) {
        cancelled[i] += cancellation[i];
    }
    const auto frames = scene_->farEndOnlyFrames(535 * 16, 47500 * 16);
    // More than 160000 frames, 10 s at 16 kHz, are needed so that the ratio is not judged on a
    // handful of frames, and the near end's speech is kept out of it. The 10 dB below ask for the
    // energy there to fall to less than a tenth.
    ASSERT_GT(frames.size(), 16000u * 10);
    EXPECT_GT(testing::energyRatioDb(microphone, cancelled, frames), 10.0);
}

TEST_F(AdaptiveCancellationRendering, ShortEpochGetsALinearModel) {
    // An 8 s epoch is too short for 6 s probe windows: its end is probed for power only, no clock
    // model results, and the 7.9 s before the probe are fitted with 512 taps.
    R renderer;
    renderer.workerExecutable = fakeWorker("exit-one");  // must not run
    const fs::path output = dir_ / "rec.echo-cancel.caf";
    const EchoCancellationEpoch epoch{2000, 10000};
    const auto result =
        renderer.render(asset_, system_, microphone_, 0.0, 0.0, {epoch}, output, logger_, {});
    ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(lines_);
    const std::string& bucket = testing::kDurationBucketPattern;
    // Durations depend on the machine, so their buckets are matched by a shared pattern; the delay
    // and the counts of probes, fits and clock windows have to come out exactly.
    const std::vector<std::string> patterns = {
        "echo-cancel: attempt eligibleEpochs=1",
        "echo-cancel: model correlationBucket=(lt050|gte050) referencePowerBucket=(lt1e2|gte1e2) "
        "gainBucket=gtem15 delayMs=35\\.00 driftPpmBucket=none clockWindows=0 "
        "distributedValidation=0of0 applicationStartBucket=lt10 applicationEndBucket=lt60 "
        "selectedOffsetBucket=lt10 selectedDurationBucket=lt10",
        "echo-cancel: selection eligibleEpochs=1 probes=8 fits=1 selectorMsBucket=" + bucket +
            " modelMsBucket=" + bucket + " validationMsBucket=" + bucket,
        "echo-cancel: timing renderMsBucket=" + bucket,
    };
    ASSERT_EQ(lines_.size(), patterns.size()) << ::testing::PrintToString(lines_);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines_[i], std::regex(patterns[i]))) << lines_[i];
    }
    ASSERT_EQ(result->models.size(), 1u);
    const auto& model = result->models[0];
    EXPECT_EQ(model.processingMode, Mode::linearFIR);
    EXPECT_EQ(model.epoch, epoch);
    EXPECT_FALSE(model.clockAlignment.has_value());
    EXPECT_EQ(model.estimate.coefficients.size(), 512u);
    // The filter starts 128 samples before the real echo delay, so the echo falls on tap 128 of
    // 512 and 383 taps are left for what follows it.
    EXPECT_EQ(model.estimate.baseDelaySamples, testing::SpokenEchoScene::echoDelaySamples - 128);
    expectNoScratch();

    // Placed the way the mixdown places it (shifted by the base delay), the track takes the
    // echo out of the microphone.
    auto track = media::openAudioAsset(output.string());
    auto trackTracks = track->loadAudioTracks();
    ASSERT_TRUE(trackTracks && trackTracks->size() == 1);
    const auto cancellation = decodeAll(track, (*trackTracks)[0]);
    ASSERT_EQ(cancellation.size(), 10000u * 16);
    const auto microphone = decodeAll(asset_, microphone_);
    auto cancelled = microphone;
    const std::int64_t delay = model.estimate.baseDelaySamples;
    // Microphone sample t gets track sample t - delay. Starting at 32000 + delay makes the first
    // track sample used 32000, the start of the epoch at 2000 ms, and keeps the index from going
    // below zero.
    for (std::int64_t t = 2000 * 16 + delay; t < 10000 * 16; ++t) {
        cancelled[static_cast<std::size_t>(t)] += cancellation[static_cast<std::size_t>(t - delay)];
    }
    const auto frames = scene_->farEndOnlyFrames(2000 * 16 + delay, 10000 * 16);
    ASSERT_GT(frames.size(), 16000u * 4);
    EXPECT_GT(testing::energyRatioDb(microphone, cancelled, frames), 10.0);
}

TEST_F(AdaptiveCancellationRendering, LoudEchoFallsBackToTheAdaptiveBackend) {
    // The microphone hears the far end at 0.8: a filter that strong is refused, and a new seed
    // of the same samples makes an adaptive model with zero drift. The worker then fails.
    std::vector<float> loud(scene_->farEnd.size(), 0.0f);
    const std::int64_t delay = testing::SpokenEchoScene::echoDelaySamples;
    // The first samples stay silent: the far end has not reached the microphone yet, and i - delay
    // would run below zero.
    for (std::size_t i = static_cast<std::size_t>(delay); i < loud.size(); ++i) {
        loud[i] = 0.8f * scene_->farEnd[i - static_cast<std::size_t>(delay)];
    }
    const fs::path path = dir_ / "loud.m4a";
    ASSERT_TRUE(
        media::writeSamplesM4A(path.string(), {{media::systemTrackSettings(), scene_->farEnd48k},
                                               {media::microphoneTrackSettings(), loud}}));
    auto asset = media::openAudioAsset(path.string());
    auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks && tracks->size() == 2);
    R renderer;
    renderer.workerExecutable = fakeWorker("exit-one");
    const fs::path output = dir_ / "loud.echo-cancel.caf";
    EXPECT_FALSE(renderer.render(asset, (*tracks)[0], (*tracks)[1], 0.0, 0.0, {{2000, 10000}},
                                 output, logger_, {}));
    // Code 3 is processingFailed, counted from zero in the order of the worker errors. The
    // selection line carries duration buckets, so only its beginning is compared below.
    const std::vector<std::string> expected = {
        "echo-cancel: attempt eligibleEpochs=1",
        "echo-cancel: model backend=adaptive-neural alignment=single-fit-zero-drift "
        "trigger=gain-above-safe-maximum correlationBucket=gte050 delayMs=35.00 clockWindows=0",
        "",  // the selection line, checked below
        "echo-cancel: skipped reason=render-failed domain=ZelvarAudioSupport.WorkerError code=3",
    };
    ASSERT_EQ(lines_.size(), expected.size()) << ::testing::PrintToString(lines_);
    EXPECT_EQ(lines_[0], expected[0]);
    EXPECT_EQ(lines_[1], expected[1]);
    EXPECT_TRUE(lines_[2].starts_with("echo-cancel: selection eligibleEpochs=1 probes=8 fits=1 "))
        << lines_[2];
    EXPECT_EQ(lines_[3], expected[3]);
    EXPECT_FALSE(fs::exists(output));
    expectNoScratch();
}

TEST_F(AdaptiveCancellationRendering, RefusalsLeaveNothingBehind) {
    const EchoCancellationEpoch epoch{500, 47500};
    const auto workerError = [](WorkerError e) {
        return std::pair{std::string(kWorkerErrorDomain), static_cast<std::int64_t>(e)};
    };
    // The cases end at different stages: the worker's exit, the size of its output, the validation
    // of what it removed, and the deadline. The hanging worker gets 3 s so that the test does not
    // wait long; the others get 45 s so that the deadline is not what stops them.
    const struct {
        const char* name;
        std::string worker;
        std::int64_t deadlineFromNowMs;
        std::pair<std::string, std::int64_t> error;
    } cases[] = {
        {"worker exits with status 1", "exit-one", 45000,
         workerError(WorkerError::processingFailed)},
        {"worker writes one sample too many", "one-sample-more", 45000,
         workerError(WorkerError::invalidOutput)},
        {"worker removes nothing: the validation refuses", "copy", 45000,
         workerError(WorkerError::validationFailed)},
        {"worker outlasts the deadline", "hang", 3000, workerError(WorkerError::timedOut)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        const fs::path output = dir_ / "rec.echo-cancel.caf";
        const AcousticEchoCancellationTask task;
        const auto rendered = R::renderAdaptiveCancellation(
            asset_, system_, microphone_, 0.0, 0.0, {adaptive(epoch)}, output, logger_,
            task.nowMs() + c.deadlineFromNowMs, task, fakeWorker(c.worker));
        ASSERT_FALSE(rendered.has_value());
        EXPECT_EQ(std::pair(rendered.error().domain, rendered.error().code), c.error)
            << rendered.error().description;
        // This function reports a refusal through its error alone; the skipped line in the log
        // comes from the callers above it, as the renderModels() call in a later test shows.
        EXPECT_TRUE(lines_.empty()) << ::testing::PrintToString(lines_);
        EXPECT_FALSE(fs::exists(output));
        expectNoScratch();
    }
}

TEST_F(AdaptiveCancellationRendering, AKilledRendersScratchGoesWithTheNextMixdownOfItsRecording) {
    // Three renders in child processes, each held in its worker: one of this recording and one
    // of another recording in the same directory, both killed; one more of this recording, still
    // running. The next mixdown of this recording removes the first one's scratch directory
    // (raw microphone and reference included), and only that one.
    const fs::path recording = dir_ / "rec.m4a";
    // A copy in the test's own directory, because the mixdown gets to work on the recording itself
    // and the shared one is needed by the other tests.
    fs::copy_file(*root_ / "rec.m4a", recording);
    struct Render {
        pid_t pid = -1;
        pid_t worker = -1;
        fs::path scratch;
    };
    auto scratchDirectories = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename().string().starts_with(".aec-work-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    };
    auto start = [&](const std::string& trackName) {
        // The directories already there belong to renders started earlier; whatever appears in
        // addition is taken for this render's own.
        const auto before = scratchDirectories();
        Render render;
        render.pid = ::fork();
        // The child runs one render and leaves through _exit(), so neither the test framework's
        // tear-down nor static destructors run in it. A normal return would let the child carry on
        // with the rest of the test and remove the shared directory.
        if (render.pid == 0) {
            const AcousticEchoCancellationTask task;
            (void)R::renderAdaptiveCancellation(
                asset_, system_, microphone_, 0.0, 0.0, {adaptive({500, 47500})}, dir_ / trackName,
                [](const std::string&) {}, task.nowMs() + 600000, task, fakeWorker("hang"));
            ::_exit(0);
        }
        // The worker has started once its marker lies in the new scratch directory.
        for (int i = 0; i < 600 && render.worker < 0; ++i) {
            ::usleep(50000);
            for (const auto& path : scratchDirectories()) {
                if (std::ranges::find(before, path) != before.end()) continue;
                // A marker that is missing or still empty leaves worker at -1, so the next poll
                // reads it again. Up to 600 polls 50 ms apart give the worker about 30 s to start.
                std::ifstream marker(path / "out-0.f32.started");
                if (marker >> render.worker) render.scratch = path;
            }
        }
        return render;
    };
    // Kills a render's worker and process, once: a process id may be reused after that.
    auto kill = [](Render& render) {
        // The check for a positive id matters: kill() with -1 would signal every process this user
        // may signal. waitpid() takes the render alone, as that is this process's own child; once
        // it returns, the render has ended.
        if (render.worker > 0) ::kill(render.worker, SIGKILL);
        if (render.pid > 0) {
            ::kill(render.pid, SIGKILL);
            ::waitpid(render.pid, nullptr, 0);
        }
        render.worker = render.pid = -1;
    };

    Render killed = start("rec.echo-cancel.caf");
    Render otherRecording = start("other.echo-cancel.caf");
    Render running = start("rec.echo-cancel.caf");
    // No child or worker outlives the test, whatever fails.
    struct Reaper {
        // A failed assertion returns from the test early, and the destructor still kills what is
        // left. Renders killed before have ids of -1 by then and are passed over.
        std::function<void()> reap;
        ~Reaper() { reap(); }
    } reaper{[&] {
        for (auto* r : {&killed, &otherRecording, &running}) kill(*r);
    }};
    for (const auto* r : {&killed, &otherRecording, &running}) {
        ASSERT_GT(r->worker, 0) << "a render never reached its worker";
    }
    EXPECT_TRUE(fs::exists(killed.scratch / "mic-0.f32"));
    EXPECT_TRUE(fs::exists(killed.scratch / "ref-0.f32"));
    kill(killed);
    kill(otherRecording);
    fs::create_directory(dir_ / ".aec-work-notes");

    const auto mixed = AudioMixdown::mixDownMultiTrackOutputIfNeeded(
        recording, {}, std::nullopt, 0, std::nullopt, nullptr, [](const std::string&) {}, {}, {});
    EXPECT_TRUE(mixed.didMix);
    EXPECT_FALSE(fs::exists(killed.scratch));
    // Three different reasons to survive: the other directory belongs to another recording
    // although its render is dead, the running one still has its process, and the notes directory
    // has the prefix but was made by no render.
    EXPECT_TRUE(fs::exists(otherRecording.scratch / "mic-0.f32"));
    EXPECT_TRUE(fs::exists(running.scratch / "mic-0.f32"));
    EXPECT_TRUE(fs::exists(dir_ / ".aec-work-notes"));

    // Once its process is gone the other one is abandoned too.
    kill(running);
    // The clean-up gets the track's path, and that decides whose directories it looks at: the
    // other recording's stays even though its render was killed earlier.
    R::removeAbandonedScratchDirectories(dir_ / "rec.echo-cancel.caf");
    EXPECT_FALSE(fs::exists(running.scratch));
    EXPECT_TRUE(fs::exists(otherRecording.scratch));
}

TEST_F(AdaptiveCancellationRendering, TheScratchDirectoryIsNeverSeenUnlockedUnderItsName) {
    // The moment after the scratch directory is made, before its lock is taken: a clean-up of
    // the recording's abandoned directories then leaves it alone, and a competitor that takes
    // its lock in that moment fails the render instead of letting it run unprotected.
    const fs::path output = dir_ / "rec.echo-cancel.caf";
    // The hook is static and the lambdas below capture locals by reference, so it has to be
    // cleared even when an assertion leaves the test early; a later test would otherwise call into
    // a dead stack frame.
    struct ResetHook {
        ~ResetHook() { R::scratchDirectoryMadeForTesting = nullptr; }
    } resetHook;
    const AcousticEchoCancellationTask task;

    fs::path made;
    bool survived = false;
    // Runs inside the render, between the making of the directory and its locking, and there
    // starts the very clean-up that another process might start.
    R::scratchDirectoryMadeForTesting = [&](const fs::path& path) {
        made = path;
        R::removeAbandonedScratchDirectories(output);
        survived = fs::exists(path);
    };
    const auto rendered = R::renderAdaptiveCancellation(
        asset_, system_, microphone_, 0.0, 0.0, {adaptive({500, 47500})}, output, logger_,
        task.nowMs() + 45000, task, fakeWorker("exit-one"));
    ASSERT_FALSE(made.empty());
    EXPECT_TRUE(survived);
    // The inputs were written and the worker ran: it is the worker's failure that ends it.
    ASSERT_FALSE(rendered.has_value());
    EXPECT_TRUE(isWorkerError(rendered.error(), WorkerError::processingFailed))
        << rendered.error().description;
    expectNoScratch();

    int competitor = -1;
    R::scratchDirectoryMadeForTesting = [&](const fs::path& path) {
        // flock() locks belong to the open file description, so this separate open() conflicts
        // with the renderer's lock although both are in one process. The descriptor stays open
        // past the hook, which keeps the lock held until the render has given up.
        competitor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(competitor, 0);
        ASSERT_EQ(::flock(competitor, LOCK_EX | LOCK_NB), 0);
    };
    R renderer;
    renderer.workerExecutable = fakeWorker("report");  // must not run
    lines_.clear();
    // renderModels() turns the error into one log line and an empty result. The code is
    // EWOULDBLOCK, which a non-blocking flock() gives when another holder has the lock.
    const auto result =
        renderer.renderModels(asset_, system_, microphone_, 0.0, 0.0, {adaptive({500, 47500})},
                              output, logger_, task.nowMs() + 45000, task);
    if (competitor >= 0) ::close(competitor);
    EXPECT_FALSE(result.has_value());
    ASSERT_EQ(lines_.size(), 1u) << ::testing::PrintToString(lines_);
    EXPECT_EQ(lines_[0], "echo-cancel: skipped reason=render-failed domain=" +
                             std::string(platform::domains::kPOSIX) +
                             " code=" + std::to_string(EWOULDBLOCK));
    EXPECT_FALSE(fs::exists(output));
    expectNoScratch();
}

TEST_F(AdaptiveCancellationRendering, PreconditionsAreCheckedBeforeAnyScratchDirectory) {
    auto linear = adaptive({20000, 30000});
    linear.processingMode = Mode::linearFIR;
    auto noClock = adaptive({20000, 30000});
    noClock.clockAlignment.reset();
    // A lag beyond the route epoch leaves no usable span: refused once the directory exists.
    auto farLag = adaptive({20000, 30000});
    // 176000 samples are 11 s at 16 kHz, longer than the 10 s epoch, so the shifted reference and
    // the epoch do not overlap anywhere.
    farLag.estimate.baseDelaySamples = 16000 * 11;
    // The first three cases are refused with the renderer's code 5, and one unsuitable model among
    // good ones is enough for that; the last one gets past those checks and fails with the
    // worker's validation error.
    const struct {
        const char* name;
        std::vector<AcousticEchoCancellationEpochModel> models;
        std::string domain;
        std::int64_t code;
    } cases[] = {
        {"no models", {}, kRendererErrorDomain, 5},
        {"a linear model among adaptive ones",
         {adaptive({1000, 9000}), linear},
         kRendererErrorDomain,
         5},
        {"a model without a clock model", {noClock}, kRendererErrorDomain, 5},
        {"no span where the delayed reference stays inside",
         {farLag},
         kWorkerErrorDomain,
         static_cast<std::int64_t>(WorkerError::validationFailed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AcousticEchoCancellationTask task;
        const auto rendered = R::renderAdaptiveCancellation(
            asset_, system_, microphone_, 0.0, 0.0, c.models, dir_ / "track.caf", logger_,
            task.nowMs() + 45000, task, fakeWorker("report"));
        ASSERT_FALSE(rendered.has_value());
        EXPECT_EQ(rendered.error().domain, c.domain);
        EXPECT_EQ(rendered.error().code, c.code);
        expectNoScratch();
        EXPECT_FALSE(fs::exists(dir_ / "track.caf"));
    }
}

}  // namespace
}  // namespace zelvar::audio
