// The renderer's entry: the attempt, the deadline, the scratch space check, the selection and
// the backend, and the failure path.
#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

#include "ZelvarAudioSupport/AcousticEchoCancellationRendererInternal.h"

namespace zelvar::audio {

using namespace echo_renderer_internal;

// ----- Scratch space -----

std::optional<std::int64_t> AcousticEchoCancellationRenderer::requiredScratchBytes(
    double durationSeconds, std::int64_t sourceBytes) {
    // A NaN, infinite, zero or negative duration has no size. The upper bound is about 2^63 /
    // 256000, where the stream bytes stop fitting a signed 64-bit integer.
    if (!std::isfinite(durationSeconds) || !(durationSeconds > 0) ||
        durationSeconds > 36028797018963.97) {
        return std::nullopt;
    }
    // The limit is 2^62 − 2^25, so twice the source size stays below 2^63 − 2^26. Doubling it
    // therefore cannot overflow, and the 64 MiB reserve still fits on top.
    if (sourceBytes < 0 || sourceBytes >= 4611686018393833472LL) return std::nullopt;
    const double streams = std::ceil(durationSeconds * static_cast<double>(scratchBytesPerSecond));
    // At the duration's upper bound the product reaches 2^63: such an input has no size.
    if (!(streams < kTwoPow63)) return std::nullopt;
    // Small sources count as the floor. A 60 s track from a 10 MiB file needs 15360000 + 67108864
    // + 67108864 = 149577728 bytes, because 2 × 10 MiB is below 64 MiB.
    const std::int64_t source = std::max(2 * sourceBytes, scratchFloorBytes);
    std::int64_t total = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(streams), source, &total) ||
        __builtin_add_overflow(total, scratchReserveBytes, &total)) {
        return std::nullopt;
    }
    return total;
}

// Works out the need from the system track's duration and the source file's size, then compares it
// with the free bytes of the directory that will hold the track. Whatever cannot be determined
// counts as no room, except the source size, which falls back to 0. Each refusal logs its own
// reason, so the caller returns without logging again.
bool AcousticEchoCancellationRenderer::hasScratchCapacity(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack,
    const std::filesystem::path& cancellationURL, const Logger& logger) const {
    const auto range = systemTrack->loadTimeRange();
    if (!range) {
        logger("echo-cancel: skipped reason=scratch-capacity-unknown");
        return false;
    }
    const double duration = range->duration.seconds();
    std::int64_t sourceBytes = 0;
    // An asset without a URL, or a file whose size cannot be read, leaves the size at 0. The
    // estimate then rests on the floor instead of refusing the render.
    if (const auto url = asset->url()) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(*url, ec);
        if (!ec && size <= static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())) {
            sourceBytes = static_cast<std::int64_t>(size);
        }
    }
    const auto required = requiredScratchBytes(duration, sourceBytes);
    if (!required) {
        logger("echo-cancel: skipped reason=scratch-capacity-invalid");
        return false;
    }
    // A bare file name has an empty parent path, which names no directory to query, so the current
    // directory stands in for it.
    const auto directory = cancellationURL.parent_path().empty() ? std::filesystem::path(".")
                                                                 : cancellationURL.parent_path();
    std::optional<std::int64_t> available;
    // A supplied function replaces the file system query entirely: when it returns nothing, the
    // capacity is unknown and statvfs is not tried.
    if (availableCapacity) {
        available = availableCapacity(directory);
    } else {
        struct statvfs info {};
        if (::statvfs(directory.c_str(), &info) == 0) {
            // f_bavail counts blocks of f_frsize bytes. The product is taken in 128 bits and then
            // clamped, so a huge volume reads as the largest signed value instead of wrapping to a
            // small or negative one.
            const auto bytes = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
            available = static_cast<std::int64_t>(std::min<unsigned __int128>(
                bytes, static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())));
        }
    }
    if (!available) {
        logger("echo-cancel: skipped reason=scratch-capacity-unknown");
        return false;
    }
    if (*available >= *required) return true;
    // Both figures are rounded down to whole MiB, so a narrow shortfall can log the same number
    // twice.
    logger("echo-cancel: skipped reason=insufficient-disk requiredMiB=" +
           std::to_string(*required / 1048576) +
           " availableMiB=" + std::to_string(*available / 1048576));
    return false;
}

// ----- The render -----

namespace {

// The failure path: the partial track goes, the error's domain and code are logged.
std::optional<AcousticEchoCancellationRenderResult> renderFailed(
    const PlatformError& error, const std::filesystem::path& cancellationURL,
    const AcousticEchoCancellationRenderer::Logger& logger) {
    // The removal's own error is dropped, so a missing file does not matter and the log line
    // reports the error that ended the render.
    std::error_code ec;
    std::filesystem::remove(cancellationURL, ec);
    logger("echo-cancel: skipped reason=render-failed domain=" + error.domain +
           " code=" + std::to_string(error.code));
    return std::nullopt;
}

}  // namespace

