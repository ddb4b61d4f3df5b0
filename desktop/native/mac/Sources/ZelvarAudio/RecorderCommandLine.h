// The recorder's command line: the recording options, the offline commands and the usage text.
//
// Recording: `--output <path> --status <path> [--include-mic] [--mic-selection-mode
// automatic|manual] [--call-bundle-id <id>] [--start-marker-ms <ms>] [--marker-kind <kind>]`, in
// any order, each value in the argument after its option (a value may itself begin with "--"),
// later occurrences overriding earlier ones. Offline: exactly `--validate <path>`, or
// `--recover-mixdown <path> [<expected-ms>]` and `--recover-mixdown-aec <path> [<expected-ms>]`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar::audio::recorder {

enum class MicSelectionModeArgument { automatic, manual };

struct RecorderConfig {
    std::filesystem::path output;
    std::filesystem::path status;
    bool includeMic = false;
    MicSelectionModeArgument micSelectionMode = MicSelectionModeArgument::automatic;
    std::optional<std::string> callBundleID;
    std::int64_t startMarkerAtMs = 0;
    std::string markerKind = "manual-click";
};

// The usage text: eight lines, each ended by a newline.
std::string_view usageText();

// A base-10 signed 64-bit integer: an optional "+" or "-" and one or more digits, nothing else,
// no overflow.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

// What parsing the recording options decided. When `config` is absent the process ends with
// `exitCode` after writing `stderrWrites` (each one write, in order).
struct ParseOutcome {
    std::optional<RecorderConfig> config;
    int exitCode = 0;
    std::vector<std::string> stderrWrites;
};

// `args` are the arguments after the program name; `nowMs` is the default start marker. A status
// path that would replace the recording or one of its side files (statusPathClobbersRecording)
// is refused like a malformed option.
ParseOutcome parseArgs(const std::vector<std::string>& args, std::int64_t nowMs);

// True when writing the status file at `status` (both paths absolute) would land on the recording
// at `output` or on one of its side files: the same path, a path that resolves to the same one
// (symlinks followed, also dangling ones), or another name of the same file (a hard link).
bool statusPathClobbersRecording(const std::filesystem::path& status,
                                 const std::filesystem::path& output);

enum class OfflineCommandKind { validate, recoverMixdown, recoverMixdownAEC };

struct OfflineCommand {
    OfflineCommandKind kind = OfflineCommandKind::validate;
    std::filesystem::path recording;
    // Recovery commands only: the expected capture duration in seconds.
    std::optional<double> expectedDurationSeconds;
};

// The offline command of a command line, or nothing when it is a recording command line (which
// includes an offline command with an invalid or non-positive expected duration).
std::optional<OfflineCommand> offlineCommand(const std::vector<std::string>& args);

// The status file beside a recording: the recording's path with ".status.json" appended.
std::filesystem::path statusPathForRecording(const std::filesystem::path& recording);

}  // namespace zelvar::audio::recorder
