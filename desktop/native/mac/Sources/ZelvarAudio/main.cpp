// zelvar-audio-mac: records a meeting, or validates (and re-mixes) a finished recording offline.
//
// Exit codes: 0 help, a recording stopped by a signal, or a successful offline command; 1 the
// recording's start failed; 2 the recording command line was rejected; 3 an offline command
// failed; 4 a recovery mixdown rejected the recording as a duration outlier; 5 an offline command
// was cancelled by SIGTERM or SIGINT (the recording is left as it was, or, when the signal came
// after the mixed file was published, as published).
//
// A recording runs until SIGTERM or SIGINT: the first of them stops it (capture, drain, writer,
// mixdown, final status) and the process exits 0 once that stop has completed; later ones are
// ignored. Signals are read on the main queue, which the main thread serves for the life of the
// process.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ZelvarAudio/CaptureDriver.h"
#include "ZelvarAudio/ClamshellMonitor.h"
#include "ZelvarAudio/CoreAudioUtils.h"
#include "ZelvarAudio/RecorderCommandLine.h"
#include "ZelvarAudio/RecoveryStatus.h"
#include "ZelvarAudio/StartupProfile.h"
#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/AudioMixdown.h"
#include "ZelvarAudioSupport/AudioMixdownRecoveryPolicy.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/base/bundle_info.h"
#include "zelvar/base/fd.h"
#include "zelvar/base/input_file.h"
#include "zelvar/platform/real_dispatcher.h"
#include "zelvar/platform/signals.h"
#include "zelvar/platform/sim/audio_world.h"
#include "zelvar/platform/stderr_writer.h"

