// The recovery commands of the real executable: what they print, how they exit and what they
// leave on disk, also when the process is killed in the middle of an export.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "RecorderProcess.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/platform/media/export_session.h"
#include "zelvar/platform/media/file_fingerprint.h"
#include "zelvar/platform/media/tone_fixture.h"

namespace fs = std::filesystem;
using namespace zelvar::audio;
using namespace zelvar::platform::media;

namespace {

using zelvar::audio::testing::ProcessRun;

// Gives the file's hash as a string, or "missing" when the file can't be fingerprinted, so an
// absent file fails a comparison with a real hash instead of ending the test. Two absent files
// compare equal, so one side of a check must come from a file known to exist.
std::string sha(const fs::path& p) {
    auto f = fingerprintFile(p);
    return f ? f->sha256 : std::string("missing");
}

// The length is given in seconds and turned into frames at the track's own sample rate: 6 s at
// 48000 Hz is 288000 frames. Changing only the amplitude yields a file of the same length with
// other contents, which is how the tests make a rival backup or candidate.
ToneTrackSpec tone(AACInputSettings settings, double seconds, float amplitude = 0.25f) {
    ToneTrackSpec t;
    t.settings = settings;
    t.frames = std::llround(seconds * settings.sampleRate);
    t.amplitude = amplitude;
    return t;
}

// The validation line the executable prints for the file at `p`.
std::string validationLine(const fs::path& p) {
    auto r = M4AValidation::validateFinalArtifact(p, 0);
    // An invalid file gives text that starts with "invalid: " and has no newline, so comparing it
    // with the executable's output fails and shows the reason.
    return r ? *r->encodedLine() + "\n" : std::string("invalid: ") + r.error().errorDescription();
}

// Gives a test its own directory with a recording named rec.m4a, and runs the real executable on
// it with both output streams captured to files there. Tests that go through several cases empty
// and recreate this directory themselves between cases.
class RecoverMixdown : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zelvar-recover-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The recording, backup and candidate are siblings that share the stem "rec". The tests
        // look for the executable's files under these names and also plant files there before a
        // run, so the names must match the ones the executable derives.
        recording_ = dir_ / "rec.m4a";
        backup_ = dir_ / "rec.premix.m4a";
        candidate_ = dir_ / "rec.mixed.m4a";
    }
    void TearDown() override { fs::remove_all(dir_); }

    void writeTwoTrack(double seconds = 6.0) {
        ASSERT_TRUE(writeToneM4A(recording_.string(), {tone(systemTrackSettings(), seconds),
                                                       tone(microphoneTrackSettings(), seconds)}));
    }

    // Returns the child's pid while it may still be running, which lets the kill and signal tests
    // act on it in the middle of its work. Tests that only need the result use run.
    pid_t spawn(const std::vector<std::string>& args) const {
        return zelvar::audio::testing::spawnRecorder(args, dir_ / "stdout.txt",
                                                     dir_ / "stderr.txt");
    }

    ProcessRun collect(pid_t pid) const {
        return zelvar::audio::testing::collectRecorder(pid, dir_ / "stdout.txt",
                                                       dir_ / "stderr.txt");
    }

    ProcessRun run(const std::vector<std::string>& args) const { return collect(spawn(args)); }

    // Lists what lies beside the recording, leaving out the two capture files. Hidden names are
    // included, so a leftover such as .rec.m4a.rewrite-Qx81aZ shows up. The names are sorted
    // because directory iteration has no fixed order and callers compare whole lists.
    std::vector<std::string> sideFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string n = e.path().filename().string();
            if (n != "rec.m4a" && n != "stdout.txt" && n != "stderr.txt") names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

public:
    // These are public because the table of cases passes lambdas a RecoverMixdown&. The test body
    // belongs to a derived class, and C++ does not let it reach protected members through a
    // reference to the base.
    fs::path dir_, recording_, backup_, candidate_;
};

}  // namespace

