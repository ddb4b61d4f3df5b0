// Finalization of a stopped recording: the writer's inputs and the echo-cancellation epochs are
// closed, then the writer is finished and the two-track file mixed down in a task of its own,
// which the stop awaits for at most 480000 ms. A commit fence shared with the mixdown keeps that
// bound from cutting the atomic swap of the mixed file short. The completion records the
// outcome, finishes the stop, writes the final status and wakes every caller that joined.
#include <string>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/BoundedAsyncOperation.h"
#include "ZelvarAudioSupport/ProgrammingError.h"

namespace zelvar::audio {

using platform::media::AssetWriter;
using platform::media::AssetWriterStatus;

namespace {

// Gives the number shown in the message about a nonterminal writer. A writer still writing after
// finishWriting is reported as status=1, and a value outside the enum as -1.
int statusNumber(AssetWriterStatus status) {
    switch (status) {
        case AssetWriterStatus::unknown:
            return 0;
        case AssetWriterStatus::writing:
            return 1;
        case AssetWriterStatus::completed:
            return 2;
        case AssetWriterStatus::failed:
            return 3;
        case AssetWriterStatus::cancelled:
            return 4;
    }
    return -1;
}

}  // namespace

// Does not wait for the lock: if another thread holds it, or there is no writer, this returns
// without cancelling. The time-out path can therefore not get stuck here behind a long writer
// call.
void SystemAudioRecorder::WriterFinalizationCancellation::cancelIfWriting() {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock() || !writer_) return;
    // A writer that never started or has already reached a final state is left as it is.
    if (writer_->status() == AssetWriterStatus::writing) writer_->cancelWriting();
}

// Builds a callable with the signature that mixDownMultiTrackOutputIfNeeded invokes. The renderer
// and services live on the stack of each call, and services holds only a pointer to the renderer,
// so neither may be used after the mixdown returns.
SystemAudioRecorder::MixdownRunner SystemAudioRecorder::defaultMixdownRunner() {
    return [](const std::filesystem::path& output, const std::vector<EchoCancellationEpoch>& epochs,
              std::optional<double> expectedSeconds, double preservedSparseSeconds,
              const std::optional<AudioMixdownSourcePlan>& plan, FinalizationCommitFence* fence,
              const AudioMixdown::Logger& logger, std::stop_token stop) {
        AcousticEchoCancellationRenderer renderer;
        AudioMixdownServices services;
        services.renderer = &renderer;
        return AudioMixdown::mixDownMultiTrackOutputIfNeeded(output, epochs, expectedSeconds,
                                                             preservedSparseSeconds, plan, fence,
                                                             logger, stop, services);
    };
}

