// AdaptiveEchoCancellationWorker: the client of the echo-cancellation worker `zelvar-aec-mac`.
// For one epoch the adaptive rendering calls, in this order:
//  1. `process`: runs the worker on the epoch's microphone and reference raw files under the
//     render's deadline, supervises it (every 50 ms), terminates it when the deadline passes or
//     the task is cancelled (SIGTERM, up to 2 s of grace, then SIGKILL; the child is always
//     reaped), and checks the kind and size of its output file;
//  2. `projectCancellationOntoReference`: per 6 s chunk, fits an FIR filter from the reference to
//     what the worker removed and writes the microphone minus that filtered reference;
//  3. `validate`: compares microphone, reference and the projected signal window by window (6 s
//     windows that coincide with the projection's chunks) and accepts only with evidence that
//     the echo was removed and the near-end talker kept; returns the windows in which the
//     microphone must pass through uncancelled.
//
// Raw float files: headerless mono 32-bit IEEE float, little-endian, frame i at byte 4·i. The
// microphone, reference, worker-output and projected files of one epoch share frame 0 and the
// frame count.
//
// Errors are platform errors: a WorkerError case (domain kWorkerErrorDomain, code = the case's
// position), the task's cancellation (domain kCancellationErrorDomain), or a file-system error
// passed through unchanged (POSIX domain).
//
// Threads: every operation runs on the calling thread (the mixdown's task) and blocks only in
// short sleeps that end early when the task is cancelled. No locks, no state between calls; the
// worker process is the only concurrency.
//
// The worker is started without a shell, from a path formed from this process's own executable
// (never PATH or the current directory), with standard input on a pipe whose write end only this
// process holds (close-on-exec), standard output and error on the null device and
// ZELVAR_AEC_SUPERVISED=1; the worker ends itself when that pipe closes, so it cannot outlive us.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "zelvar/platform/clock.h"
#include "zelvar/platform/error.h"

namespace zelvar::audio {

// The failures of the worker client; as an error, its code is the case's position.
enum class WorkerError {
    // The expected frame count is not positive, no worker path can be formed, or the file at
    // the path is not an executable regular file.
    executableUnavailable,
    // Starting the worker failed.
    launchFailed,
    // The deadline passed before the worker finished, or before a window or chunk began.
    timedOut,
    // The worker exited with a non-zero status or died by a signal.
    processingFailed,
    // The output has the wrong size or is not a regular file; a raw read came back short; the
    // projection could not create its output or got a non-positive frame count or rate.
    invalidOutput,
    // The output failed validation, a window gave no measurement, or the frame count does not
    // allow validation.
    validationFailed,
};

inline constexpr const char* kWorkerErrorDomain = "ZelvarAudioSupport.WorkerError";
inline constexpr const char* kCancellationErrorDomain = "ZelvarAudioSupport.CancellationError";

platform::PlatformError makeWorkerError(WorkerError error);
platform::PlatformError makeCancellationError();
bool isWorkerError(const platform::PlatformError& error, WorkerError which);
bool isCancellationError(const platform::PlatformError& error);

// How the offline echo cancellation sees its calling task: its cancellation (a stop token) and
// the clock its deadlines are read on (continuous monotonic milliseconds). Sleeps take real time.
class AcousticEchoCancellationTask {
public:
    explicit AcousticEchoCancellationTask(
        std::stop_token stop = {}, const platform::Clock& clock = platform::RealClock::instance())
        : stop_(std::move(stop)), clock_(&clock) {}

    bool isCancelled() const { return stop_.stop_requested(); }
    const platform::Clock& clock() const { return *clock_; }
    std::int64_t nowMs() const { return clock_->continuousMs(); }

    // Sleeps for `duration`; returns false, early, when the task is or becomes cancelled.
    bool sleep(std::chrono::milliseconds duration) const;
    // The cancellation error when the task is cancelled.
    std::expected<void, platform::PlatformError> checkCancellation() const;
    // The deadline rule: the cancellation error when the task is cancelled, else
    // WorkerError::timedOut unless now is still before `deadlineMs`.
    std::expected<void, platform::PlatformError> checkDeadline(std::int64_t deadlineMs) const;

private:
    std::stop_token stop_;
    const platform::Clock* clock_;
};

// What `validate` counted, and the windows in which the microphone passes through.
struct AdaptiveEchoCancellationPassthroughRange {
    // A half-open range of frames of the epoch's raw files; always one whole window.
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;