TEST_F(RecoverMixdown, PublishesOneStreamKeepsTheBackupAndASecondRunChangesNothing) {
    writeTwoTrack();
    const std::string original = sha(recording_);
    // The copy a writer killed while rewriting the recording left beside it goes too.
    fs::copy_file(recording_, dir_ / ".rec.m4a.rewrite-Qx81aZ");
    const ProcessRun first = run({"--recover-mixdown", recording_.string()});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, validationLine(recording_));
    EXPECT_NE(first.out.find("\"audioTrackCount\":1,"), std::string::npos);
    EXPECT_NE(first.err.find(
                  "mixdown: replaced multi-track m4a with single mixed stream duration=6.000s\n"),
              std::string::npos)
        << first.err;
    // The backup must be the original byte for byte, not another encoding of it.
    EXPECT_EQ(sha(backup_), original);
    EXPECT_EQ(sideFiles(), std::vector<std::string>{"rec.premix.m4a"});

    const std::string mixed = sha(recording_);
    // The recording now has a single track, so this run has nothing to mix. It must still succeed
    // and print the same validation line as the first.
    const ProcessRun second = run({"--recover-mixdown", recording_.string()});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    // The whole of standard error is compared, so a line from a renewed export or publication
    // would fail the test.
    EXPECT_EQ(second.err,
              "mixdown: source track 0 id=1 start=0.000s duration=6.000s sr=48000 ch=2\n"
              "mixdown: timeline decision=keep\n");
    EXPECT_EQ(sha(recording_), mixed);
    EXPECT_EQ(sha(backup_), original);
    EXPECT_EQ(sideFiles(), std::vector<std::string>{"rec.premix.m4a"});
}