// Blocks its thread until the finalization settles or times out. It must not be called on the
// recorder queue: queue->sync would deadlock there, and the task itself also needs that queue.
void SystemAudioRecorder::finalizeStop(const RecorderStopToken& token) {
    // 1. Close the inputs and the epochs; the writer is handed over with them.
    platform::media::AssetWriter* finishing = nullptr;
    // One block on the queue reads the writer status, closes the inputs and ends the epochs, so no
    // other work on the queue can fall between these steps. Only a raw writer pointer leaves the
    // block; ownership stays with the recorder.
    std::vector<EchoCancellationEpoch> epochs = queue->sync([this, &finishing] {
        finishing = writer.get();
        if (writer) {
            const auto status = writer->status();
            // Inputs are marked finished only while the writer is writing, since marking them in
            // another state is an error for the writer.
            if (status == AssetWriterStatus::writing) {
                // The claim is tried only when a system input exists, and the input is finished
                // only if the fence grants it. The microphone input has no such claim here.
                if (systemInput && systemSourceAppendFence.claimWriterInputFinish())
                    systemInput->markAsFinished();
                if (micInput) micInput->markAsFinished();
                // Only the first time is kept, as with the other finalization timestamps.
                if (!finalizationInputsFinishedAtMs)
                    finalizationInputsFinishedAtMs = captureDriver.monotonicNowMs();
            } else if (status != AssetWriterStatus::unknown) {
                // A writer that already completed, failed or was cancelled needs no marking but
                // still gets the timestamp. One that never started gets none.
                if (!finalizationInputsFinishedAtMs)
                    finalizationInputsFinishedAtMs = captureDriver.monotonicNowMs();
            }
        }
        // Runs even without a writer, so the task receives a closed list of epochs in every case.
        auto closed = echoCancellationEpochs.finish(
            echoCancellationMediaCursorMs(EchoCancellationMediaBoundary::closing));
        writeStatus();
        return closed;
    });

    // 2. The native finalization as a task of its own, and 3. its bound.
    auto fence = std::make_shared<FinalizationCommitFence>();
    // The task and the time-out handler share this wrapper, so both reach the writer through the
    // same lock.
    auto wrapped = std::make_shared<WriterFinalizationCancellation>(finishing);
    // Copies of a stop source share one stop state, so a request made through the handler's copy
    // reaches the token taken inside the task.
    std::stop_source stopSource;
    // Keeps the recorder, and with it the writer behind the raw pointer, alive if the task is
    // still running after this function has returned on a time-out.
    auto self = shared_from_this();
    auto work = AsyncTask<NativeArtifactFinalizationResult>::start(
        *taskQueue, [self, wrapped, epochs, fence, stopSource](const AsyncCancellation& cancel) {
            // The plain fence pointer stays valid for the whole call because the lambda holds the
            // shared one.
            return self->finalizeNativeArtifact(wrapped, epochs, fence.get(), cancel,
                                                stopSource.get_token());
        });
    // The first callback asks the fence to cancel before the commit. The second stops both kinds
    // of work: the stop token reaches the mixdown, and cancelIfWriting reaches a writer that has
    // not finished.
    auto bounded = BoundedAsyncOperation::run(
        work, finalizationTimeoutMs, [fence] { return fence->cancelBeforeCommit(); },
        [wrapped, stopSource]() mutable {
            stopSource.request_stop();
            wrapped->cancelIfWriting();
        },
        *utilityQueue);
    using Bounded = BoundedAsyncOperationResult<NativeArtifactFinalizationResult>;
    // The result, its lock and the semaphore are captured by the callback itself, so it does not
    // refer to this stack frame.
    auto arrived = std::make_shared<std::optional<Bounded>>();
    auto resultLock = std::make_shared<std::mutex>();
    // Starts at 0, so the wait returns only after a signal, and a signal that comes before the
    // wait is not lost.
    platform::DispatchSemaphore settled(dispatcher, 0);
    bounded.whenCompleted([arrived, resultLock, settled](const Bounded& result) {
        {
            std::lock_guard guard(*resultLock);
            arrived->emplace(result);
        }
        // Signalled after the result is stored, which is why the optional can be dereferenced
        // without a check after the wait.
        settled.signal();
    });
    settled.wait();
    Bounded result = [&] {
        std::lock_guard guard(*resultLock);
        return **arrived;
    }();

    // 4. and 5. Apply the outcome.
    std::optional<NativeRecordingFailure> failure;
    // Three outcomes follow: the task ended in time and its own result counts, it timed out after
    // the mixed file was published, or it timed out before that.
    if (!result.isTimedOut()) {
        const NativeArtifactFinalizationResult& r = *result.value();
        queue->sync([this, &r] {
            // A value that is already set is kept, so this step fills gaps and does not overwrite.
            if (r.writerFinished && !finalizationWriterFinishedAtMs)
                finalizationWriterFinishedAtMs = captureDriver.monotonicNowMs();
            if (r.compositionOutcome && !finalizationCompositionOutcome)
                finalizationCompositionOutcome = r.compositionOutcome;
        });
        failure = r.failure;
    } else if (fence->hasPublishedCanonical()) {
        // The mixed file is already in place, so the time-out is only logged. No failure is set,
        // and the composition counts as completed.
        log("native_finalization_postcommit_timeout timeoutMs=" +
            std::to_string(finalizationTimeoutMs) + " lastGood=mixed-canonical");
        queue->sync([this] {
            if (!finalizationCompositionOutcome)
                finalizationCompositionOutcome = NativeFinalizationCompositionOutcome::completed;
        });
    } else {
        log("native_finalization_timeout timeoutMs=" + std::to_string(finalizationTimeoutMs) +
            " lastGood=writer-source");
        // Nothing mixed was published, so the time-out becomes the recording's failure and the
        // composition counts as failed.
        failure = NativeRecordingFailure("native finalization timed out after " +
                                         std::to_string(finalizationTimeoutMs) + "ms");
        queue->sync([this] {
            if (!finalizationCompositionOutcome)
                finalizationCompositionOutcome = NativeFinalizationCompositionOutcome::failed;
        });
    }

    // 6. Completion.
    std::vector<StopJoinWaiter> woken = queue->sync([this, &token, &failure] {
        // Marked before finishStop, which is told whether the recording has a failure. A failure
        // recorded earlier counts as well, even when the finalization succeeded.
        if (failure) markRecordingError(*failure);
        // The call inside the check does the state change, so it must run in every build. It has
        // to succeed, since this token is expected to own the stop still.
        requireThat(coreState.finishStop(token, recordingFailure.value.has_value()),
                    "the stop owner could not finish the stop");
        if (!finalizationNativeFinalizedAtMs)
            finalizationNativeFinalizedAtMs = captureDriver.monotonicNowMs();
        // Written after finishStop and the timestamp so that the status reflects the finished
        // stop.
        writeStatus();
        // Splits the waiters by token. With waiters for tokens 7, 7 and 8 and a stop of token 7,
        // two are taken and the one for 8 stays queued.
        std::vector<StopJoinWaiter> taken;
        std::vector<StopJoinWaiter> kept;
        for (auto& waiter : stopJoinWaiters)
            (waiter.token == token ? taken : kept).push_back(std::move(waiter));
        stopJoinWaiters = std::move(kept);
        // Handed out instead of completed here, so the continuations run after the recorder queue
        // has been released.
        return taken;
    });
    // 7. Wake the callers that joined.
    for (auto& waiter : woken) waiter.continuation.complete(std::monostate{});
}

