// The start of a recording: canonical formats, the writer and its session on the state queue,
// then the steps that make the recorder record (see `beginRecordingAfterWriterSetup`).
#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

using platform::PlatformError;

AsyncTask<SystemAudioRecorder::StartOutcome> SystemAudioRecorder::start() {
    auto self = shared_from_this();
    return AsyncTask<StartOutcome>::start(
        *taskQueue, [self](const AsyncCancellation&) { return self->runStart(); });
}

SystemAudioRecorder::StartOutcome SystemAudioRecorder::runStart() {
    // Every field the formats and the writer fill belongs to `queue`, so each step runs there.
    if (includeMic) {
        queue->sync([this] {
            if (!micSelection) {
                markMicUnavailable("selection-failed", false, false);
                return;
            }
            try {
                setupMicWriterFormat();
            } catch (const PlatformError&) {
                markMicUnavailable("writer-format-failed", false, false);
            }
        });
    }

    StartOutcome failure = queue->sync([this]() -> StartOutcome {
        try {
            setupSystemWriterFormat();
        } catch (const PlatformError& error) {
            return NativeRecordingStartupError::classify(
                error, NativeRecordingStartupStage::unknown,
                NativeRecordingStartupErrorCode::unknownError,
                NativeRecordingStartupEncoderState::notCreated, true);
        }
        return std::nullopt;
    });
    if (failure) return failure;

    failure = queue->sync([this]() -> StartOutcome {
        // A stop that came first owns the recording: no file is created behind its back.
        if (coreState.isStopping()) return std::nullopt;
        try {
            setupWriter();
        } catch (const NativeRecordingStartupError& error) {
            return error;
        } catch (const PlatformError& error) {
            return NativeRecordingStartupError::classify(
                error, NativeRecordingStartupStage::unknown,
                NativeRecordingStartupErrorCode::unknownError,
                NativeRecordingStartupEncoderState::unknown, true);
        }
        return std::nullopt;
    });
    if (failure) return failure;

    queue->sync([this] { beginRecordingAfterWriterSetup(); });
    return std::nullopt;
}

}  // namespace zelvar::audio
