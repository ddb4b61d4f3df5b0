// The offline echo-cancellation renderer as the mixdown sees it: asked for a cancellation track
// of a two-track recording, it writes one (a CAF file of 32-bit float mono PCM at 16 kHz on the
// recording's output timeline) and describes, per processed epoch, the echo-path model it used;
// or it returns nothing when it skipped or failed, having logged why ("echo-cancel: " lines)
// and removed its file.
//
// The mixdown holds the renderer through this interface; the program hands in the real one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/AcousticEchoCancellationEstimate.h"
#include "ZelvarAudioSupport/AcousticEchoClockModel.h"
#include "ZelvarAudioSupport/EchoCancellationEpoch.h"
#include "zelvar/platform/media/asset.h"

namespace zelvar::audio {

// The echo-path model of one epoch.
struct AcousticEchoCancellationEpochModel {
    enum class ProcessingMode { linearFIR, adaptiveNeural };

    // The span of the output timeline the cancellation applies to.
    EchoCancellationEpoch epoch;
    // The analysed span the model was made from; identifies the model.
    EchoCancellationEpoch routeEpoch;
    AcousticEchoCancellationEstimate estimate;
    // Absent for a linear model.
    std::optional<AcousticEchoClockModel> clockAlignment;
    ProcessingMode processingMode = ProcessingMode::linearFIR;

    bool operator==(const AcousticEchoCancellationEpochModel&) const = default;
};

struct AcousticEchoCancellationRenderResult {
    // The written cancellation track; its first audio track holds the cancellation signal.
    std::filesystem::path cancellationURL;
    // One model per processed epoch.
    std::vector<AcousticEchoCancellationEpochModel> models;

    bool operator==(const AcousticEchoCancellationRenderResult&) const = default;
};

class AcousticEchoCancellationRenderer {
public:
    using Logger = std::function<void(const std::string&)>;

    virtual ~AcousticEchoCancellationRenderer() = default;

    // Renders the cancellation track of `asset` (the two-track recording) to `cancellationURL`.
    // `systemTrack` and `microphoneTrack` are the recording's tracks 0 and 1; the destination
    // starts say where each lies in the mixdown's timeline, in seconds (NaN when unknown);
    // `eligibleEpochs` are the recording's epochs as recorded (the renderer filters them). Lines
    // go to `logger`, from the calling thread. Runs on the calling thread, never throws, and
    // honours `stop` (a stopped render fails like any other: file removed, nothing returned).
    virtual std::optional<AcousticEchoCancellationRenderResult> render(
        const std::shared_ptr<platform::media::Asset>& asset,
        const std::shared_ptr<platform::media::AssetTrack>& systemTrack,
        const std::shared_ptr<platform::media::AssetTrack>& microphoneTrack,
        double systemDestinationStartSeconds, double microphoneDestinationStartSeconds,
        const std::vector<EchoCancellationEpoch>& eligibleEpochs,
        const std::filesystem::path& cancellationURL, const Logger& logger,
        std::stop_token stop) = 0;
};

}  // namespace zelvar::audio