// Turns the writer's state into a result and goes on to the mixdown only when the writer has
// completed. The writerFinished flag is true for a final writer state, and finalizeStop uses it to
// decide whether to record a writer finish time.
SystemAudioRecorder::NativeArtifactFinalizationResult SystemAudioRecorder::finalizeNativeArtifact(
    const std::shared_ptr<WriterFinalizationCancellation>& wrapped,
    const std::vector<EchoCancellationEpoch>& epochs, FinalizationCommitFence* commitFence,
    const AsyncCancellation& cancellation, std::stop_token stop) {
    using Outcome = NativeFinalizationCompositionOutcome;
    auto failed = [](std::string message, bool writerFinished) {
        return NativeArtifactFinalizationResult{NativeRecordingFailure(std::move(message)),
                                                Outcome::failed, writerFinished};
    };
    auto describe = [](const std::optional<platform::PlatformError>& error) {
        return error ? std::optional<std::string>(error->description) : std::nullopt;
    };

    // A copy of the state taken inside withWriter, so the later decisions and logging need no
    // access to the writer.
    struct Observed {
        bool hasWriter = false;
        AssetWriterStatus status = AssetWriterStatus::unknown;
        std::optional<std::string> error;
    };
    const Observed before = wrapped->withWriter([&](AssetWriter* w) {
        return w ? Observed{true, w->status(), describe(w->error())} : Observed{};
    });
    // Without a writer there is nothing to finish or mix, so the default result is returned
    // instead of one made by failed().
    if (!before.hasWriter) return NativeArtifactFinalizationResult{};

    // finishWriting is valid only for a writer that is writing, so every other state is settled
    // here.
    switch (before.status) {
        case AssetWriterStatus::unknown:
            log("finishWriting skipped: writer never started");
            // A writer that never started cannot be finished, so it is cancelled. The false below
            // keeps a finish time from being recorded.
            wrapped->withWriter([](AssetWriter* w) { w->cancelWriting(); });
            return failed("writer never started", false);
        case AssetWriterStatus::completed:
            log("finishWriting skipped: writer already completed");
            // The file is already complete, so only the mixdown remains.
            return finalizeWriterCompleteArtifact(epochs, true, commitFence, cancellation, stop);
        case AssetWriterStatus::failed:
            log("finishWriting skipped: writer failed: " + before.error.value_or("unknown"));
            return failed(before.error.value_or("writer failed before finishWriting"), true);
        case AssetWriterStatus::cancelled:
            log("finishWriting skipped: writer cancelled");
            return failed("writer cancelled", true);
        case AssetWriterStatus::writing:
            break;
    }

    // The status is read right after finishWriting in the same withWriter call, so it describes
    // the result of that call.
    const Observed after = wrapped->withWriter([&](AssetWriter* w) {
        w->finishWriting();
        return Observed{true, w->status(), describe(w->error())};
    });
    // Checked before the status: a cancelled run reports the cancellation and starts no mixdown,
    // even if the writer completed.
    if (cancellation.isCancelled()) return failed("writer finalization cancelled", false);
    switch (after.status) {
        case AssetWriterStatus::cancelled:
            return failed("writer cancelled during finishWriting", true);
        case AssetWriterStatus::failed:
            log("finishWriting failed: " + after.error.value_or("unknown"));
            return failed(after.error.value_or("writer failed during finishWriting"), true);
        case AssetWriterStatus::completed:
            return finalizeWriterCompleteArtifact(epochs, true, commitFence, cancellation, stop);
        // Neither is a final state, so both fall through to the failure below, which records no
        // writer finish time.
        case AssetWriterStatus::unknown:
        case AssetWriterStatus::writing:
            break;
    }
    return failed("writer remained nonterminal after finishWriting status=" +
                      std::to_string(statusNumber(after.status)),
                  false);
}

