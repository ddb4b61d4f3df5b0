// The built zelvar-audio-mac run with command lines: exit codes and messages of each, and the
// validation command on real recordings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "RecorderProcess.h"
#include "ZelvarAudio/RecorderCommandLine.h"
#include "zelvar/base/testing/info_plist.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/media/file_fingerprint.h"
#include "zelvar/platform/media/tone_fixture.h"

namespace fs = std::filesystem;
using namespace zelvar::audio::recorder;

namespace {

using zelvar::audio::testing::ProcessRun;

// Gives each test its own temporary directory and a way to run the real executable there. Every
// run in a test reuses the same two stream files, so runs must follow one another and never
// overlap.
class RecorderBinary : public ::testing::Test {
protected:
    fs::path path(const std::string& name) const { return dir_ / name; }

    // Runs the real executable with its standard streams in files.
    ProcessRun run(const std::vector<std::string>& args) const {
        const fs::path out = dir_ / "stdout.txt";
        const fs::path err = dir_ / "stderr.txt";
        // The process is started first and then collected, with the same two paths handed to both
        // calls so that the collector reads what this child wrote.
        return zelvar::audio::testing::collectRecorder(
            zelvar::audio::testing::spawnRecorder(args, out, err), out, err);
    }

    zelvar::base::testing::TempDir temp_{"zelvar-cli"};
    // Initialised from temp_, so it must stay declared after it: members are built in declaration
    // order.
    fs::path dir_ = temp_.path();
};

// A std::string rather than a view or literal, so that the tables can append it to a message with
// +.
const std::string kUsage(usageText());

}  // namespace

// Pins exit code and exact stderr per command line: 0 for help, 2 for a refused command line, 3
// when a recovery runs but ends without a readable recording. Names such as a.m4a are relative,
// and the recovery rows count on no such file in the child's working directory.
TEST_F(RecorderBinary, CommandLineTable) {
    // Arguments are judged from left to right: -h before --bogus prints the usage with 0, while
    // --bogus before --help is refused with 2. A lone --mic-selection-mode is reported as such,
    // ahead of the absent --output and --status. The twenty-digit marker exceeds 64 bits and must
    // be refused, not wrapped or clamped. "./a.m4a" and "a.m4a" differ as text yet must be
    // recognised as the same file.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {{}, 2, kUsage},
        {{"--output", "a.m4a"}, 2, kUsage},
        {{"--output", "a.m4a", "--status", "s.json", "--help"}, 0, kUsage},
        {{"-h", "--bogus"}, 0, kUsage},
        {{"--bogus", "--help"}, 2, "unknown arg: --bogus\n" + kUsage},
        {{"--output", "a.m4a", "--status", "s.json", "--output"}, 2, kUsage},
        {{"--output", "a", "--status", "s", "--start-marker-ms", "-1"},
         2,
         "invalid start marker\n"},
        {{"--output", "a", "--status", "s", "--start-marker-ms", "+"}, 2, "invalid start marker\n"},
        {{"--output", "a", "--status", "s", "--start-marker-ms", "12ab"},
         2,
         "invalid start marker\n"},
        {{"--output", "a", "--status", "s", "--start-marker-ms", "99999999999999999999"},
         2,
         "invalid start marker\n"},
        {{"--output", "a", "--status", "s", "--start-marker-ms"}, 2, "invalid start marker\n"},
        {{"--output", "a", "--status", "s", "--marker-kind", "Auto-Trigger"}, 2, ""},
        {{"--output", "a", "--status", "s", "--marker-kind"}, 2, ""},
        {{"--output", "a", "--status", "s", "--mic-selection-mode", "auto"},
         2,
         "invalid mic selection mode\n"},
        {{"--mic-selection-mode"}, 2, "invalid mic selection mode\n"},
        {{"--output", "a.m4a", "--status", "./a.m4a", "--include-mic"},
         2,
         "invalid status path: it names the recording or one of its side files\n"},
        {{"--validate", "a.m4a", "extra"}, 2, "unknown arg: --validate\n" + kUsage},
        {{"--recover-mixdown", "a.m4a", "0"}, 2, "unknown arg: --recover-mixdown\n" + kUsage},
        {{"--recover-mixdown", "a.m4a", "soon"}, 2, "unknown arg: --recover-mixdown\n" + kUsage},
        // A recovery of a recording that is not there: the mixdown cannot load it, and the
        // validation that follows says why.
        {{"--recover-mixdown", "a.m4a", "90500"},
         3,
         "mixdown: cannot load audio tracks: open: No such file or directory\n"
         "m4a-container-unreadable\n"},
        {{"--recover-mixdown-aec", "a.m4a"},
         3,
         "mixdown: cannot load audio tracks: open: No such file or directory\n"
         "m4a-container-unreadable\n"},
    };
    for (const auto& c : cases) {
        const ProcessRun r = run(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.exitCode, c.exitCode) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        // Stdout stays empty in every row, even for help that was asked for: the usage goes to
        // stderr.
        EXPECT_EQ(r.out, "") << shown;
    }
}