    bool operator==(const AdaptiveEchoCancellationPassthroughRange&) const = default;
};

struct AdaptiveEchoCancellationValidation {
    std::int64_t coverageWindows = 0;
    std::int64_t activeReferenceWindows = 0;
    std::int64_t echoReductionPasses = 0;
    std::int64_t doubleTalkCandidates = 0;
    std::int64_t doubleTalkProofs = 0;
    std::int64_t doubleTalkUnsafeWindows = 0;
    std::int64_t nearEndWindows = 0;
    std::int64_t nearEndPasses = 0;
    std::vector<AdaptiveEchoCancellationPassthroughRange> passthroughRanges;

    bool operator==(const AdaptiveEchoCancellationValidation&) const = default;
};

struct AdaptiveEchoCancellationWorker {
    static constexpr const char* workerFileName = "zelvar-aec-mac";
    static constexpr std::chrono::milliseconds supervisionInterval{50};
    static constexpr std::chrono::milliseconds terminationPollInterval{25};
    static constexpr std::chrono::milliseconds terminationGrace{2000};

    // Runs the worker on the two raw files into `outputURL`. On success the output holds exactly
    // `expectedFrames` samples and has mode 0600. `deadlineMs` is on the task's continuous
    // clock. The worker is `executableOverrideURL` when given, else `executableURL()`. No output
    // file is left behind on timedOut, on cancellation during supervision, on processingFailed
    // or on invalidOutput.
    static std::expected<void, platform::PlatformError> process(
        const std::filesystem::path& microphoneURL, const std::filesystem::path& referenceURL,
        const std::filesystem::path& outputURL, std::int64_t expectedFrames,
        std::int64_t deadlineMs, const std::optional<std::filesystem::path>& executableOverrideURL,
        const AcousticEchoCancellationTask& task);

    // The worker beside this process's own executable (resolved through /proc/self/exe); none
    // when that cannot be read.
    static std::optional<std::filesystem::path> executableURL();

    // `count` samples from frame `startFrame` on; empty for a negative start or a count below 1.
    // A file that ends first gives invalidOutput; open and read errors pass through.
    static std::expected<std::vector<float>, platform::PlatformError> readSamples(
        const std::filesystem::path& url, std::int64_t startFrame, std::int64_t count);

    // Window-by-window acceptance of `processedURL` (the projected file) against the microphone
    // and the reference. Fails as a whole (validationFailed) or returns every count.
    static std::expected<AdaptiveEchoCancellationValidation, platform::PlatformError> validate(
        const std::filesystem::path& microphoneURL, const std::filesystem::path& referenceURL,
        const std::filesystem::path& processedURL, std::int64_t frameCount, std::int64_t sampleRate,
        std::int64_t maximumWindows, std::optional<std::int64_t> deadlineMs,
        const AcousticEchoCancellationTask& task);

    // Writes `outputURL` (mode 0600, replacing any file there): per 6 s chunk, the microphone
    // minus the reference filtered by an FIR fitted to what the worker removed, faded over 160
    // samples at the seams between chunks; a chunk without a usable fit is the microphone
    // unchanged.
    static std::expected<void, platform::PlatformError> projectCancellationOntoReference(
        const std::filesystem::path& microphoneURL, const std::filesystem::path& referenceURL,
        const std::filesystem::path& processedURL, const std::filesystem::path& outputURL,
        std::int64_t frameCount, std::int64_t sampleRate, std::optional<std::int64_t> deadlineMs,
        const AcousticEchoCancellationTask& task);

    // projectCancellationOntoReference into `projectedURL`, then validate of the projected
    // file, with the same files, results and failures (the projection's first), in one pass:
    // each window is validated right after its chunk is projected.
    static std::expected<AdaptiveEchoCancellationValidation, platform::PlatformError>
    projectAndValidate(const std::filesystem::path& microphoneURL,
                       const std::filesystem::path& referenceURL,
                       const std::filesystem::path& processedURL,
                       const std::filesystem::path& projectedURL, std::int64_t frameCount,
                       std::int64_t sampleRate, std::int64_t maximumWindows,
                       std::optional<std::int64_t> deadlineMs,
                       const AcousticEchoCancellationTask& task);
};

}  // namespace zelvar::audio