// Moves the recording into its mixing state and runs the mixdown. Cancellation is checked once
// cheaply and again on the queue, where it cannot interleave with the completion block of
// finalizeStop.
SystemAudioRecorder::NativeArtifactFinalizationResult
SystemAudioRecorder::finalizeWriterCompleteArtifact(
    const std::vector<EchoCancellationEpoch>& epochs, bool writerFinished,
    FinalizationCommitFence* commitFence, const AsyncCancellation& cancellation,
    std::stop_token stop) {
    const auto cancelled = [&] {
        return NativeArtifactFinalizationResult{
            NativeRecordingFailure("mixdown cancelled before start"),
            NativeFinalizationCompositionOutcome::failed, writerFinished};
    };
    if (cancellation.isCancelled()) return cancelled();
    const bool begun = queue->sync([this, &cancellation] {
        // A time-out that has already completed the stop leaves its final state alone.
        if (cancellation.isCancelled()) return false;
        // The continuity is copied, changed and put back. Doing this in one block on the queue
        // keeps another queued change from being lost in between.
        auto continuity = coreState.continuity();
        // Is told whether the recording is still free of failures at this point.
        continuity.beginMixing(!recordingFailure.value.has_value());
        coreState.replaceContinuity(continuity);
        writeStatus();
        return true;
    });
    if (!begun) return cancelled();
    // From here on only the stop token and the commit fence are handed down, not the task's
    // cancellation.
    auto [failure, outcome] = mixDownMultiTrackOutputIfNeeded(epochs, commitFence, stop);
    return NativeArtifactFinalizationResult{std::move(failure), outcome, writerFinished};
}

std::pair<std::optional<NativeRecordingFailure>, NativeFinalizationCompositionOutcome>
SystemAudioRecorder::mixDownMultiTrackOutputIfNeeded(
    const std::vector<EchoCancellationEpoch>& epochs, FinalizationCommitFence* commitFence,
    std::stop_token stop) {
    using Outcome = NativeFinalizationCompositionOutcome;
    // The inputs are collected in one block on the queue, but the mixdown runs outside it, so the
    // recorder queue is not held for its duration.
    const recorder::MixdownSourcePlanStep inputs = queue->sync([this] { return mixdownInputs(); });
    auto self = shared_from_this();
    const AudioMixdownResult result = mixdownRunner(
        output, epochs, inputs.expectedCaptureDurationSeconds, inputs.preservedSparseSeconds,
        inputs.sourcePlan, commitFence, [self](const std::string& line) { self->log(line); }, stop);
    // Success needs no failure code and either fewer than two tracks or a mix that was made. One
    // unmixed track gives skipped without a failure; two unmixed tracks without a code count as a
    // failure with reason=unknown.
    if (!result.failureCode && (result.trackCount < 2 || result.didMix))
        return {std::nullopt, result.didMix ? Outcome::completed : Outcome::skipped};

    const std::string code = result.failureCode.value_or("unknown");
    const std::string message = "mixdown failed after writer completion: sourceTracks=" +
                                std::to_string(result.trackCount) + " reason=" + code;
    log(message);
    // With no usable source the composition counts as skipped, yet a failure is still returned. A
    // missing code compares unequal and gives failed.
    const Outcome outcome = result.failureCode == AudioMixdown::noUsableAudioSourceCode
                                ? Outcome::skipped
                                : Outcome::failed;
    std::optional<NativeRecorderTerminalReason> terminal;
    // Only this code sets a terminal reason; other failures leave it empty.
    if (result.failureCode == "source-duration-outlier")
        terminal = NativeRecorderTerminalReason::sourceDurationOutlier;
    return {NativeRecordingFailure(message, terminal, std::nullopt), outcome};
}

// Copies the recorder state that the source plan depends on. It must run on the recorder queue so
// that the timestamps, positions and evidence belong to the same moment.
recorder::MixdownSourcePlanStep SystemAudioRecorder::mixdownInputs() {
    platform::dispatchPreconditionOnQueue(*queue);
    recorder::MixdownSourcePlanInputs in;
    in.encoderAcceptedAtMs = encoderAcceptedAtMs;
    in.captureStoppedMonotonicAtMs = captureStoppedMonotonicAtMs;
    in.excludedTimelineDurationMs = excludedTimelineDurationMs;
    in.firstPersistedMediaPTS = firstPersistedMediaPTS;
    in.sessionReferencePTS = sessionReferencePTS;
    in.sessionStartPTS = sessionStartPTS;
    in.preservedSparseTimelineMs = preservedSparseTimelineMs;
    in.systemSyntheticMux = systemSyntheticMux;
    // Tells only that a microphone input exists; what was captured through it is covered by the
    // microphone evidence.
    in.hasMicInput = micInput != nullptr;
    in.systemEvidence = coreState.systemEvidence();
    in.microphoneEvidence = coreState.microphoneEvidence();
    return recorder::MixdownSourcePlanStep::make(in);
}

}  // namespace zelvar::audio
