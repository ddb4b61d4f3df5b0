/*
 * Tests the echo canceller's helper process and what is done with its output. A microphone and a
 * reference file go to the worker, its output is projected onto the reference, and the projected
 * file is validated before it counts; the tests take these steps one by one with fake workers and
 * made-up scenes, then together with the real worker. The fixture gives each test its own
 * directory and the paths that the steps share, so a test must write the inputs of a step before
 * it calls it. Refusals are told apart by error domain and code.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "EchoScene.h"
#include "ZelvarAudioSupport/AdaptiveEchoCancellationWorker.h"

namespace zelvar::audio {
namespace {

namespace fs = std::filesystem;
using testing::EchoScene;
using testing::kSceneRate;
using testing::kSectionSamples;
using testing::makeEchoScene;
using testing::readRawFile;
using testing::writeRawFile;

// 24 s of scene in four sections of 6 s, the same length as the validation's windows, so that
// section k is window k. The far end plays in sections 0 to 2, joined by the near end in section
// 1; section 3 holds the near end alone.
constexpr std::int64_t kFrames = 4 * kSectionSamples;

fs::path fakeWorker(const std::string& mode) {
    return fs::path(ZELVAR_FAKE_ECHO_WORKER_DIR) / ("fake-echo-worker-" + mode);
}

std::string errorText(const platform::PlatformError& e) {
    return e.domain + " " + std::to_string(e.code) + " " + e.description;
}

// lstat() looks at the name itself, so a symbolic link counts as present even when its target is
// gone; the tests that expect a removed output would otherwise miss a link left in its place.
bool pathExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t permissions(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// key=value lines.
std::map<std::string, std::string> readReport(const fs::path& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// Waits for a file to appear (a child's start marker).
bool waitForFile(const fs::path& path) {
    // Gives up after 30 s and returns false instead of asserting, so that a caller with a running
    // thread can still stop and join it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pathExists(path)) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Inodes of the pipes open in this process beyond the standard streams (whatever started the
// tests may leave some open to its children), as "inode,inode,".
std::set<unsigned long> openPipes() {
    std::set<unsigned long> pipes;
    // The entries of /proc/self/fd are this process's open descriptors. The iteration's own
    // descriptor is among them but is a directory, so the pipe check drops it. An inode number
    // names the same pipe in parent and child, while descriptor numbers may differ.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat st {};
        if (fd > 2 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) pipes.insert(st.st_ino);
    }
    return pipes;
}

// Each number has to be followed by a comma, as in the worker's report: for "12,34," the start
// moves from 0 to 3 to 6, the length, and the loop ends. An empty list gives an empty set.
std::set<unsigned long> parseInodes(const std::string& list) {
    std::set<unsigned long> inodes;
    std::size_t at = 0;
    while (at < list.size()) {
        const auto comma = list.find(',', at);
        inodes.insert(std::stoul(list.substr(at, comma - at)));
        at = comma + 1;
    }
    return inodes;
}

// Whether a process with this id still exists; a zombie that nobody reaped still does.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class EchoWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "echo-worker-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        microphone_ = dir_ / "mic-0.f32";
        reference_ = dir_ / "ref-0.f32";
        output_ = dir_ / "out-0.f32";
        projected_ = dir_ / "projected-0.f32";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Deadlines are absolute times in milliseconds on the task's clock, not durations, so they
    // have to be computed right before the call.
    std::int64_t later(std::int64_t ms) const { return task_.nowMs() + ms; }

    // Small inputs for the process tests.
    void writeSmallInputs(std::int64_t frames) {
        std::vector<float> mic(static_cast<std::size_t>(frames));
        // The microphone is a ramp and the reference a constant, so an output copied from the
        // wrong input, or shifted by a sample, does not compare equal.
        for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<float>(i) * 0.001f;
        writeRawFile(microphone_, mic);
        writeRawFile(reference_, std::vector<float>(mic.size(), 0.5f));
    }

    std::expected<void, platform::PlatformError> run(const std::optional<fs::path>& worker,
                                                     std::int64_t frames, std::int64_t deadline,
                                                     const AcousticEchoCancellationTask& task) {
        return AdaptiveEchoCancellationWorker::process(microphone_, reference_, output_, frames,
                                                       deadline, worker, task);
    }

    // The processed signal goes to projected_, the file validate() reads.
    // projectCancellationOntoReference() reads the worker's output from output_ instead, so the
    // projection tests write that file as well.
    void writeScene(const EchoScene& scene, const std::vector<float>& processed) {
        writeRawFile(microphone_, scene.microphone);
        writeRawFile(reference_, scene.reference);
        writeRawFile(projected_, processed);
    }

    std::expected<AdaptiveEchoCancellationValidation, platform::PlatformError> validate(
        std::int64_t frames, std::int64_t rate = kSceneRate, std::int64_t maximumWindows = 1200) {
        return AdaptiveEchoCancellationWorker::validate(microphone_, reference_, projected_, frames,
                                                        rate, maximumWindows, std::nullopt, task_);
    }

    fs::path dir_;
    fs::path microphone_;
    fs::path reference_;
    fs::path output_;
    fs::path projected_;
    AcousticEchoCancellationTask task_;
};

// --- running the worker ------------------------------------------------------------------------

TEST_F(EchoWorkerTest, WorkerErrorsAreCodedByPosition) {
    // The order of this list is the point of the test: entry i must have code i, so timedOut,
    // third in the list, has code 2. The codes appear in log lines, where a reordered enumeration
    // would change their meaning.
    const std::vector<WorkerError> all = {WorkerError::executableUnavailable,
                                          WorkerError::launchFailed,
                                          WorkerError::timedOut,
                                          WorkerError::processingFailed,
                                          WorkerError::invalidOutput,
                                          WorkerError::validationFailed};
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto e = makeWorkerError(all[i]);
        EXPECT_EQ(e.domain, kWorkerErrorDomain);
        EXPECT_EQ(e.code, static_cast<std::int64_t>(i));
        EXPECT_TRUE(isWorkerError(e, all[i]));
        EXPECT_FALSE(isCancellationError(e));
    }
    EXPECT_TRUE(isCancellationError(makeCancellationError()));
}

TEST_F(EchoWorkerTest, CopyingWorkerSucceedsAndItsOutputBecomesOwnerOnly) {
    writeSmallInputs(1000);
    const auto result = run(fakeWorker("copy"), 1000, later(30000), task_);
    ASSERT_TRUE(result.has_value()) << errorText(result.error());
    EXPECT_EQ(readRawFile(output_), readRawFile(microphone_));
    // The worker created it 0644.
    EXPECT_EQ(permissions(output_), 0600u);
}

TEST_F(EchoWorkerTest, WorkerGetsItsArgumentsSupervisionAndNothingElse) {
    writeSmallInputs(100);
    ::setenv("ZELVAR_AEC_SUPERVISED", "0", 1);
    ::setenv("FAKE_WORKER_INHERITED", "yes", 1);
    // Taken before the run, because the pipe the run makes for the worker's standard input must
    // not be in this set.
    const auto ourPipes = openPipes();
    // The recorder blocks the signals it handles in every thread; the worker must not inherit
    // that.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // The environment says 0 for the supervision variable at this point and the report below must
    // say 1, so the run replaces an inherited value while it passes other variables on. The signal
    // mask is put back before the first assertion can leave the test.
    const auto result = run(fakeWorker("report"), 100, later(30000), task_);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::unsetenv("ZELVAR_AEC_SUPERVISED");
    ::unsetenv("FAKE_WORKER_INHERITED");
    ASSERT_TRUE(result.has_value()) << errorText(result.error());
    auto report = readReport(fs::path(output_.string() + ".report"));
    // Only pipes this process already had before the run (and left open to children) may
    // reach the worker; the run's own write end must not.
    const auto pipes = parseInodes(report["other-pipes"]);
    for (unsigned long inode : pipes) EXPECT_TRUE(ourPipes.contains(inode)) << inode;
    // The pipe list differs from run to run, so it is checked above and taken out; the rest is
    // compared as a whole, and a key that is missing or unexpected fails as well.
    report.erase("other-pipes");
    const std::map<std::string, std::string> expected = {
        {"argc", "4"},
        {"arg1", microphone_.string()},
        {"arg2", reference_.string()},
        {"arg3", output_.string()},
        {"supervised", "1"},
        {"inherited", "yes"},
        {"stdin-pipe", "1"},
        {"stdin-quiet", "1"},
        {"stdout-null", "1"},
        {"stderr-null", "1"},
        {"blocked-signals", "0"},
    };
    EXPECT_EQ(report, expected);
}

TEST_F(EchoWorkerTest, FailingWorkersLeaveNoOutput) {
    writeSmallInputs(1000);
    struct Case {
        const char* mode;
        WorkerError error;
    };
    // Two ways to fail after the launch: a bad end of the process, or an output that is not a
    // plain file of the right size. For 1000 frames that size is 4000 bytes, so 3996 and 4004 are
    // both refused.
    const std::vector<Case> cases = {
        {"exit-one", WorkerError::processingFailed},
        {"crash", WorkerError::processingFailed},
        {"one-sample-more", WorkerError::invalidOutput},
        {"one-sample-less", WorkerError::invalidOutput},
        {"link-output", WorkerError::invalidOutput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto result = run(fakeWorker(c.mode), 1000, later(30000), task_);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(isWorkerError(result.error(), c.error)) << errorText(result.error());
        EXPECT_FALSE(pathExists(output_));
    }
    // The link was removed, not what it pointed to, and that kept its mode.
    const fs::path target = output_.string() + ".target";
    EXPECT_EQ(readRawFile(target), readRawFile(microphone_));
    EXPECT_EQ(permissions(target), 0644u);
}

TEST_F(EchoWorkerTest, WorkerWithoutOutputGivesTheFileSystemError) {
    writeSmallInputs(1000);
    const auto result = run(fakeWorker("no-output"), 1000, later(30000), task_);
    ASSERT_FALSE(result.has_value());
    // A missing output keeps the system's own error, ENOENT in the POSIX domain, so it can be told
    // from an output that is there but has the wrong size.
    EXPECT_EQ(result.error().domain, platform::domains::kPOSIX);
    EXPECT_EQ(result.error().code, ENOENT);
}

TEST_F(EchoWorkerTest, NothingIsLaunchedWithoutAUsableWorker) {
    writeSmallInputs(100);
    const fs::path notExecutable = dir_ / "not-executable";
    { std::ofstream(notExecutable) << "data"; }
    ::chmod(notExecutable.c_str(), 0644);
    // Has the execute permission, so it passes the checks made beforehand and fails in the launch
    // itself; that is why its error is launchFailed while the others are executableUnavailable.
    const fs::path notAProgram = dir_ / "not-a-program";
    { std::ofstream(notAProgram) << "neither a program nor a script\n"; }
    ::chmod(notAProgram.c_str(), 0755);
    struct Case {
        const char* name;
        std::optional<fs::path> worker;
        std::int64_t frames;
        WorkerError error;
    };
    // The directory has execute permission too, so permission alone is not enough to count as a
    // worker. The frame counts 0 and -5 are refused although the worker itself is usable.
    const std::vector<Case> cases = {
        {"no frames", fakeWorker("report"), 0, WorkerError::executableUnavailable},
        {"negative frames", fakeWorker("report"), -5, WorkerError::executableUnavailable},
        {"missing", dir_ / "missing", 100, WorkerError::executableUnavailable},
        {"not executable", notExecutable, 100, WorkerError::executableUnavailable},
        {"a directory", dir_, 100, WorkerError::executableUnavailable},
        // No worker beside this test program.
        {"none beside us", std::nullopt, 100, WorkerError::executableUnavailable},
        {"not a program", notAProgram, 100, WorkerError::launchFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.worker, c.frames, later(30000), task_);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(isWorkerError(result.error(), c.error)) << errorText(result.error());
        // The report worker writes this file when it runs, so its absence shows that nothing was
        // launched.
        EXPECT_FALSE(pathExists(fs::path(output_.string() + ".report")));
    }
}

TEST_F(EchoWorkerTest, PassedDeadlineOrCancelledTaskLaunchesNothing) {
    writeSmallInputs(100);
    const auto late = run(fakeWorker("report"), 100, task_.nowMs(), task_);
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(isWorkerError(late.error(), WorkerError::timedOut));

    std::stop_source stop;
    stop.request_stop();
    // The stop was requested before the task is made from the token, so the run can meet it before
    // it launches anything; with 30 s left, the deadline cannot be the cause.
    const AcousticEchoCancellationTask cancelled(stop.get_token());
    const auto result = run(fakeWorker("report"), 100, later(30000), cancelled);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(isCancellationError(result.error()));
    EXPECT_FALSE(pathExists(fs::path(output_.string() + ".report")));
}

TEST_F(EchoWorkerTest, WorkerOutlivingTheDeadlineIsTerminatedAndReaped) {
    writeSmallInputs(1000);
    for (const char* mode : {"hang", "ignore-termination"}) {
        SCOPED_TRACE(mode);
        const fs::path marker = output_.string() + ".started";
        // The first mode leaves its marker behind; without the removal the second round would read
        // the process id of a worker that is long gone.
        fs::remove(marker);
        const auto requested = std::chrono::steady_clock::now();
        // The deadline passes while the worker sleeps; the run only returns once it is gone.
        const auto result = run(fakeWorker(mode), 1000, later(2000), task_);
        const auto took = std::chrono::steady_clock::now() - requested;
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(isWorkerError(result.error(), WorkerError::timedOut))
            << errorText(result.error());
        ASSERT_TRUE(pathExists(marker)) << "the worker never started";
        const pid_t pid = std::stoi(readText(marker));
        // Stronger than a check that the worker stopped: it also fails if the run returned without
        // waiting for the child it had ended.
        EXPECT_FALSE(processExists(pid));
        EXPECT_FALSE(pathExists(output_));
        if (std::string(mode) == "ignore-termination") {
            // Killed only after the whole grace period that followed the deadline.
            EXPECT_GE(took, std::chrono::milliseconds(2000) +
                                AdaptiveEchoCancellationWorker::terminationGrace);
        }
    }
}

TEST_F(EchoWorkerTest, CancellationDuringSupervisionTerminatesTheWorker) {
    writeSmallInputs(1000);
    std::stop_source stop;
    const AcousticEchoCancellationTask task(stop.get_token());
    std::optional<std::expected<void, platform::PlatformError>> result;
    // The run blocks until the worker is gone, so it needs a thread of its own. Its 60 s deadline
    // lies beyond the 30 s the marker is waited for, so the cancellation comes first.
    std::thread runner([&] { result = run(fakeWorker("hang"), 1000, later(60000), task); });
    const fs::path marker = output_.string() + ".started";
    // The result is kept and asserted only after the join: an assertion here would leave the test
    // with a joinable thread, whose destructor ends the whole program.
    const bool started = waitForFile(marker);
    stop.request_stop();
    runner.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(isCancellationError(result->error())) << errorText(result->error());
    EXPECT_FALSE(processExists(std::stoi(readText(marker))));
    EXPECT_FALSE(pathExists(output_));
}

TEST_F(EchoWorkerTest, WorkerIsLookedUpBesideThisProgramOnly) {
    // A worker in the current directory is never taken.
    const fs::path previous = fs::current_path();
    // The decoy has the very name that is looked up, so a search of the current directory would
    // find it.
    fs::copy_file(fakeWorker("copy"), dir_ / AdaptiveEchoCancellationWorker::workerFileName);
    fs::current_path(dir_);
    const auto url = AdaptiveEchoCancellationWorker::executableURL();
    // Restored before the assertions, since TearDown() removes dir_ and a failed assertion must
    // not leave the process in it.
    fs::current_path(previous);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, fs::path(ZELVAR_TEST_PROGRAM_DIR) / "zelvar-aec-mac");
}

// --- reading raw files -------------------------------------------------------------------------

TEST_F(EchoWorkerTest, ReadSamples) {
    writeRawFile(microphone_, {1.0f, 2.0f, 3.0f, 4.0f});
    using W = AdaptiveEchoCancellationWorker;
    // The arguments are the first sample and the count, so (1, 2) gives the second and third
    // sample.
    EXPECT_EQ(W::readSamples(microphone_, 1, 2).value(), (std::vector<float>{2.0f, 3.0f}));
    EXPECT_EQ(W::readSamples(microphone_, 0, 4).value(), (std::vector<float>{1, 2, 3, 4}));
    // Nothing is read, not even a missing file.
    EXPECT_TRUE(W::readSamples(dir_ / "missing", -1, 2).value().empty());
    EXPECT_TRUE(W::readSamples(dir_ / "missing", 0, 0).value().empty());
    // Samples 3 and 4 are asked for and the file ends after sample 3; the read is refused as a
    // whole and not cut down to the one that exists.
    const auto past = W::readSamples(microphone_, 3, 2);
    ASSERT_FALSE(past.has_value());
    EXPECT_TRUE(isWorkerError(past.error(), WorkerError::invalidOutput));
    // The count times four bytes does not fit in 64 bits, so the request has to be refused before
    // a size is computed from it or memory is reserved.
    const auto huge = W::readSamples(microphone_, 0, std::numeric_limits<std::int64_t>::max());
    ASSERT_FALSE(huge.has_value());
    EXPECT_TRUE(isWorkerError(huge.error(), WorkerError::invalidOutput));
    const auto missing = W::readSamples(dir_ / "missing", 0, 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().domain, platform::domains::kPOSIX);
    EXPECT_EQ(missing.error().code, ENOENT);
}

// --- validation --------------------------------------------------------------------------------

// One section of `signal` replaced by `section`.
std::vector<float> withSection(std::vector<float> signal, int index,
                               const std::function<float(std::size_t)>& section) {
    // The function gets the index in the whole signal, start + i, so it can read the scene's other
    // tracks at the same moment. The signal is a copy, so the caller's vector stays as it was.
    const auto start = static_cast<std::size_t>(index * kSectionSamples);
    for (std::size_t i = 0; i < static_cast<std::size_t>(kSectionSamples); ++i) {
        signal[start + i] = section(start + i);
    }
    return signal;
}

TEST_F(EchoWorkerTest, ValidationAcceptsOnlyEvidenceOfCancellationThatKeepsTheTalker) {
    const EchoScene scene = makeEchoScene(7);
    const auto ideal = scene.withoutEcho();
    // Another talker, as loud as the near end over the second half of the double talk, where
    // the near-end evidence is measured.
    auto independent = testing::burstNoise(ideal.size(), 99, 0.05f);
    {
        // Energies are compared over samples from 1.5 to 2 sections, and the factor is the square
        // root of their ratio because energy grows with the square of the amplitude: a near end
        // with four times the energy doubles the other talker. The whole signal is scaled, so that
        // its level fits in that half section.
        const auto from = static_cast<std::size_t>(kSectionSamples + kSectionSamples / 2);
        const auto to = static_cast<std::size_t>(2 * kSectionSamples);
        double nearEnergy = 0.0;
        double otherEnergy = 0.0;
        for (std::size_t i = from; i < to; ++i) {
            nearEnergy += static_cast<double>(scene.nearEnd[i]) * scene.nearEnd[i];
            otherEnergy += static_cast<double>(independent[i]) * independent[i];
        }
        const auto scale = static_cast<float>(std::sqrt(nearEnergy / otherEnergy));
        for (float& v : independent) v *= scale;
    }
    // Puts the microphone, echo included, at the given gain into one section. In section 0 this
    // sets the echo reduction directly: a gain of 0.17579 is -15.1 dB and 0.17989 is -14.9 dB, on
    // either side of a limit of 15 dB. In section 3 a gain of 2 makes the near end 6 dB louder.
    const auto scaled = [&](int section, float gain) {
        return withSection(ideal, section,
                           [&](std::size_t i) { return scene.microphone[i] * gain; });
    };
    using V = AdaptiveEchoCancellationValidation;
    using R = AdaptiveEchoCancellationPassthroughRange;
    const R doubleTalk{kSectionSamples, 2 * kSectionSamples};
    struct Case {
        const char* name;
        std::vector<float> processed;
        std::optional<V> expected;  // none: validationFailed
    };
    // Double talk has three outcomes: accepted, passed through, or refused. At +5 dB (a factor of
    // 1.7783) the near end is too loud and is refused. The half replaced case roughly keeps the
    // power, as 0.5 squared plus 0.866 squared is 1, and is accepted with the section listed as a
    // range to pass through; the fifth count falls from 1 to 0. A full replacement or a shift of
    // 1000 samples no longer follows the near end and is refused, whatever its level.
    const std::vector<Case> cases = {
        {"echo removed exactly", ideal, V{4, 3, 3, 1, 1, 0, 1, 1, {}}},
        {"double talk kept at +5 dB",
         withSection(
             ideal, 1,
             [&](std::size_t i) { return scene.noiseFloor[i] + 1.7783f * scene.nearEnd[i]; }),
         std::nullopt},
        {"double talk half replaced: passes through",
         withSection(
             ideal, 1,
             [&](std::size_t i) { return 0.5f * scene.nearEnd[i] + 0.866f * independent[i]; }),
         V{4, 3, 3, 1, 0, 0, 1, 1, {doubleTalk}}},
        {"double talk replaced",
         withSection(ideal, 1, [&](std::size_t i) { return independent[i]; }), std::nullopt},
        {"double talk 1000 samples late",
         withSection(ideal, 1,
                     [&](std::size_t i) { return i >= 1000 ? scene.nearEnd[i - 1000] : 0.0f; }),
         std::nullopt},
        {"echo reduced by 15.1 dB", scaled(0, 0.17579f), V{4, 3, 3, 1, 1, 0, 1, 1, {}}},
        {"echo reduced by 14.9 dB", scaled(0, 0.17989f), std::nullopt},
        {"near end doubled", scaled(3, 2.0f), std::nullopt},
        {"nothing processed", scene.microphone, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeScene(scene, c.processed);
        const auto result = validate(kFrames);
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << errorText(result.error());
            EXPECT_EQ(*result, *c.expected);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(isWorkerError(result.error(), WorkerError::validationFailed))
                << errorText(result.error());
        }
    }
}

TEST_F(EchoWorkerTest, ValidationWindowsAndRefusals) {
    const EchoScene scene = makeEchoScene(8, kSceneRate / 2);
    const auto ideal = scene.withoutEcho();
    writeScene(scene, ideal);
    // 24.5 s: five windows, the last 0.5 s passes through unmeasured.
    const auto withTail = validate(kFrames + kSceneRate / 2);
    ASSERT_TRUE(withTail.has_value()) << errorText(withTail.error());
    EXPECT_EQ(withTail->coverageWindows, 5);
    EXPECT_EQ(withTail->passthroughRanges, (std::vector<AdaptiveEchoCancellationPassthroughRange>{
                                               {kFrames, kFrames + kSceneRate / 2}}));

    // Three sections with the reference active in all of them: no near-end window.
    const auto noNearEnd = validate(3 * kSectionSamples);
    ASSERT_FALSE(noNearEnd.has_value());
    EXPECT_TRUE(isWorkerError(noNearEnd.error(), WorkerError::validationFailed));

    // A window that cannot be measured fails the whole validation.
    auto broken = ideal;
    // One NaN in the first window is enough. Comparisons with NaN are false, so a limit tested the
    // wrong way round would let such a window through.
    broken[100] = std::numeric_limits<float>::quiet_NaN();
    writeScene(scene, broken);
    const auto unmeasured = validate(kFrames);
    ASSERT_FALSE(unmeasured.has_value());
    EXPECT_TRUE(isWorkerError(unmeasured.error(), WorkerError::validationFailed));

    // Frame counts and window limits that allow no validation; none of these reads a file,
    // so missing files give no file-system error.
    const fs::path missing = dir_ / "missing";
    const auto check = [&](std::int64_t frames, std::int64_t rate, std::int64_t maximum) {
        return AdaptiveEchoCancellationWorker::validate(missing, missing, missing, frames, rate,
                                                        maximum, std::nullopt, task_);
    };
    // At a rate of 1 a window of 6 s is 6 frames, so 7206 frames make 1201 windows, one above the
    // limit, without large files. 100000 frames at 16 kHz are 6.25 s and need two windows where
    // one is allowed.
    for (const auto& [frames, rate, maximum] :
         std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{
             {48000, 16000, 1200},  // exactly 3 s
             {100000, 16000, 1},    // one window allowed
             {7206, 1, 1200},       // 1201 windows of 6 frames
             {100, 0, 1200},        // no rate
             {100, -16000, 1200}}) {
        SCOPED_TRACE(::testing::Message() << frames << " " << rate << " " << maximum);
        const auto result = check(frames, rate, maximum);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(isWorkerError(result.error(), WorkerError::validationFailed));
    }
    // 1200 windows are allowed: the files are read.
    const auto read = check(7200, 1, 1200);
    // 7200 / 6 = 1200 is just within the limit, and the error changes to the POSIX domain because
    // the missing files are opened now.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().domain, platform::domains::kPOSIX);
}

TEST_F(EchoWorkerTest, ValidationHonoursDeadlineAndCancellation) {
    const EchoScene scene = makeEchoScene(9);
    // The signals would pass the validation, so the deadline or the cancellation is the sole cause
    // of the refusals below.
    writeScene(scene, scene.withoutEcho());
    const auto late = AdaptiveEchoCancellationWorker::validate(
        microphone_, reference_, projected_, kFrames, kSceneRate, 1200, task_.nowMs(), task_);
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(isWorkerError(late.error(), WorkerError::timedOut));
    std::stop_source stop;
    stop.request_stop();
    const auto cancelled = AdaptiveEchoCancellationWorker::validate(
        microphone_, reference_, projected_, kFrames, kSceneRate, 1200, later(60000),
        AcousticEchoCancellationTask(stop.get_token()));
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(isCancellationError(cancelled.error()));
}

// --- projection --------------------------------------------------------------------------------

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

TEST_F(EchoWorkerTest, ProjectionKeepsWhatTheReferenceExplains) {
    const EchoScene scene = makeEchoScene(10);
    // The worker removed the echo and also mangled the near end: the projection keeps only the
    // part of the removal the reference explains.
    auto processed = scene.withoutEcho();
    for (std::size_t i = kSectionSamples; i < 2 * kSectionSamples; ++i) processed[i] *= 0.5f;
    // projected_ first gets the worker's signal here, and the projection has to replace it;
    // output_ is what the projection reads as the worker's result.
    writeScene(scene, processed);
    writeRawFile(output_, processed);
    const auto result = AdaptiveEchoCancellationWorker::projectCancellationOntoReference(
        microphone_, reference_, output_, projected_, kFrames, kSceneRate, std::nullopt, task_);
    ASSERT_TRUE(result.has_value()) << errorText(result.error());
    EXPECT_EQ(permissions(projected_), 0600u);
    const auto projected = readRawFile(projected_);
    ASSERT_EQ(projected.size(), static_cast<std::size_t>(kFrames));
    // Leaves out 1000 samples at both ends of a section, which keeps the 160-sample fades at the
    // chunk seams out of the measurement.
    const auto section = [](int index) {
        return std::pair<std::size_t, std::size_t>(index * kSectionSamples + 1000,
                                                   (index + 1) * kSectionSamples - 1000);
    };
    // In these sections the microphone holds echo and noise alone, so projected minus noise floor
    // is what is left of the echo.
    for (int index : {0, 2}) {
        SCOPED_TRACE(index);
        const auto [from, to] = section(index);
        std::vector<float> residualEcho(projected.size());
        for (std::size_t i = from; i < to; ++i)
            residualEcho[i] = projected[i] - scene.noiseFloor[i];
        // More than 30 dB of echo removed.
        EXPECT_LT(energy(residualEcho, from, to), 1e-3 * energy(scene.echo, from, to));
    }
    // The double talk keeps its near end whole.
    const auto [from, to] = section(1);
    std::vector<float> error(projected.size());
    for (std::size_t i = from; i < to; ++i) error[i] = projected[i] - scene.nearEnd[i];
    // The worker halved the near end; taken over as it was, that would leave an error of a quarter
    // of the near end's energy. The limit of a hundredth shows that the projection undid the
    // damage.
    EXPECT_LT(energy(error, from, to), 0.01 * energy(scene.nearEnd, from, to));
    // Without reference there is nothing to fit: the microphone passes unchanged.
    for (std::size_t i = 3 * kSectionSamples; i < 4 * kSectionSamples; ++i) {
        ASSERT_EQ(projected[i], scene.microphone[i]) << i;
    }
}

// Projecting and validating in one pass writes the very projected file and gives the very
// result (or failure) of the projection followed by the validation of its file.
TEST_F(EchoWorkerTest, ProjectionAndValidationInOnePassMatchThemRunApart) {
    const EchoScene scene = makeEchoScene(8, kSceneRate / 2);
    const auto ideal = scene.withoutEcho();
    auto halvedNearEnd = ideal;
    for (std::size_t i = kSectionSamples; i < 2 * kSectionSamples; ++i) halvedNearEnd[i] *= 0.5f;
    auto noisy = ideal;
    const auto other = testing::burstNoise(ideal.size(), 5, 0.05f);
    for (std::size_t i = kSectionSamples; i < 2 * kSectionSamples; ++i) noisy[i] = other[i];
    struct Case {
        const char* name;
        const std::vector<float>* workerOutput;
        std::int64_t frames;
    };
    // Cases on both sides of the verdict, and lengths that give a short last window or too little
    // to validate, because chunk and window borders are where a single pass could differ from two.
    const Case cases[] = {
        {"echo removed", &ideal, kFrames},
        {"echo removed, a short last window", &ideal, kFrames + kSceneRate / 2},
        {"near end halved in the double talk", &halvedNearEnd, kFrames},
        {"double talk replaced", &noisy, kFrames},
        {"nothing removed", &scene.microphone, kFrames},
        {"too short to validate", &ideal, 2 * kSceneRate},
    };
    // A file of its own, so that the one-pass result can be compared with projected_ instead of
    // overwriting it.
    const fs::path combined = dir_ / "combined.f32";
    int acceptedCases = 0;
    int refusedCases = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeScene(scene, *c.workerOutput);
        writeRawFile(output_, *c.workerOutput);
        const auto projection = AdaptiveEchoCancellationWorker::projectCancellationOntoReference(
            microphone_, reference_, output_, projected_, c.frames, kSceneRate, std::nullopt,
            task_);
        // The projection alone succeeds in every case; what is refused is refused by the
        // validation, and the one-pass call must still have written its whole file then.
        ASSERT_TRUE(projection.has_value()) << errorText(projection.error());
        const auto apart = validate(c.frames);
        const auto together = AdaptiveEchoCancellationWorker::projectAndValidate(
            microphone_, reference_, output_, combined, c.frames, kSceneRate, 1200, std::nullopt,
            task_);
        EXPECT_EQ(permissions(combined), 0600u);
        EXPECT_EQ(readRawFile(combined), readRawFile(projected_));
        ASSERT_EQ(together.has_value(), apart.has_value());
        if (apart) {
            EXPECT_EQ(*together, *apart);
            ++acceptedCases;
        } else {
            EXPECT_EQ(together.error(), apart.error()) << errorText(together.error());
            ++refusedCases;
        }
    }
    // Keeps the comparison meaningful: with verdicts of one kind only, half of what the one pass
    // has to reproduce would go untested.
    EXPECT_GE(acceptedCases, 2);
    EXPECT_GE(refusedCases, 2);
}

TEST_F(EchoWorkerTest, ProjectionFadesTheCorrectionAtChunkSeams) {
    const EchoScene scene = makeEchoScene(11);
    writeScene(scene, scene.withoutEcho());
    writeRawFile(output_, scene.withoutEcho());
    const auto project = [&](std::int64_t frames, const fs::path& to) {
        const auto result = AdaptiveEchoCancellationWorker::projectCancellationOntoReference(
            microphone_, reference_, output_, to, frames, kSceneRate, std::nullopt, task_);
        EXPECT_TRUE(result.has_value()) << errorText(result.error());
        return readRawFile(to);
    };
    // One chunk alone is neither faded in nor out; the same chunk followed by another fades out.
    const auto alone = project(kSectionSamples, dir_ / "alone.f32");
    const auto twoChunks = project(2 * kSectionSamples, dir_ / "two.f32");
    // A last chunk of one second is too short to seed: it is written unchanged, and the chunk
    // before it fades out as before.
    const auto shortLast = project(kSectionSamples + kSceneRate, dir_ / "short.f32");
    const auto& mic = scene.microphone;
    const std::size_t n = kSectionSamples;
    for (std::size_t j = 0; j < n; ++j) {
        const float full = mic[j] - alone[j];
        // The weight is 1 up to the last 160 samples and then falls in a line to 0: 159/160 at j =
        // n - 160, 80/160 at n - 81 and 0 at n - 1. The correction of the chunk without a
        // neighbour is the measure for both longer files.
        const float weight = j < n - 160 ? 1.0f : static_cast<float>(n - 1 - j) / 160.0f;
        ASSERT_NEAR(mic[j] - twoChunks[j], weight * full, 1e-6f) << j;
        ASSERT_NEAR(mic[j] - shortLast[j], weight * full, 1e-6f) << j;
    }
    EXPECT_EQ(twoChunks[n - 1], mic[n - 1]);
    // The second chunk fades in: its first sample is uncorrected, the correction then grows.
    EXPECT_EQ(twoChunks[n], mic[n]);
    std::vector<float> correction(mic.size(), 0.0f);
    for (std::size_t j = n + 160; j < 2 * n; ++j) correction[j] = mic[j] - twoChunks[j];
    EXPECT_GT(energy(correction, n + 160, 2 * n), 0.5 * energy(scene.echo, n + 160, 2 * n));
    for (std::size_t j = n; j < n + kSceneRate; ++j) ASSERT_EQ(shortLast[j], mic[j]) << j;
    // The echo was found in the full chunk.
    EXPECT_LT(energy(std::vector<float>(alone.begin() + 1000, alone.end()), 0, n - 1000),
              1e-2 * energy(scene.echo, 1000, n));
}

TEST_F(EchoWorkerTest, ProjectionOfAnUnchangedMicrophoneIsTheMicrophone) {
    const EchoScene scene = makeEchoScene(12);
    writeScene(scene, scene.microphone);
    // The removal is microphone minus worker output and is zero here, so there is nothing for the
    // reference to explain and the correction must be exactly zero.
    writeRawFile(output_, scene.microphone);
    const auto result = AdaptiveEchoCancellationWorker::projectCancellationOntoReference(
        microphone_, reference_, output_, projected_, kFrames, kSceneRate, std::nullopt, task_);
    ASSERT_TRUE(result.has_value()) << errorText(result.error());
    EXPECT_EQ(readRawFile(projected_), scene.microphone);
}

TEST_F(EchoWorkerTest, ProjectionRefusals) {
    const EchoScene scene = makeEchoScene(13);
    writeScene(scene, scene.withoutEcho());
    writeRawFile(output_, scene.withoutEcho());
    // A link planted at the output is replaced, never followed.
    const fs::path victim = dir_ / "victim";
    { std::ofstream(victim) << "keep"; }
    // writeScene() has just made a plain file here, and create_symlink() fails if the name is
    // taken.
    fs::remove(projected_);
    fs::create_symlink(victim, projected_);
    const auto project = [&](std::int64_t frames, std::int64_t rate,
                             std::optional<std::int64_t> deadline,
                             const AcousticEchoCancellationTask& task) {
        return AdaptiveEchoCancellationWorker::projectCancellationOntoReference(
            microphone_, reference_, output_, projected_, frames, rate, deadline, task);
    };
    std::stop_source stop;
    stop.request_stop();
    const AcousticEchoCancellationTask cancelled(stop.get_token());
    struct Case {
        const char* name;
        std::int64_t frames;
        std::int64_t rate;
        std::optional<std::int64_t> deadline;
        const AcousticEchoCancellationTask* task;
        std::function<bool(const platform::PlatformError&)> expected;
    };
    const auto worker = [](WorkerError e) {
        return [e](const platform::PlatformError& error) { return isWorkerError(error, e); };
    };
    // The scene's files hold kFrames samples, so one more frame cannot be read and is refused like
    // a count of zero. The deadline of the present moment and the cancelled task stop a call whose
    // arguments are fine.
    const std::vector<Case> cases = {
        {"no frames", 0, kSceneRate, std::nullopt, &task_, worker(WorkerError::invalidOutput)},
        {"no rate", kFrames, 0, std::nullopt, &task_, worker(WorkerError::invalidOutput)},
        {"more frames than the files", kFrames + 1, kSceneRate, std::nullopt, &task_,
         worker(WorkerError::invalidOutput)},
        {"deadline passed", kFrames, kSceneRate, task_.nowMs(), &task_,
         worker(WorkerError::timedOut)},
        {"cancelled", kFrames, kSceneRate, later(60000), &cancelled, isCancellationError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = project(c.frames, c.rate, c.deadline, *c.task);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(c.expected(result.error())) << errorText(result.error());
        // Opening the output through the link for writing would have changed the target.
        EXPECT_EQ(readText(victim), "keep");
    }
}

// --- the real worker ---------------------------------------------------------------------------

TEST_F(EchoWorkerTest, RealWorkerOutputPassesValidationOnAnEchoScene) {
    const EchoScene scene = makeEchoScene(21);
    writeRawFile(microphone_, scene.microphone);
    writeRawFile(reference_, scene.reference);
    // One absolute deadline for all three steps, so time spent by the worker is taken from what
    // the projection and the validation have left.
    const std::int64_t deadline = later(120000);
    const auto processed =
        AdaptiveEchoCancellationWorker::process(microphone_, reference_, output_, kFrames, deadline,
                                                fs::path(ZELVAR_AEC_WORKER_PATH), task_);
    ASSERT_TRUE(processed.has_value()) << errorText(processed.error());
    EXPECT_EQ(permissions(output_), 0600u);
    const auto projection = AdaptiveEchoCancellationWorker::projectCancellationOntoReference(
        microphone_, reference_, output_, projected_, kFrames, kSceneRate, deadline, task_);
    ASSERT_TRUE(projection.has_value()) << errorText(projection.error());
    const auto validation = AdaptiveEchoCancellationWorker::validate(
        microphone_, reference_, projected_, kFrames, kSceneRate, 1200, deadline, task_);
    ASSERT_TRUE(validation.has_value()) << errorText(validation.error());
    EXPECT_EQ(validation->coverageWindows, 4);
    EXPECT_EQ(validation->activeReferenceWindows, 3);
    EXPECT_EQ(validation->echoReductionPasses, 3);
    EXPECT_EQ(validation->doubleTalkCandidates, 1);
    EXPECT_EQ(validation->doubleTalkUnsafeWindows, 0);
    EXPECT_EQ(validation->nearEndPasses, validation->nearEndWindows);
}

// The meeting scenario's voices (16-bit mono WAV at 16 kHz) as samples.
std::vector<float> readVoice(const std::string& name) {
    std::ifstream in(fs::path(ZELVAR_SCENARIOS_DIR) / name, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Samples start 8 bytes after the tag: four for the tag and four for the chunk's size, which
    // is not used, so everything up to the file's end is read as samples. A missing file gives no
    // bytes and so an empty result, which the length checks of the caller catch.
    const auto data = bytes.find("data");
    if (data == std::string::npos || data + 8 > bytes.size()) return {};
    std::vector<float> samples;
    for (std::size_t at = data + 8; at + 1 < bytes.size(); at += 2) {
        const auto low = static_cast<unsigned char>(bytes[at]);
        const auto high = static_cast<unsigned char>(bytes[at + 1]);
        // The low byte comes first: the bytes 0x00 0xC0 give 0xC000, which is -16384 as a 16-bit
        // value and -0.5 as a sample.
        samples.push_back(static_cast<float>(static_cast<std::int16_t>(low | (high << 8))) /
                          32768.0f);
    }
    return samples;
}

// 30 s of the meeting as the scenario plays it: the microphone hears the near end from 9.3 s and
// the far end's echo 60 ms late at 0.3 of its level over a faint noise; the reference is the far
// end brought onto the echo's time, as the renderer writes it. `loopedFarEndSeconds` loops the
// far end's first seconds instead of playing it whole.
TEST_F(EchoWorkerTest, RealWorkerOnTheMeetingIsAcceptedOnlyWithTheNearEndAlone) {
    const auto far = readVoice("meeting-far.wav");
    const auto near = readVoice("meeting-near.wav");
    ASSERT_GT(far.size(), std::size_t{27 * kSceneRate});
    ASSERT_GT(near.size(), std::size_t{8 * kSceneRate});
    struct Case {
        const char* name;
        std::optional<std::int64_t> loopedFarEndSeconds;
        bool accepted;
    };
    // The meeting's far end pauses from 11 s to 19.6 s, while the near end answers alone; looping
    // its first 11 s leaves the far end talking in every 6 s window, so that nothing shows that
    // the canceller keeps the near end when the far end is silent.
    const Case cases[] = {{"the meeting", std::nullopt, true},
                          {"a far end that never pauses", 11, false}};
    constexpr std::int64_t kFramesOfMeeting = 30 * kSceneRate;
    constexpr std::int64_t kEchoDelay = kSceneRate * 60 / 1000;
    // Multiplied before the division, which is in whole numbers: 16000 * 93 / 10 is 148800, 9.3 s,
    // while 93 / 10 first would give 9. In the same way the echo delay comes to 960 samples.
    constexpr std::int64_t kNearStart = kSceneRate * 93 / 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The far end as the speakers play it, from kEchoDelay before the microphone's first
        // sample: reference[i] reaches the microphone at sample i.
        std::vector<float> reference(kFramesOfMeeting, 0.0f);
        for (std::int64_t i = kEchoDelay; i < kFramesOfMeeting; ++i) {
            const std::int64_t played = i - kEchoDelay;
            // Looped, the position wraps after 11 s: 12 s into the playing it is 1 s into the
            // voice. Past the end of the far recording the reference stays silent.
            const std::int64_t at =
                c.loopedFarEndSeconds ? played % (*c.loopedFarEndSeconds * kSceneRate) : played;
            if (at < static_cast<std::int64_t>(far.size())) {
                reference[static_cast<std::size_t>(i)] = far[static_cast<std::size_t>(at)];
            }
        }
        std::vector<float> microphone(kFramesOfMeeting, 0.0f);
        // A fixed seed makes the noise the same in each run. The unsigned product wraps at 32
        // bits; its upper 24 bits divided by 2^23, less 1, lie in [-1, 1), so the noise stays
        // within 0.002.
        std::uint32_t noise = 12345;
        for (std::int64_t i = 0; i < kFramesOfMeeting; ++i) {
            noise = noise * 1664525u + 1013904223u;
            float sample = 0.002f * (static_cast<float>(noise >> 8) / 8388608.0f - 1.0f);
            sample += 0.3f * reference[static_cast<std::size_t>(i)];
            const std::int64_t n = i - kNearStart;
            if (n >= 0 && n < static_cast<std::int64_t>(near.size())) {
                sample += near[static_cast<std::size_t>(n)];
            }
            microphone[static_cast<std::size_t>(i)] = sample;
        }
        // The first case's output and projected file would otherwise still be there, and a worker
        // that wrote nothing in the second could go unnoticed.
        for (const auto& path : {microphone_, reference_, output_, projected_}) fs::remove(path);
        writeRawFile(microphone_, microphone);
        writeRawFile(reference_, reference);
        const std::int64_t deadline = later(120000);
        const auto processed = AdaptiveEchoCancellationWorker::process(
            microphone_, reference_, output_, kFramesOfMeeting, deadline,
            fs::path(ZELVAR_AEC_WORKER_PATH), task_);
        ASSERT_TRUE(processed.has_value()) << errorText(processed.error());
        const auto projection = AdaptiveEchoCancellationWorker::projectCancellationOntoReference(
            microphone_, reference_, output_, projected_, kFramesOfMeeting, kSceneRate, deadline,
            task_);
        ASSERT_TRUE(projection.has_value()) << errorText(projection.error());
        const auto validation = AdaptiveEchoCancellationWorker::validate(
            microphone_, reference_, projected_, kFramesOfMeeting, kSceneRate, 1200, deadline,
            task_);
        // The worker and the projection succeed in this case too; what is refused is the missing
        // proof, so the error must be the validation's.
        if (!c.accepted) {
            ASSERT_FALSE(validation.has_value());
            EXPECT_TRUE(isWorkerError(validation.error(), WorkerError::validationFailed))
                << errorText(validation.error());
            continue;
        }
        ASSERT_TRUE(validation.has_value()) << errorText(validation.error());
        // 30 s in windows of 6 s make five. The third, from 12 s to 18 s, lies wholly inside the
        // far end's pause from 11 s to 19.6 s, which leaves four with the far end active.
        EXPECT_EQ(validation->coverageWindows, 5);
        // Every window in which the far end talks has its echo reduced by 15 dB or more.
        EXPECT_EQ(validation->activeReferenceWindows, 4);
        EXPECT_EQ(validation->echoReductionPasses, 4);
        // The near end cuts in during the second window.
        EXPECT_EQ(validation->doubleTalkCandidates, 1);
        EXPECT_EQ(validation->doubleTalkUnsafeWindows, 0);
        // The third window holds the near end alone, passed through unchanged.
        EXPECT_EQ(validation->nearEndWindows, 1);
        EXPECT_EQ(validation->nearEndPasses, 1);
    }
}

}  // namespace
}  // namespace zelvar::audio
