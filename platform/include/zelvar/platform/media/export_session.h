// Export sessions: render a composition with its audio mix into one AAC-LC track of an MPEG-4
// audio (.m4a) file, on worker threads of the session's own: one decodes and mixes a few blocks
// ahead of the one that encodes.
//
// Rendering: every composition track is decoded piece by piece, resampled to the output rate
// and laid on the timeline (silence where a track has no piece); a mono track plays on both
// output channels, a track of more than two channels keeps its first two. Each track is scaled
// by its volume from the audio mix and the tracks are summed in 32-bit float. The sum then
// passes a fixed soft limiter: samples within ±0.9 pass unchanged and anything beyond is bent
// smoothly towards ±1.0 (0.9 + 0.1·tanh((|x| − 0.9) / 0.1)), so loud overlaps never wrap or
// clip hard and quiet material is untouched. The output runs from time zero to the end of the
// composition's longest track.
//
// Files: the session writes to a temporary file beside its output (the output's name followed by
// ".partial"; a leftover of that name from an earlier, interrupted session is replaced), syncs
// it to storage and only then moves it to the output path, never replacing a file there. A
// session that fails or is cancelled removes its temporary file, so the output path holds either
// nothing or a complete file. A process killed mid-export leaves at most the temporary file.
//
// Threads: every member may be called from any thread. The completion handler runs once on the
// worker thread after the status has become final. Destroying a running session cancels it and
// waits for the worker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "zelvar/platform/error.h"
#include "zelvar/platform/media/composition.h"

namespace zelvar::platform::media {

enum class ExportSessionStatus { unknown, waiting, exporting, completed, failed, cancelled };

class ExportSession {
public:
    virtual ~ExportSession() = default;
    // Starts the export (once; later calls are ignored).
    virtual void exportAsynchronously(std::function<void()> completion) = 0;
    // Fraction done, 0 to 1.
    virtual float progress() const = 0;
    virtual ExportSessionStatus status() const = 0;
    // The failure, once the status is failed.
    virtual std::optional<PlatformError> error() const = 0;
    // Stops an export that has not finished; safe to call any number of times. Called before
    // the start, it makes the export end cancelled as soon as it starts; after the end it
    // changes nothing.
    virtual void cancelExport() = 0;
};

struct M4AExportSettings {
    // The output rate; 0 takes the highest rate among the composition's source tracks (48 kHz
    // when that is not a rate the encoder takes).
    double sampleRate = 0;
    // Always stereo.
    std::uint32_t channels = 2;
    std::int64_t bitRate = 128000;
};

// An export of `composition` with `mix` to `output`. Fails when the composition has no track
// with a piece or the settings are not ones the AAC encoder takes.
std::expected<std::unique_ptr<ExportSession>, PlatformError> makeM4AExportSession(
    std::shared_ptr<const Composition> composition, AudioMix mix, std::filesystem::path output,
    M4AExportSettings settings = {});

// The temporary file an export to `output` writes before it moves the file into place.
std::filesystem::path exportPartialPath(const std::filesystem::path& output);

}  // namespace zelvar::platform::media
