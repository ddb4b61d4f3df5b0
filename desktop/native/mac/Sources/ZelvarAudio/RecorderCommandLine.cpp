/*
 * Turns the argument list into a recording configuration, an early exit or an offline command.
 * parseArgs walks the arguments once from left to right and ends at the first one it refuses; only
 * after the loop does it require both paths, make them absolute and compare the status path with
 * the files the mixdown uses around the recording. offlineCommand matches its own forms separately
 * and shares just the strict number parser. No state is kept between calls, but the path
 * comparison looks at the file system, so its answer depends on what exists at that moment.
 */
#include "ZelvarAudio/RecorderCommandLine.h"

#include <sys/stat.h>

#include <limits>

#include "ZelvarAudioSupport/AudioMixdown.h"
#include "zelvar/platform/media/export_session.h"

namespace zelvar::audio::recorder {

namespace {

constexpr std::string_view kUsage =
    "zelvar-audio-mac \u2014 system audio recorder\n"
    "USAGE:\n"
    "    zelvar-audio-mac --output <path.m4a> --status <path.status.json> [--include-mic]\n"
    "      [--mic-selection-mode automatic|manual] [--call-bundle-id <bundle-id>]\n"
    "      [--start-marker-ms <monotonic-ms>] [--marker-kind <kind>]\n"
    "    zelvar-audio-mac --validate <path.m4a>\n"
    "    zelvar-audio-mac --recover-mixdown <path.m4a>\n"
    "    zelvar-audio-mac --recover-mixdown-aec <path.m4a>\n";

// Compared exactly, case included. RecorderConfig's default kind is one of these, so a parsed
// configuration always holds a listed kind.
constexpr std::string_view kMarkerKinds[] = {"manual-click", "heads-up-expiry", "control-request",
                                             "auto-trigger"};

// Leaves `config` absent, which is what marks the outcome as an exit rather than a recording.
ParseOutcome endWith(int code, std::vector<std::string> writes) {
    ParseOutcome out;
    out.exitCode = code;
    out.stderrWrites = std::move(writes);
    return out;
}

// `path` with every symlink resolved, also a final one whose target does not exist yet (the
// recording is created after the options are read). Bounded like the kernel's own resolution.
std::filesystem::path resolvedPath(std::filesystem::path path) {
    std::error_code ec;
    for (int hops = 0; hops < 40; ++hops) {
        // Only the parent is canonicalized; the last name is kept so that a link there can be
        // followed by hand even when its target is missing. If this fails, the path goes on
        // unchanged.
        const auto parent = std::filesystem::weakly_canonical(path.parent_path(), ec);
        if (!ec) path = parent / path.filename();
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) break;
        const auto target = std::filesystem::read_symlink(path, ec);
        if (ec) break;
        // A relative target counts from the link's own directory: /a/rec.m4a linking to ../b/x.m4a
        // becomes /a/../b/x.m4a, and the next round's canonicalized parent makes it /b/x.m4a.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path.lexically_normal();
}

// Compares device and inode, which also finds a hard link under an unrelated name. False when
// either file does not exist, so for files not yet created the path comparisons have to decide.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

bool statusPathClobbersRecording(const std::filesystem::path& status,
                                 const std::filesystem::path& output) {
    const auto candidate = AudioMixdown::sideFile(output, AudioMixdown::candidateSuffix);
    // The partial export belongs to the candidate, not to the output, so its path is derived from
    // the candidate. A further side file of the mixdown must be listed here too, or a status path
    // naming it would be accepted.
    const std::filesystem::path guarded[] = {
        output,
        AudioMixdown::sideFile(output, AudioMixdown::backupSuffix),
        candidate,
        platform::media::exportPartialPath(candidate),
        AudioMixdown::sideFile(output, AudioMixdown::cancellationSuffix),
    };
    const auto statusEntry = status.lexically_normal();
    const auto statusResolved = resolvedPath(status);
    for (const auto& path : guarded) {
        if (statusEntry == path.lexically_normal() || statusResolved == resolvedPath(path) ||
            sameFile(status, path)) {
            return true;
        }
    }
    return false;
}

std::string_view usageText() { return kUsage; }

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate negatively so that the minimum value parses too.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks before multiplying, so nothing overflows. With value -922337203685477580, digit 8
        // gives the limit -922337203685477580 and passes, reaching exactly the minimum; digit 9
        // gives -922337203685477579 and is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
        // refused before the negation could overflow.
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

ParseOutcome parseArgs(const std::vector<std::string>& args, std::int64_t nowMs) {
    const std::string usage(kUsage);
    if (args.empty()) return endWith(2, {usage});
    RecorderConfig config;
    config.startMarkerAtMs = nowMs;
    std::optional<std::string> output;
    std::optional<std::string> status;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--output" || arg == "--status" || arg == "--call-bundle-id") {
            std::optional<std::string>& field =
                arg == "--output" ? output : (arg == "--status" ? status : config.callBundleID);
            // Only the last argument can lack a value, so leaving the loop skips nothing. The
            // reset also drops an earlier value: a trailing --output or --status then ends in the
            // usage text, while a trailing --call-bundle-id just leaves no bundle id.
            if (!hasValue) {
                field.reset();
                break;
            }
            field = args[++i];
        } else if (arg == "--include-mic") {
            config.includeMic = true;
        } else if (arg == "--mic-selection-mode") {
            if (hasValue && args[i + 1] == "automatic") {
                config.micSelectionMode = MicSelectionModeArgument::automatic;
            } else if (hasValue && args[i + 1] == "manual") {
                config.micSelectionMode = MicSelectionModeArgument::manual;
            } else {
                return endWith(2, {"invalid mic selection mode\n"});
            }
            ++i;
        } else if (arg == "--start-marker-ms") {
            const auto value = hasValue ? parseDecimalInt64(args[i + 1]) : std::nullopt;
            if (!value || *value < 0) return endWith(2, {"invalid start marker\n"});
            config.startMarkerAtMs = *value;
            ++i;
        } else if (arg == "--marker-kind") {
            bool known = false;
            if (hasValue) {
                for (auto kind : kMarkerKinds) known = known || args[i + 1] == kind;
            }
            // Refused by exit code alone, with no text written.
            if (!known) return endWith(2, {});
            config.markerKind = args[++i];
        } else if (arg == "-h" || arg == "--help") {
            // Help takes effect only when the loop reaches it; a refused option before it has
            // already ended the parse with code 2.
            return endWith(0, {usage});
        } else {
            return endWith(2, {"unknown arg: " + arg + "\n", usage});
        }
    }
    if (!output || !status) return endWith(2, {usage});
    std::error_code ec;
    // The clobber check below needs absolute paths. If the conversion fails, the path is kept as
    // given.
    config.output = std::filesystem::absolute(*output, ec);
    if (ec) config.output = *output;
    config.status = std::filesystem::absolute(*status, ec);
    if (ec) config.status = *status;
    if (statusPathClobbersRecording(config.status, config.output)) {
        return endWith(2, {"invalid status path: it names the recording or one of its side "
                           "files\n"});
    }
    ParseOutcome out;
    out.config = std::move(config);
    return out;
}

std::optional<OfflineCommand> offlineCommand(const std::vector<std::string>& args) {
    if (args.size() != 2 && args.size() != 3) return std::nullopt;
    OfflineCommand command;
    if (args[0] == "--validate" && args.size() == 2) {
        command.kind = OfflineCommandKind::validate;
    } else if (args[0] == "--recover-mixdown") {
        command.kind = OfflineCommandKind::recoverMixdown;
    } else if (args[0] == "--recover-mixdown-aec") {
        command.kind = OfflineCommandKind::recoverMixdownAEC;
    } else {
        return std::nullopt;
    }
    command.recording = args[1];
    // Only the recovery commands get here with three arguments, since --validate demands exactly
    // two. 1500 becomes 1.5 seconds; 0 is refused, and parseArgs would then end the same arguments
    // as an unknown option.
    if (args.size() == 3) {
        const auto ms = parseDecimalInt64(args[2]);
        if (!ms || *ms <= 0) return std::nullopt;
        command.expectedDurationSeconds = static_cast<double>(*ms) / 1000.0;
    }
    return command;
}

std::filesystem::path statusPathForRecording(const std::filesystem::path& recording) {
    return std::filesystem::path(recording.string() + ".status.json");
}

}  // namespace zelvar::audio::recorder