// Runs the command on a fresh two-track, 6 s recording per row, after the row's prepare step has
// altered the recording or put something beside it. A row pins down the exit code, a logged line,
// the last error line and whether the recording changed.
TEST_F(RecoverMixdown, ExitCodesOfEachOutcome) {
    const struct {
        const char* name;
        // Receives the fixture as an argument, so the lambdas need no captures. An ASSERT that
        // fails inside one returns from the lambda only, and the row then goes on.
        std::function<void(RecoverMixdown&)> prepare;
        // The optional argument is the expected capture length in milliseconds. With "500" the 6 s
        // tracks leave a tail of 5.5 s, above the 5 s maximum, and the run is rejected. With
        // "3500" the tail is 2.5 s, and the mix is trimmed to 3.5 s.
        std::vector<std::string> extraArgs;
        const char* command;
        int exitCode;
        // Empty means no line is looked for. Otherwise the text must reach the end of its line,
        // because the search adds a newline to it.
        const char* logged;       // a line the mixdown wrote
        const char* lastErrLine;  // empty: nothing after the mixdown's lines
        bool recordingUnchanged;
    } cases[] = {
        {"backup differs from the recording",
         [](RecoverMixdown& t) {
             // Has the recording's length but other contents, so the backup's name is already
             // taken by a different file.
             ASSERT_TRUE(writeToneM4A(t.backup_.string(), {tone(systemTrackSettings(), 6, 0.1f)}));
         },
         {},
         "--recover-mixdown",
         3,
         "mixdown: publication failed code=mixdown-backup-conflict",
         "m4a-unexpected-track-count-2",
         true},
        {"candidate too short",
         [](RecoverMixdown& t) {
             // A candidate found in place goes to publication, where 3 s against the recording's 6
             // s is a mismatch. This candidate has one track, so the track count of 2 in the last
             // error line is that of the recording, which stays unmixed.
             ASSERT_TRUE(writeToneM4A(t.candidate_.string(), {tone(systemTrackSettings(), 3)}));
         },
         {},
         "--recover-mixdown",
         3,
         "mixdown: publication failed code=mixdown-duration-mismatch",
         "m4a-unexpected-track-count-2",
         true},
        {"candidate with two tracks",
         [](RecoverMixdown& t) {
             ASSERT_TRUE(writeToneM4A(
                 t.candidate_.string(),
                 {tone(systemTrackSettings(), 6, 0.1f), tone(microphoneTrackSettings(), 6, 0.1f)}));
         },
         {},
         "--recover-mixdown-aec",
         3,
         "mixdown: publication failed code=m4a-unexpected-track-count-2",
         "m4a-unexpected-track-count-2",
         true},
        {"unreadable candidate",
         [](RecoverMixdown& t) { std::ofstream(t.candidate_) << "not a movie"; },
         {},
         "--recover-mixdown",
         3,
         "mixdown: publication failed code=m4a-container-unreadable",
         "m4a-unexpected-track-count-2",
         true},
        {"unreadable recording",
         [](RecoverMixdown& t) { fs::resize_file(t.recording_, fs::file_size(t.recording_) / 2); },
         {},
         "--recover-mixdown",
         3,
         "",
         "m4a-container-unreadable",
         true},
        {"tracks far longer than the capture",
         [](RecoverMixdown&) {},
         {"500"},
         "--recover-mixdown",
         4,
         "mixdown: timeline rejected code=source-duration-outlier expected=0.500s "
         "longest=6.000s tail=5.500s maximumTail=5.000s tracks=2 included=2",
         "",
         true},
        {"tracks a little longer than the capture: trimmed",
         [](RecoverMixdown&) {},
         {"3500"},
         "--recover-mixdown",
         0,
         "mixdown: timeline decision=trim-to-stop expected=3.500s tail=2.500s",
         "",
         false},
        {"status file leaves the microphone out",
         [](RecoverMixdown& t) {
             // The file holds two tracks, but the status proves audio only for the system track
             // (288000 frames in 6000 ms). The microphone's count of zero contradicts its track,
             // and the plan is rejected instead of dropping a track.
             std::ofstream(t.recording_.string() + ".status.json")
                 << R"({"audioTracks": {"system": {"acceptedSampleFrames": 288000,
                       "acceptedDurationMs": 6000}, "mic": {"acceptedSampleFrames": 0,
                       "acceptedDurationMs": 0}}, "systemSyntheticMuxDurationMs": 0})";
         },
         {},
         "--recover-mixdown",
         3,
         "mixdown: source plan rejected code=source-evidence-mismatch tracks=2 declared=2 "
         "proven=1",
         "m4a-unexpected-track-count-2",
         true},
        {"reliable epochs too short for an echo path: a plain mix",
         [](RecoverMixdown& t) {
             // The only epoch lasts 2 s, from 1000 to 3000 ms. Cancellation is skipped, but the
             // command still publishes a mix and exits 0.
             std::ofstream(t.recording_.string() + ".status.json")
                 << R"({"echoCancellationEvidenceReliable": true,
                       "echoCancellationEpochs": [{"startMs": 1000, "endMs": 3000}]})";
         },
         {},
         "--recover-mixdown-aec",
         0,
         "echo-cancel: skipped reason=no-eligible-window",
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows use the same directory, so a backup, candidate or status file left by one row
        // would change the outcome of the next.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        writeTwoTrack();
        c.prepare(*this);
        // Hashed after prepare, because one row cuts the recording itself in half. The hash must
        // describe the file the command was given.
        const std::string before = sha(recording_);
        std::vector<std::string> args = {c.command, recording_.string()};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        const ProcessRun r = run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (*c.logged) {
            EXPECT_NE(r.err.find(std::string(c.logged) + "\n"), std::string::npos) << r.err;
        }
        // The comparison needs the std::string on one side, as two const char pointers would
        // compare by address. Without the echo-cancellation command, no line of that stage may
        // appear.
        if (c.command != std::string("--recover-mixdown-aec")) {
            EXPECT_EQ(r.err.find("echo-cancel:"), std::string::npos) << r.err;
        }
        std::string last;
        std::istringstream lines(r.err);
        for (std::string l; std::getline(lines, l);) last = l;
        if (*c.lastErrLine) {
            EXPECT_EQ(last, c.lastErrLine);
        } else {
            // Covers the successful rows and also the rejected timeline, which exits 4 with the
            // mixdown's own line as the last one.
            EXPECT_TRUE(last.starts_with("mixdown: ")) << last;
        }
        if (c.exitCode == 0) {
            EXPECT_EQ(r.out, validationLine(recording_));
            EXPECT_EQ(sha(backup_), before);
        } else {
            EXPECT_EQ(r.out, "");
        }
        // Checks both directions: a failed run must leave the recording's bytes alone, and a
        // successful one must have replaced them.
        EXPECT_EQ(sha(recording_) == before, c.recordingUnchanged);
        EXPECT_FALSE(fs::exists(dir_ / "rec.echo-cancel.caf"));
        EXPECT_FALSE(fs::exists(exportPartialPath(candidate_)));
    }
}