namespace {

// Bundle information embedded in the executable: its identifier and the texts shown when the
// user is asked for system-audio capture and for the microphone.
[[gnu::used, gnu::section(".info_plist")]] const char kInfoPlist[] =
    ZELVAR_INFO_PLIST(R"(	<key>CFBundleIdentifier</key>
	<string>zelvarapp.audio-mac</string>
	<key>CFBundleName</key>
	<string>zelvar-audio-mac</string>
	<key>NSAudioCaptureUsageDescription</key>
	<string>Zelvar захватывает системный звук для расшифровки встреч.</string>
	<key>NSMicrophoneUsageDescription</key>
	<string>Zelvar записывает микрофон для расшифровки встреч.</string>
)");

using namespace zelvar::audio;
using namespace zelvar::audio::recorder;

// The process monotonic clock in milliseconds (keeps counting through sleep): the one the
// capture driver reads, so the start marker and the start-up times share its timeline.
std::int64_t monotonicNowMs() {
    return processMonotonicNowMs(zelvar::platform::sim::AudioWorld::shared());
}

void writeStderr(const std::string& text) {
    zelvar::platform::StderrWriter::shared().writeLine(text);
}

bool writeStdout(const std::string& bytes) {
    return zelvar::base::write_all(STDOUT_FILENO, bytes) == 0;
}

// A status file is a few kilobytes; anything past this is not one.
constexpr std::size_t kStatusFileLimitBytes = 16u << 20;

// The exit code of an offline command that SIGTERM or SIGINT cancelled.
constexpr int kOfflineCancelledExitCode = 5;

// The status file's bytes; nullopt when it is absent or unreadable. One that could only be read
// for ever (a FIFO, a device) or is far too large is never waited on nor read whole: it counts as
// absent too, with a line that says why.
std::optional<std::string> readStatusFile(const std::filesystem::path& path) {
    auto bytes = zelvar::base::read_file_bounded(path.c_str(), kStatusFileLimitBytes);
    if (bytes) return std::move(*bytes);
    if (bytes.error() == EFBIG) {
        writeStderr("status-file-unreadable: larger than 16 MiB\n");
    } else if (bytes.error() == EINVAL) {
        writeStderr("status-file-unreadable: not a regular file\n");
    }
    return std::nullopt;
}

// The offline task: validate the recording (recovery commands first re-mix it) and print the
// result. Returns the exit code. `stop` cancels it between and inside its steps.
int runOfflineCommand(const OfflineCommand& command, std::stop_token stop) {
    const auto cancelled = [&stop] {
        if (!stop.stop_requested()) return false;
        writeStderr("offline command cancelled\n");
        return true;
    };
    const auto statusBytes = readStatusFile(statusPathForRecording(command.recording));
    const RecoveryInputs inputs = recoveryInputs(command, statusBytes);

    if (command.kind != OfflineCommandKind::validate) {
        // Re-mix first; a recording with echo-cancellation epochs gets a cancellation track
        // when the renderer finds an echo path.
        AcousticEchoCancellationRenderer renderer;
        AudioMixdownServices services;
        services.renderer = &renderer;
        const AudioMixdownResult mixed = AudioMixdown::mixDownMultiTrackOutputIfNeeded(
            command.recording, inputs.epochs, inputs.expectedDurationSeconds,
            inputs.preservedSparseSeconds, inputs.plan, nullptr,
            [](const std::string& line) { writeStderr(line + "\n"); }, stop, services);
        if (cancelled()) return kOfflineCancelledExitCode;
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

    const auto result = M4AValidation::validateFinalArtifact(command.recording,
                                                             inputs.preservedSparseSeconds, stop);
    if (cancelled()) return kOfflineCancelledExitCode;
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

// Ends the process from the main thread, whichever task decided it. Nothing is buffered: every
// line went out with its own write and the status file was replaced atomically.
void exitProcess(int code) {
    zelvar::platform::RealDispatcher::process().mainQueue().async([code] {
        std::fflush(nullptr);
        std::_Exit(code);
    });
}

// Runs an offline command on the main thread while SIGTERM and SIGINT, read on a queue of their
// own, cancel it; then ends the process with the command's exit code.
[[noreturn]] void runOfflineCommandUntilSignalled(const OfflineCommand& command) {
    std::stop_source cancellation;
    const auto signalQueue =
        zelvar::platform::RealDispatcher::process().makeSerialQueue("offline-command-signals");
    zelvar::platform::SignalSource termSource(SIGTERM, *signalQueue);
    zelvar::platform::SignalSource intSource(SIGINT, *signalQueue);
    for (auto* source : {&termSource, &intSource}) {
        source->setEventHandler([&cancellation] { cancellation.request_stop(); });
        if (auto resumed = source->resume(); !resumed) {
            writeStderr("signal setup failed: " + resumed.error().description + "\n");
            std::_Exit(3);
        }
    }
    const int code = runOfflineCommand(command, cancellation.get_token());
    std::fflush(nullptr);
    std::_Exit(code);
}

// The recording: resolve the microphone, build the recorder, install the signal handlers, start
// the recording in a task and serve the main queue for the life of the process.
int runRecording(const RecorderConfig& config) {
    auto& dispatcher = zelvar::platform::RealDispatcher::process();
    StartupProfile::begin(config.startMarkerAtMs, monotonicNowMs());

    std::optional<MicInputSelection> micSelection;
    std::optional<MicInputAuthorityDescriptor> micAuthority;
    if (config.includeMic) {
        try {
            auto resolved = resolveRuntimeMicInputAuthority(
                zelvar::platform::sim::AudioWorld::shared(), config.callBundleID, monotonicNowMs());
            micSelection = resolved.selection;
            micAuthority = resolved.descriptor;
            writeStderr(
                "audio_input_selected reason=" + std::string(rawValue(resolved.selection.reason)) +
                " transport=" + std::string(rawValue(resolved.selection.transport)) +
                " callContext=" + (config.callBundleID ? "true" : "false") + "\n");
        } catch (const std::exception&) {
            writeStderr("audio_input_selection_failed continueSystem=true\n");
        }
        StartupProfile::mark("selected", monotonicNowMs());
    }

    SystemAudioRecorder::Options options;
    options.output = config.output;
    options.statusPath = config.status;
    options.includeMic = config.includeMic;
    options.micSelection = micSelection;
    options.callBundleID = config.callBundleID;
    options.initialMicAuthority = micAuthority;
    options.startMarkerAtMs = config.startMarkerAtMs;
    options.markerKind = config.markerKind;
    auto recorder =
        SystemAudioRecorder::make(std::move(options), CaptureDriver::live(), dispatcher);
    StartupProfile::mark("built", monotonicNowMs());

    // SIGTERM and SIGINT share one stop handler that runs at most once. SIGUSR1 (the host's wake,
    // its details in the request files beside the status file) and SIGUSR2 (the computer is
    // about to sleep) go to the recorder as they come, also before its start has completed.
    auto& mainQueue = dispatcher.mainQueue();
    static zelvar::platform::SignalSource termSource(SIGTERM, mainQueue);
    static zelvar::platform::SignalSource intSource(SIGINT, mainQueue);
    static zelvar::platform::SignalSource wakeSource(SIGUSR1, mainQueue);
    static zelvar::platform::SignalSource suspendSource(SIGUSR2, mainQueue);
    static bool didHandleSignal = false;
    auto onSignal = [recorder] {
        if (didHandleSignal) return;
        didHandleSignal = true;
        recorder->stop().whenCompleted([](const std::monostate&) { exitProcess(0); });
    };
    termSource.setEventHandler(onSignal);
    intSource.setEventHandler(onSignal);
    wakeSource.setEventHandler([recorder] { recorder->markWakeBoundaryFromRequestJournal(); });
    suspendSource.setEventHandler([recorder] { recorder->markSuspendBoundary(); });
    for (auto* source : {&termSource, &intSource, &wakeSource, &suspendSource}) {
        if (auto resumed = source->resume(); !resumed) {
            writeStderr("signal setup failed: " + resumed.error().description + "\n");
            return 1;
        }
    }

    // The lid monitor lives on the main queue for the life of the process and reports each new
    // lid state to the recorder; without it the recording goes on with no lid information.
    const std::shared_ptr<zelvar::platform::DispatchQueue> mainQueueHandle(std::shared_ptr<void>(),
                                                                           &mainQueue);
    static ClamshellMonitor clamshellMonitor(
        zelvar::platform::sim::AudioWorld::shared(), mainQueueHandle,
        [recorder](ClamshellMonitor::State state) {
            recorder->clamshellStateChanged(state.lidClosed, state.lidClosingCausesSleep,
                                            state.externalDisplayOnline);
        });
    mainQueue.async([] {
        if (!clamshellMonitor.start()) writeStderr("audio_clamshell_monitor_unavailable\n");
    });

    recorder->start().whenCompleted([recorder](const SystemAudioRecorder::StartOutcome& failure) {
        if (!failure) return;
        writeStderr("start failed: " + failure->description() + "\n");
        recorder->publishStartFailure(*failure);
        recorder->stop().whenCompleted([](const std::monostate&) { exitProcess(1); });
    });

    dispatcher.runMain();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are read through the platform's signal sources, which need them blocked before
    // any thread exists.
    if (auto blocked = zelvar::platform::blockSignalsInProcess({SIGTERM, SIGINT, SIGUSR1, SIGUSR2});
        !blocked) {
        writeStderr("signal setup failed: " + blocked.error().description + "\n");
        return 1;
    }
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    if (const auto command = offlineCommand(args)) runOfflineCommandUntilSignalled(*command);

    ParseOutcome parsed = parseArgs(args, monotonicNowMs());
    for (const auto& write : parsed.stderrWrites) writeStderr(write);
    if (!parsed.config) return parsed.exitCode;
    return runRecording(*parsed.config);
}