// Reads the property list out of the built executable without running it, so it needs no fixture
// directory. The entries include the newline and tab between key and value, so a change in the
// plist's layout fails this test as well as a change of text.
TEST(RecorderExecutable, CarriesItsIdentifierAndUsageTexts) {
    const std::string plist = zelvar::base::testing::embeddedInfoPlist(ZELVAR_AUDIO_MAC_PATH);
    for (const char* entry :
         {"<key>CFBundleIdentifier</key>\n\t<string>zelvarapp.audio-mac</string>",
          "<key>NSAudioCaptureUsageDescription</key>\n\t<string>Zelvar захватывает системный "
          "звук для расшифровки встреч.</string>",
          "<key>NSMicrophoneUsageDescription</key>\n\t<string>Zelvar записывает микрофон для "
          "расшифровки встреч.</string>"})
        EXPECT_NE(plist.find(entry), std::string::npos) << entry;
}

TEST_F(RecorderBinary, ValidateCommand) {
    using namespace zelvar::platform::media;
    // 579 000 frames at 48 kHz last 12 062.5 ms, which the expected report rounds up to 12063. The
    // count is also no multiple of AAC's 1024-frame packets, so padding in the last packet would
    // show in decodedSampleCount.
    ASSERT_TRUE(writeToneM4A(path("one.m4a"), {{systemTrackSettings(), 579000}}));
    // Both tracks last one second at their own rates; the second track alone is what gets this
    // file refused.
    ASSERT_TRUE(writeToneM4A(path("two.m4a"),
                             {{systemTrackSettings(), 48000}, {microphoneTrackSettings(), 16000}}));
    fs::copy_file(path("one.m4a"), path("truncated.m4a"));
    // Keeps only the first half of the bytes, so the container can no longer be read as a whole.
    fs::resize_file(path("truncated.m4a"), fs::file_size(path("one.m4a")) / 2);
    // Has the right container but the wrong codec. The test needs ffmpeg on the search path and
    // stops at the assertion below without it.
    const std::string alac =
        "ffmpeg -v error -f lavfi -i sine=sample_rate=48000:duration=1 "
        "-c:a alac '" +
        path("alac.m4a").string() + "'";
    ASSERT_EQ(std::system(alac.c_str()), 0);

    const ProcessRun ok = run({"--validate", path("one.m4a").string()});
    // Size and hash depend on the encoded bytes, so they are computed from the file itself; the
    // report's other values are fixed literals.
    const auto fp = *fingerprintFile(path("one.m4a"));
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_EQ(ok.err, "");
    // The whole line is compared, so key order, the absence of spaces and the final newline are
    // part of the expected output. The sample count is per channel: 579000, not doubled for
    // stereo.
    EXPECT_EQ(ok.out,
              "{\"audioTrackCount\":1,\"codec\":\"aac\",\"container\":\"m4a\","
              "\"decodedSampleCount\":579000,\"durationMilliseconds\":12063,"
              "\"fileSize\":" +
                  std::to_string(fp.size) + ",\"sha256\":\"" + fp.sha256 +
                  "\",\"validationVersion\":\"m4a-aac-decode-v1\"}\n");

    // A status file beside the recording is read; an unreadable one counts as absent.
    std::ofstream(path("one.m4a.status.json")) << "{\"preservedSparseTimelineMs\":\"x\"}";
    // The temporary stream above is closed at the end of its statement, so the status file is
    // complete before this run starts.
    EXPECT_EQ(run({"--validate", path("one.m4a").string()}).out, ok.out);

    // Paths that would block or never end: a FIFO with no writer as the recording or its status
    // file, a status file that is an endless device, and one far larger than any status file.
    ASSERT_EQ(::mkfifo(path("fifo.m4a").c_str(), 0600), 0);
    // A byte-for-byte copy has the same size, hash and audio as one.m4a, so its report must equal
    // ok.out. The new name gives it a status file of its own, since that name is the recording's
    // plus ".status.json".
    fs::copy_file(path("one.m4a"), path("statusfifo.m4a"));
    ASSERT_EQ(::mkfifo(path("statusfifo.m4a.status.json").c_str(), 0600), 0);
    fs::copy_file(path("one.m4a"), path("statuszero.m4a"));
    fs::create_symlink("/dev/zero", path("statuszero.m4a.status.json"));
    fs::copy_file(path("one.m4a"), path("statusbig.m4a"));
    std::ofstream(path("statusbig.m4a.status.json")) << "{}";
    // Growing the file pads it with zeros to 16 777 217 bytes, one more than 16 MiB, which tests
    // the limit at its edge.
    fs::resize_file(path("statusbig.m4a.status.json"), (16u << 20) + 1);

    // A status file that cannot be read is no status: the validation goes on without it, and one
    // line says why it was passed over.
    const struct {
        // A fault in the recording ends with 3, a fault in the status file alone with 0 and a line
        // on stderr.
        const char* file;
        int exitCode;
        const char* err;
    } cases[] = {
        {"two.m4a", 3, "m4a-unexpected-track-count-2\n"},
        {"alac.m4a", 3, "m4a-non-aac-track-0\n"},
        {"truncated.m4a", 3, "m4a-container-unreadable\n"},
        {"missing.m4a", 3, "m4a-container-unreadable\n"},
        {"fifo.m4a", 3, "m4a-container-unreadable\n"},  // no writer: refused, not waited on
        {"statusfifo.m4a", 0, "status-file-unreadable: not a regular file\n"},
        {"statuszero.m4a", 0, "status-file-unreadable: not a regular file\n"},
        {"statusbig.m4a", 0, "status-file-unreadable: larger than 16 MiB\n"},
    };
    for (const auto& c : cases) {
        const ProcessRun r = run({"--validate", path(c.file).string()});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.file;
        EXPECT_EQ(r.err, c.err) << c.file;
        // A refused recording must print no partial report, while an accepted one prints exactly
        // what the untouched original did.
        EXPECT_EQ(r.out, c.exitCode == 0 ? ok.out : "") << c.file;
    }
}

