/*
 * Writes audio files with generated or supplied samples through an AssetWriter. Both public
 * functions delegate to writeTracks() and differ in the callback that supplies each frame.
 * writeTracks() adds an input per track, starts the writer and its session, appends buffers in
 * turn, marks the inputs finished and then checks the final status. Failures come back as a
 * PlatformError.
 */
#include "zelvar/platform/media/tone_fixture.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelvar::platform::media {

namespace {

// Writes one track per spec; `sample(i, k)` gives frame k of track i.
template <typename Sample>
std::expected<void, PlatformError> writeTracks(const std::string& path,
                                               const std::vector<ToneTrackSpec>& tracks,
                                               AssetWriterLayout layout, Sample sample) {
    auto made = makeAssetWriter(path, layout);
    if (!made) return std::unexpected(made.error());
    AssetWriter& writer = **made;
    std::vector<AssetWriterInput*> inputs;
    for (const auto& t : tracks) {
        AssetWriterInput* input = writer.addInput(t.settings);
        if (!input) {
            return std::unexpected(
                PlatformError(domains::kAVFoundation, -1, "writer refused an input"));
        }
        inputs.push_back(input);
    }
    auto failure = [&]() {
        // The error is copied before cancelWriting(), so the caller gets the cause of the failure
        // whatever cancelling does to the writer's state.
        PlatformError e =
            writer.error().value_or(PlatformError(domains::kAVFoundation, -1, "writer failed"));
        writer.cancelWriting();
        return std::unexpected(e);
    };
    if (!writer.startWriting()) return failure();
    writer.startSession(MediaTime::zero());
    // Interleave the tracks in chunks of about 100 ms so the muxer's queue stays short.
    std::vector<std::int64_t> written(tracks.size(), 0);
    bool more = true;
    while (more) {
        more = false;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const ToneTrackSpec& t = tracks[i];
            const auto rate = static_cast<std::int32_t>(t.settings.sampleRate);
            // At least one frame per round, so a rate below 10, where rate / 10 is 0, still makes
            // progress.
            const std::int64_t chunk = std::max<std::int64_t>(1, rate / 10);
            // The last chunk is shortened: 10000 frames at 44100 Hz go out as 4410, 4410 and 1180.
            const std::int64_t n = std::min(chunk, t.frames - written[i]);
            if (n <= 0) continue;
            SampleBuffer b =
                SampleBuffer::makeFloat32(MediaTime::make(t.startOffsetFrames + written[i], rate),
                                          n, t.settings.sampleRate, t.settings.channels);
            for (std::uint32_t c = 0; c < t.settings.channels; ++c) {
                float* out = b.floatChannel(c);
                // Each channel gets the same signal, because the callback is not told the channel.
                for (std::int64_t k = 0; k < n; ++k) out[k] = sample(i, written[i] + k);
            }
            if (!inputs[i]->append(b)) return failure();
            written[i] += n;
            // One unfinished track is enough for another round; tracks already done are skipped by
            // the n <= 0 test.
            more = more || written[i] < t.frames;
        }
    }
    for (auto* input : inputs) input->markAsFinished();
    writer.finishWriting();
    // Success is judged by the status, since finishWriting() is called without using a result.
    if (writer.status() != AssetWriterStatus::completed) return failure();
    return {};
}

}  // namespace

std::expected<void, PlatformError> writeToneM4A(const std::string& path,
                                                const std::vector<ToneTrackSpec>& tracks,
                                                AssetWriterLayout layout) {
    return writeTracks(path, tracks, layout, [&](std::size_t i, std::int64_t k) {
        const ToneTrackSpec& t = tracks[i];
        // The phase is derived from the frame's position in the track, not accumulated, so the
        // wave continues smoothly across chunks. At 441 Hz and 44100 Hz a period is 100 frames.
        const double step = 2 * std::numbers::pi * t.frequency / t.settings.sampleRate;
        return t.amplitude * static_cast<float>(std::sin(step * static_cast<double>(k)));
    });
}

std::expected<void, PlatformError> writeSamplesM4A(const std::string& path,
                                                   const std::vector<SampleTrackSpec>& tracks) {
    std::vector<ToneTrackSpec> layout;
    for (const auto& t : tracks) {
        ToneTrackSpec spec;
        spec.settings = t.settings;
        // The frame count equals the sample count, which keeps k within tracks[i].samples in the
        // callback. The tone fields stay at their defaults because that callback ignores them.
        spec.frames = static_cast<std::int64_t>(t.samples.size());
        layout.push_back(spec);
    }
    return writeTracks(path, layout, AssetWriterLayout::classic,
                       [&](std::size_t i, std::int64_t k) {
                           return tracks[i].samples[static_cast<std::size_t>(k)];
                       });
}

}  // namespace zelvar::platform::media
