// zelvar-audio-mac: records a meeting, or validates (and re-mixes) a finished recording offline.
//
// Exit codes: 0 help, a recording stopped by a signal, or a successful offline command; 1 the
// recording's start failed; 2 the recording command line was rejected; 3 an offline command
// failed; 4 a recovery mixdown rejected the recording as a duration outlier.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ZelvarAudio/RecorderCommandLine.h"
#include "ZelvarAudio/RecoveryStatus.h"
#include "ZelvarAudioSupport/AudioMixdown.h"
#include "ZelvarAudioSupport/AudioMixdownRecoveryPolicy.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/base/fd.h"
#include "zelvar/base/input_file.h"
#include "zelvar/platform/clock.h"
#include "zelvar/platform/stderr_writer.h"

namespace {

using namespace zelvar::audio;
using namespace zelvar::audio::recorder;

// The recorder's monotonic clock in milliseconds (keeps counting through sleep).
std::int64_t monotonicNowMs() { return zelvar::platform::RealClock::instance().continuousMs(); }

void writeStderr(const std::string& text) {
    zelvar::platform::StderrWriter::shared().writeLine(text);
}

bool writeStdout(const std::string& bytes) {
    return zelvar::base::write_all(STDOUT_FILENO, bytes) == 0;
}

// A status file is a few kilobytes; anything past this is not one.
constexpr std::size_t kStatusFileLimitBytes = 16u << 20;

// The status file's bytes; nullopt when it is absent or unreadable. One that could only be read
// for ever (a FIFO, a device) or is far too large is an error of its own.
std::expected<std::optional<std::string>, std::string> readStatusFile(
    const std::filesystem::path& path) {
    auto bytes = zelvar::base::read_file_bounded(path.c_str(), kStatusFileLimitBytes);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (bytes.error() == EFBIG) return std::unexpected("larger than 16 MiB");
    if (bytes.error() == EINVAL) return std::unexpected("not a regular file");
    return std::optional<std::string>();
}

// The offline task: validate the recording (recovery commands first re-mix it) and print the
// result. Returns the exit code.
int runOfflineCommand(const OfflineCommand& command) {
    const auto statusBytes = readStatusFile(statusPathForRecording(command.recording));
    if (!statusBytes) {
        writeStderr("status-file-unreadable: " + statusBytes.error() + "\n");
        return 3;
    }
    const RecoveryInputs inputs = recoveryInputs(command, *statusBytes);

    if (command.kind != OfflineCommandKind::validate) {
        // Re-mix first; a recording with echo-cancellation epochs gets a cancellation track
        // when the renderer finds an echo path.
        AcousticEchoCancellationRenderer renderer;
        AudioMixdownServices services;
        services.renderer = &renderer;
        const AudioMixdownResult mixed = AudioMixdown::mixDownMultiTrackOutputIfNeeded(
            command.recording, inputs.epochs, inputs.expectedDurationSeconds,
            inputs.preservedSparseSeconds, inputs.plan, nullptr,
            [](const std::string& line) { writeStderr(line + "\n"); }, {}, services);
        switch (AudioMixdownRecoveryPolicy::classify(mixed)) {
            case AudioMixdownRecoveryDisposition::sourceDurationOutlier:
                return 4;
            case AudioMixdownRecoveryDisposition::invalidTrackCount:
                writeStderr(
                    M4AValidationError::unexpectedTrackCount(mixed.trackCount).errorDescription() +
                    "\n");
                return 3;
            case AudioMixdownRecoveryDisposition::validateArtifact:
                break;
        }
    }

    const auto result =
        M4AValidation::validateFinalArtifact(command.recording, inputs.preservedSparseSeconds);
    if (!result) {
        writeStderr(result.error().errorDescription() + "\n");
        return 3;
    }
    const auto line = result->encodedLine();
    if (!line) {
        writeStderr("m4a-validation-failed\n");
        return 3;
    }
    if (!writeStdout(*line) || !writeStdout("\n")) return 3;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    if (const auto command = offlineCommand(args)) {
        std::exit(runOfflineCommand(*command));
    }

    ParseOutcome parsed = parseArgs(args, monotonicNowMs());
    for (const auto& write : parsed.stderrWrites) writeStderr(write);
    if (!parsed.config) return parsed.exitCode;

    // Capture devices and the recording engine are not part of this build: the start fails.
    writeStderr("start failed: system audio recording is not available in this build\n");
    return 1;
}