TEST_F(RecorderBinary, EveryOfflineCommandRefusesAFifoAtOnce) {
    // A FIFO with no writer, as the recording or as its status file: each command answers at
    // once instead of waiting in an open that never returns.
    ASSERT_EQ(::mkfifo(path("fifo.m4a").c_str(), 0600), 0);
    // With both paths being FIFOs, either open could hang, so the status file is refused first and
    // the command must then go on to refuse the recording too.
    ASSERT_EQ(::mkfifo(path("fifo.m4a.status.json").c_str(), 0600), 0);
    // The lines follow the order of work in a recovery: status file, mixdown, then validation. A
    // failed mixdown does not end the command, so the validation's line still comes last.
    // --validate has no mixdown stage and lacks the middle line.
    const std::string unreadable =
        "status-file-unreadable: not a regular file\n"
        "mixdown: cannot load audio tracks: open: Invalid argument\n"
        "m4a-container-unreadable\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--validate", path("fifo.m4a").string()},
         "status-file-unreadable: not a regular file\nm4a-container-unreadable\n"},
        {{"--recover-mixdown", path("fifo.m4a").string()}, unreadable},
        {{"--recover-mixdown", path("fifo.m4a").string(), "60000"}, unreadable},
        {{"--recover-mixdown-aec", path("fifo.m4a").string()}, unreadable},
    };
    for (const auto& c : cases) {
        const ProcessRun r = run(c.args);
        // Only the command name labels a failure, so the two --recover-mixdown rows, with and
        // without a duration, look alike in the output.
        EXPECT_EQ(r.exitCode, 3) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}