// Runs the cheap checks first, then the selection, which decodes audio, and last the backend.
// Platform errors go through the failure path, which deletes whatever is at cancellationURL; the
// plain skips here only log a reason and leave that path alone.
std::optional<AcousticEchoCancellationRenderResult> AcousticEchoCancellationRenderer::render(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack, double systemDestinationStartSeconds,
    double microphoneDestinationStartSeconds,
    const std::vector<EchoCancellationEpoch>& eligibleEpochs,
    const std::filesystem::path& cancellationURL, const Logger& logger, std::stop_token stop) {
    const Task task(std::move(stop), *clock);
    logger("echo-cancel: attempt eligibleEpochs=" + std::to_string(eligibleEpochs.size()));
    // An absolute time on the task's clock, fixed once and handed to every later step, so time
    // spent on selection shortens what is left for the backend.
    const std::int64_t deadlineMs = task.nowMs() + renderDeadlineMs;

    auto failed = [&](const PlatformError& error) {
        return renderFailed(error, cancellationURL, logger);
    };
    if (auto ok = task.checkDeadline(deadlineMs); !ok) return failed(ok.error());

    const auto validated = EchoCancellationEpochEvidence::validate(eligibleEpochs);
    // The list must already equal its validated form. If validation would change anything, the
    // whole render is skipped instead of continuing with the remaining epochs.
    if (!validated || *validated != eligibleEpochs) {
        logger("echo-cancel: skipped reason=no-eligible-window");
        return std::nullopt;
    }
    if (!hasScratchCapacity(asset, systemTrack, cancellationURL, logger)) return std::nullopt;

    const auto systemRange = systemTrack->loadTimeRange();
    if (!systemRange) return failed(systemRange.error());
    const auto microphoneRange = microphoneTrack->loadTimeRange();
    if (!microphoneRange) return failed(microphoneRange.error());

    const auto selection =
        selectModels(asset, systemTrack, *systemRange, microphoneTrack, *microphoneRange,
                     systemDestinationStartSeconds, microphoneDestinationStartSeconds,
                     eligibleEpochs, logger, deadlineMs, task);
    if (!selection) return failed(selection.error());
    // No models is an ordinary outcome, not an error. The selection's best reason is meaningful
    // only if some epoch overlapped both tracks; otherwise the generic reason is logged.
    if (selection->models.empty()) {
        const Reason reason =
            selection->hadIntervals ? selection->bestReason : Reason::noEligibleWindow;
        logger("echo-cancel: skipped reason=" + std::string(rawValue(reason)));
        return std::nullopt;
    }
    return renderModels(asset, systemTrack, microphoneTrack, systemDestinationStartSeconds,
                        microphoneDestinationStartSeconds, selection->models, cancellationURL,
                        logger, deadlineMs, task);
}

std::optional<AcousticEchoCancellationRenderResult> AcousticEchoCancellationRenderer::renderModels(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack, double systemDestinationStartSeconds,
    double microphoneDestinationStartSeconds, std::vector<Model> models,
    const std::filesystem::path& cancellationURL, const Logger& logger, std::int64_t deadlineMs,
    const Task& task) const {
    auto failed = [&](const PlatformError& error) {
        return renderFailed(error, cancellationURL, logger);
    };
    if (models.empty()) return failed(makeRendererError(RendererError::sampleBufferFailed));
    // Only this copy is sorted. The backends receive the models in the order they were selected.
    std::vector<Model> byStart = models;
    std::ranges::stable_sort(
        byStart, [](const Model& a, const Model& b) { return a.epoch.startMs < b.epoch.startMs; });
    for (std::size_t i = 1; i < byStart.size(); ++i) {
        // Once sorted by start, comparing neighbours finds any overlap. Epochs are half-open here:
        // 0–5000 followed by 5000–9000 passes, while a second start of 4999 refuses the whole
        // render.
        if (byStart[i].epoch.startMs < byStart[i - 1].epoch.endMs) {
            logger("echo-cancel: skipped reason=held-out-validation-failed");
            return std::nullopt;
        }
    }
    {
        // Clears a track left at this path before a backend writes there. The overlap refusal
        // above comes before this point and keeps such a file; the mixed-backend refusal below
        // comes after it.
        std::error_code ec;
        std::filesystem::remove(cancellationURL, ec);
    }
    // Started after the selection, so the logged bucket covers the backend's work alone. Failed
    // renders log no timing.
    const std::int64_t renderStart = task.nowMs();
    const Mode mode = models.front().processingMode;
    if (!std::ranges::all_of(models, [&](const Model& m) { return m.processingMode == mode; })) {
        logger("echo-cancel: skipped reason=mixed-backend-unsupported backend=mixed-unsupported");
        return std::nullopt;
    }
    AcousticEchoCancellationRenderResult result{cancellationURL, {}};
    if (mode == Mode::linearFIR) {
        if (auto ok = renderInvertedReference(asset, systemTrack, systemDestinationStartSeconds,
                                              models, cancellationURL, deadlineMs, task);
            !ok) {
            return failed(ok.error());
        }
        // The move has to wait until the linear backend, which borrows the models by reference,
        // has returned.
        result.models = std::move(models);
    } else {
        auto rendered = renderAdaptiveCancellation(
            asset, systemTrack, microphoneTrack, systemDestinationStartSeconds,
            microphoneDestinationStartSeconds, models, cancellationURL, logger, deadlineMs, task,
            workerExecutable);
        if (!rendered) return failed(rendered.error());
        // The adaptive backend may narrow epochs, so its returned models replace the selected ones
        // and the caller sees the spans actually rendered.
        result.models = std::move(*rendered);
    }
    logger("echo-cancel: timing renderMsBucket=" +
           std::string(durationBucket(since(task, renderStart))));
    return result;
}

}  // namespace zelvar::audio
