// The recorder's command line parsed in process; RecorderBinaryTests.cpp runs the built program
// with command lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ZelvarAudio/RecorderCommandLine.h"
#include "zelvar/base/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace zelvar::audio::recorder;

// Pins the help text by its length, opening and line count, so that any change to the wording has
// to be made here as well.
TEST(RecorderCommandLine, UsageTextIsExact) {
    EXPECT_EQ(usageText().size(), 423u);
    // The length counts bytes, not characters: 17 for the name and its space plus 3 for the UTF-8
    // dash make 20, so the cut falls right after the dash and not inside it.
    EXPECT_EQ(usageText().substr(0, 20), "zelvar-audio-mac \xE2\x80\x94");
    std::istringstream lines{std::string(usageText())};
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) ++count;
    EXPECT_EQ(count, 8);
}

TEST(RecorderCommandLine, DecimalIntegers) {
    // The whole text has to be a number: one leading sign is accepted, but a space, a fraction or
    // trailing letters give no value. Both ends of the 64-bit range parse, and one past the upper
    // end is refused instead of wrapping.
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {{"+7", 7},
                 {"0", 0},
                 {"-1", -1},
                 {"9223372036854775807", INT64_MAX},
                 {"-9223372036854775808", INT64_MIN},
                 {"9223372036854775808", std::nullopt},
                 {"99999999999999999999", std::nullopt},
                 {"+", std::nullopt},
                 {"-", std::nullopt},
                 {"", std::nullopt},
                 {"12ab", std::nullopt},
                 {" 12", std::nullopt},
                 {"1.5", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parseDecimalInt64(c.text), c.value) << c.text;
}

TEST(RecorderCommandLine, ParsedConfiguration) {
    // An option takes the next argument as its value even when that looks like an option: the
    // first --status becomes the output's name, the second is the option itself. With no
    // --start-marker-ms, the marker time is the 42 passed in.
    auto parsed = parseArgs({"--output", "--status", "--status", "/tmp/s.json"}, 42);
    ASSERT_TRUE(parsed.config.has_value());
    EXPECT_EQ(parsed.config->output.filename(), "--status");
    EXPECT_EQ(parsed.config->status, "/tmp/s.json");
    EXPECT_EQ(parsed.config->startMarkerAtMs, 42);
    EXPECT_EQ(parsed.config->markerKind, "manual-click");
    EXPECT_FALSE(parsed.config->includeMic);
    EXPECT_EQ(parsed.config->micSelectionMode, MicSelectionModeArgument::automatic);

    // Options come in any order, and an explicit marker time of +7 takes the place of the 42
    // passed in.
    parsed =
        parseArgs({"--status", "s.json", "--include-mic", "--output", "rel/a.m4a",
                   "--start-marker-ms", "+7", "--marker-kind", "auto-trigger",
                   "--mic-selection-mode", "manual", "--call-bundle-id", "", "--output", "b.m4a"},
                  42);
    ASSERT_TRUE(parsed.config.has_value());
    EXPECT_TRUE(parsed.config->output.is_absolute());
    EXPECT_EQ(parsed.config->output, fs::current_path() / "b.m4a");  // the later one wins
    EXPECT_TRUE(parsed.config->includeMic);
    EXPECT_EQ(parsed.config->startMarkerAtMs, 7);
    EXPECT_EQ(parsed.config->markerKind, "auto-trigger");
    EXPECT_EQ(parsed.config->micSelectionMode, MicSelectionModeArgument::manual);
    // An empty bundle ID is a value that was given, distinct from having none.
    EXPECT_EQ(parsed.config->callBundleID, std::optional<std::string>(""));

    // A trailing bare --call-bundle-id clears an earlier value and is no error.
    parsed = parseArgs(
        {"--output", "a", "--status", "b", "--call-bundle-id", "x", "--call-bundle-id"}, 0);
    ASSERT_TRUE(parsed.config.has_value());
    EXPECT_FALSE(parsed.config->callBundleID.has_value());
}

// Writing the status file replaces whatever its path names: a status path that reaches the
// recording or a side file of it would destroy the meeting on the first write.
TEST(RecorderCommandLine, StatusPathThatWouldReplaceTheRecordingIsRefused) {
    const zelvar::base::testing::TempDir temp("zelvar-status-path");
    const fs::path dir = temp.path();
    fs::create_directories(dir / "sub");
    // Leads from sub back to its parent, so sub/up/rec.m4a is the recording under another
    // spelling.
    fs::create_directory_symlink(dir, dir / "sub" / "up");
    const std::string output = (dir / "rec.m4a").string();
    std::ofstream(output) << "recording";
    fs::create_symlink(output, dir / "link.json");
    // The target does not exist, yet a write through the link would create it. The link is
    // therefore refused when the output is later.m4a and accepted when it is rec.m4a.
    fs::create_symlink(dir / "later.m4a", dir / "dangling.json");
    // A hard link has a path of its own that resolves to nothing else, so only the identity of the
    // file shows that it is the recording. The recording must already exist for the link to be
    // made.
    fs::create_hard_link(output, dir / "hard.json");
    std::ofstream(dir / "other.json") << "{}";

    // The side files are not on disk here, so they have to be recognised by name. Sharing the
    // recording's prefix is not enough to be refused: rec.m4a.status.json passes, as does a
    // rec.m4a in another directory.
    const struct {
        std::string status;
        std::string output;
        bool refused;
    } cases[] = {
        {output, output, true},
        {(dir / "sub" / ".." / "rec.m4a").string(), output, true},
        {(dir / "sub" / "up" / "rec.m4a").string(), output, true},
        {(dir / "link.json").string(), output, true},
        {(dir / "dangling.json").string(), (dir / "later.m4a").string(), true},
        {(dir / "hard.json").string(), output, true},
        {(dir / "rec.premix.m4a").string(), output, true},
        {(dir / "rec.mixed.m4a").string(), output, true},
        {(dir / "rec.mixed.m4a.partial").string(), output, true},
        {(dir / "rec.echo-cancel.caf").string(), output, true},
        {(dir / "rec.m4a.status.json").string(), output, false},
        {(dir / "other.json").string(), output, false},
        {(dir / "sub" / "rec.m4a").string(), output, false},
        {(dir / "dangling.json").string(), output, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusPathClobbersRecording(c.status, c.output), c.refused) << c.status;
    }

    // The same check seen through the parser: a refused path leaves no configuration, exit code 2
    // and a single message.
    const auto parsed =
        parseArgs({"--output", output, "--status", (dir / "link.json").string()}, 0);
    EXPECT_FALSE(parsed.config.has_value());
    EXPECT_EQ(parsed.exitCode, 2);
    EXPECT_EQ(parsed.stderrWrites,
              std::vector<std::string>{"invalid status path: it names the "
                                       "recording or one of its side files\n"});
}

TEST(RecorderCommandLine, OfflineCommandRecognition) {
    // The command must come first, with exactly one file after it. Only the recovery commands take
    // a duration, which must be a nonzero number of milliseconds and is kept in seconds: 90500
    // becomes 90.5.
    const struct {
        std::vector<std::string> args;
        bool offline;
        std::optional<double> expected;
    } cases[] = {
        {{"--validate", "a.m4a"}, true, std::nullopt},
        {{"--validate", "a.m4a", "100"}, false, std::nullopt},
        {{"--recover-mixdown", "a.m4a"}, true, std::nullopt},
        {{"--recover-mixdown", "a.m4a", "90500"}, true, 90.5},
        {{"--recover-mixdown-aec", "a.m4a", "+1"}, true, 0.001},
        {{"--recover-mixdown", "a.m4a", "0"}, false, std::nullopt},
        {{"--recover-mixdown", "a.m4a", "abc"}, false, std::nullopt},
        {{"--validate"}, false, std::nullopt},
        {{"a.m4a", "--validate"}, false, std::nullopt},
        {{"--recover-mixdown", "a", "1", "2"}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto command = offlineCommand(c.args);
        EXPECT_EQ(command.has_value(), c.offline) << c.args[0] << " " << c.args.size();
        if (command) {
            EXPECT_EQ(command->expectedDurationSeconds, c.expected);
        }
    }
    // The suffix is added after the recording's extension, not in place of it, which gives a name
    // that the status path check accepts.
    EXPECT_EQ(statusPathForRecording("dir/a.m4a"), fs::path("dir/a.m4a.status.json"));
}