// Kills the recovery at several moments of its export and checks what is on disk: the
// recording as written (or, once published, the mix with the recording as backup), never a
// partial candidate; then a new run finishes the job.
TEST_F(RecoverMixdown, KillingTheProcessMidExportLeavesTheRecordingIntact) {
    const fs::path partial = exportPartialPath(candidate_);
    // The candidate lies in place only while it is validated: a loaded machine may let that
    // moment pass unseen, and then the run simply completes.
    const struct {
        const char* moment;
        std::function<bool()> reached;
        bool mayPassUnseen = false;
    } moments[] = {
        {"as the export opens its file", [&] { return fs::exists(partial); }},
        {"a third into the export",
         [&] {
             // The partial file may not exist yet or may just have been renamed. On an error
             // file_size returns the largest possible value, which passes the size test, so the
             // check of ec after it is what rejects that case.
             std::error_code ec;
             return fs::file_size(partial, ec) > 300'000 && !ec;
         }},
        {"once the candidate is in place", [&] { return fs::exists(candidate_); }, true},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.moment);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        writeTwoTrack(90.0);  // about 1.4 MB of mix: long enough to be caught mid-way
        const std::string original = sha(recording_);

        const pid_t pid = spawn({"--recover-mixdown", recording_.string()});
        bool caught = false;
        // The moment is tested before the child's end, and the pause is only 200 microseconds
        // because some of these states are brief.
        for (;;) {
            if (m.reached()) {
                caught = true;
                break;
            }
            int status = 0;
            // A return equal to pid also reaps the child. That is why the kill and the second wait
            // below run only when the moment was caught.
            if (waitpid(pid, &status, WNOHANG) == pid) break;  // ended before the moment
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (caught) {
            // The child has not been reaped here, so the pid still belongs to it even if it has
            // just ended.
            kill(pid, SIGKILL);
            int status = 0;
            // Waiting for the end ensures that the files no longer change while they are inspected
            // below.
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(caught || m.mayPassUnseen) << "the export ended before the moment was seen";

        // What is on disk: the recording untouched, or the published mix with the recording
        // as backup (or, killed between the swap and the backup's move, still at the
        // candidate's name); a candidate otherwise only as a complete, valid file.
        const bool published = sha(recording_) != original;
        bool promoted = false;
        if (!published) {
            EXPECT_TRUE(M4AValidation::validateSourceArtifact(recording_, 0));
            EXPECT_FALSE(fs::exists(backup_));
            if (fs::exists(candidate_)) {
                EXPECT_TRUE(M4AValidation::validateFinalArtifact(candidate_, 0));
            }
        } else {
            EXPECT_TRUE(M4AValidation::validateFinalArtifact(recording_, 0));
            // An absent backup hashes to "missing", so this is false when the kill came before the
            // original reached the backup's name. The original must then be found under the
            // candidate's name.
            promoted = sha(backup_) == original;
            EXPECT_TRUE(promoted || sha(candidate_) == original);
        }

        // A new run completes the mixdown (or finds it done) and prints the mixed file.
        const ProcessRun again = run({"--recover-mixdown", recording_.string()});
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(again.out, validationLine(recording_));
        // The backup is expected if the new run published the mix itself or the killed run had
        // already moved the original there. In the remaining case the new run finds a finished mix
        // and leaves the original under the candidate's name.
        if (!published || promoted) {
            EXPECT_EQ(sha(backup_), original);
            EXPECT_EQ(sideFiles(), std::vector<std::string>{"rec.premix.m4a"});
        } else {
            EXPECT_EQ(sha(candidate_), original);
        }
    }
}

// SIGTERM or SIGINT in the middle of a long recovery: the command stops soon, says so, exits 5
// and leaves the recording as it was with no side file of its work behind.
TEST_F(RecoverMixdown, ASignalCancelsALongRecoveryAndLeavesTheRecordingAsItWas) {
    const fs::path partial = exportPartialPath(candidate_);
    const struct {
        const char* command;
        int signo;
        // When the signal is sent: once the command is at work on this stage.
        std::function<bool(const std::string& err)> reached;
    } cases[] = {
        {"--recover-mixdown-aec", SIGTERM,
         [](const std::string& err) { return err.find("echo-cancel: ") != std::string::npos; }},
        {"--recover-mixdown", SIGINT, [&](const std::string&) { return fs::exists(partial); }},
    };
    // The length keeps the command busy long enough for the signal to arrive during its work. The
    // file is written once and copied for both cases, so a single hash serves as the reference.
    writeTwoTrack(300.0);
    // Kept beside the test directory, not in it, because the loop empties that directory and
    // sideFiles would list the copy.
    const fs::path pristine = dir_.parent_path() / (dir_.filename().string() + "-pristine.m4a");
    fs::copy_file(recording_, pristine, fs::copy_options::overwrite_existing);
    const std::string original = sha(recording_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy_file(pristine, recording_);
        std::ofstream(recording_.string() + ".status.json")
            << R"({"echoCancellationEvidenceReliable":true,)"
            << R"("echoCancellationEpochs":[{"startMs":0,"endMs":300000}]})";

        const pid_t pid = spawn({c.command, recording_.string()});
        int status = 0;
        bool ended = false;
        // Reads the child's standard error while it runs. If the child ends first, the loop stops
        // as well, so a command that fails early can't hang the test.
        while (!c.reached(zelvar::audio::testing::slurp(dir_ / "stderr.txt"))) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (ended) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Once waitpid has reaped the child, its pid may be reused, so no signal may be sent after
        // this point.
        ASSERT_FALSE(ended) << "the command ended before the signal: "
                            << zelvar::audio::testing::slurp(dir_ / "stderr.txt");
        kill(pid, c.signo);
        // A cancelled command ends within moments; one that ignores the signal runs on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child that outlasts the 30 s is killed and reaped so that it doesn't outlive the test.
        // The flag stays false on purpose, and the assertion below reports the failure.
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << "the signal did not end the command";
        const std::string err = zelvar::audio::testing::slurp(dir_ / "stderr.txt");
        // WIFEXITED tells a command that caught the signal and exited with 5 from one that the
        // signal itself killed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << err;
        EXPECT_TRUE(err.ends_with("offline command cancelled\n")) << err;
        EXPECT_EQ(zelvar::audio::testing::slurp(dir_ / "stdout.txt"), "");
        EXPECT_EQ(sha(recording_), original);
        // The status file was written by the test, so its being the only entry means that no
        // backup, candidate or partial export remains.
        EXPECT_EQ(sideFiles(), std::vector<std::string>{"rec.m4a.status.json"});
    }
    fs::remove(pristine);
}
