// The renderer's linear backend: the reference through each epoch's FIR, inverted.
#include <algorithm>
#include <cmath>

#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRendererInternal.h"

namespace zelvar::audio {

using namespace echo_renderer_internal;

// ----- Linear rendering -----

AcousticEchoCancellationRenderer::Result<void>
AcousticEchoCancellationRenderer::renderInvertedReference(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack, double systemDestinationStartSeconds,
    const std::vector<Model>& models, const std::filesystem::path& output, std::int64_t deadlineMs,
    const Task& task) {
    const auto range = systemTrack->loadTimeRange();
    if (!range) return std::unexpected(range.error());
    auto track = openTrackWriter(output, std::nullopt, task);
    if (!track) return std::unexpected(track.error());

    // Selection hands over models in probe rank order. Sorting by epoch start matters because the
    // writer moves forward through the track and the silence before each model is measured from
    // the end of the last one.
    std::vector<Model> sorted = models;
    std::ranges::stable_sort(
        sorted, [](const Model& a, const Model& b) { return a.epoch.startMs < b.epoch.startMs; });
    std::int64_t cursor = 0;
    TrackDecoder referenceDecoder(asset, systemTrack);
    for (const auto& model : sorted) {
        // The reference may be read up to the end of the route epoch, so a model epoch reaching
        // outside it would make the frame budget below meaningless.
        if (model.epoch.startMs < model.routeEpoch.startMs ||
            model.epoch.endMs > model.routeEpoch.endMs) {
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const double epochStart = static_cast<double>(model.epoch.startMs) / 1000.0;
        const double startFrameValue =
            roundHalfAway((epochStart - systemDestinationStartSeconds) * kSampleRate);
        const double durationFrames = std::floor(
            static_cast<double>(model.epoch.endMs - model.epoch.startMs) / 1000.0 * kSampleRate);
        // Reference frames consumed per output frame. A drift of 100 ppm gives 0.9999, so the
        // reference is read slightly slower than the output is written.
        const double rate = model.clockAlignment ? 1.0 - model.clockAlignment->driftPPM / 1e6 : 1.0;
        // Position in the system track, in seconds. Only the time since the clock's anchor is
        // scaled. With the track placed at 2 s, the anchor at 10 s, the epoch at 20 s and 100 ppm,
        // this is 8 + 0.9999 * 10 = 17.999 s.
        const double sourceStart =
            model.clockAlignment
                ? (model.clockAlignment->epochStartSeconds - systemDestinationStartSeconds) +
                      rate * (epochStart - model.clockAlignment->epochStartSeconds)
                : epochStart - systemDestinationStartSeconds;
        const double available = std::floor((static_cast<double>(model.routeEpoch.endMs) / 1000.0 -
                                             systemDestinationStartSeconds - sourceStart) *
                                            kSampleRate);
        // The negated comparisons also reject NaN, and the upper bounds keep the casts to 64-bit
        // integers defined.
        if (!std::isfinite(startFrameValue) || startFrameValue < 0 ||
            !(startFrameValue < kTwoPow63) || !(durationFrames > 0) ||
            !(durationFrames < kTwoPow63) || !std::isfinite(rate) || !(rate > 0) ||
            !std::isfinite(sourceStart) || sourceStart < 0 || !(available >= 1) ||
            !(available < kTwoPow63)) {
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const auto startFrame = static_cast<std::int64_t>(startFrameValue);
        const auto availableFrames = static_cast<std::int64_t>(available);
        const std::int64_t outputFrames =
            std::min(static_cast<std::int64_t>(durationFrames),
                     affineReferenceSafeOutputFrameCount(availableFrames, rate));
        if (outputFrames < 1) return rendererFailure(RendererError::sampleBufferFailed);

        if (auto ok = appendSilence(*track, cursor, startFrame, WaitRule::linear, deadlineMs, task);
            !ok) {
            return ok;
        }
        // One filter serves all blocks of a model, and the next model starts with a new one
        // holding its own coefficients.
        StreamingEchoReferenceFilter filter(model.estimate.coefficients);
        for (std::int64_t k = 0; k < outputFrames;) {
            if (auto ok = task.checkCancellation(); !ok) return ok;
            const std::int64_t n = std::min(outputFrames - k, blockFrames);
            // The position is computed from k each time, so rounding errors do not add up over
            // blocks. At rate 0.9999 and k = 15000 it is 14998.5: decoding starts at frame 14998
            // with phase 0.5. For n = 4, last is ceil(3 * 0.9999 + 0.5) = 4, so five frames are
            // decoded and the last output still has a neighbour on each side.
            const double position = static_cast<double>(k) * rate;
            const double s = std::floor(position);
            const double phi = position - s;
            const auto last = static_cast<std::int64_t>(
                std::ceil(static_cast<double>(std::max<std::int64_t>(n - 1, 0)) * rate + phi));
            auto reference = decodeRange(
                referenceDecoder,
                {range->start + secondsTime(s / kSampleRate + sourceStart), framesTime(last + 1)},
                last + 1, deadlineMs, task);
            if (!reference) return std::unexpected(reference.error());
            if (!AcousticEchoClockAlignment::resampleReferenceInPlace(*reference, n, rate, phi)) {
                return rendererFailure(RendererError::sampleBufferFailed);
            }
            auto block = filter.process(*reference);
            // Negated so that adding this track to the microphone subtracts the estimated echo.
            for (float& sample : block) sample = -sample;
            if (auto ok =
                    appendBlock(*track, block, startFrame + k, WaitRule::linear, deadlineMs, task);
                !ok) {
                return ok;
            }
            k += n;
            cursor = startFrame + k;
        }
    }
    track->input->markAsFinished();
    track->writer->finishWriting();
    // The outcome of finishing is read from the status; without a specific error from the writer,
    // the general writer failure is returned.
    if (track->writer->status() != media::CAFWriterStatus::completed) {
        if (auto e = track->writer->error()) return std::unexpected(*e);
        return rendererFailure(RendererError::writerFailed);
    }
    return {};
}

}  // namespace zelvar::audio
