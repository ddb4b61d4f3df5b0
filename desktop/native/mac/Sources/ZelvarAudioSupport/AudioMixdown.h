// AudioMixdown: turns the two-track recording into one validated single-stream AAC file at the
// same path, or leaves the recording as it is and says why.
//
// Stages, in order: load the audio tracks and pick the sources (source plan); align them on one
// timeline, keep or trim it, and build the composition with its audio mix; where the recording
// has echo-cancellation epochs, ask the renderer for a cancellation track and insert its pieces
// with short boundary fades; then either republish a candidate an earlier run left beside the
// recording or export a new one under the watchdog; finally validate the recording, an existing
// backup and the candidate, check the candidate's duration and publish it by an atomic swap.
//
// Side files beside the recording, named after its file name without extension: ".mixed.m4a"
// (the exported candidate, kept until published), ".premix.m4a" (the two-track recording after
// publication) and ".echo-cancel.caf" (the cancellation track, removed before the mixdown
// returns).
//
// The mixdown runs on the calling thread from start to end and never throws; only the
// validation of the recording runs on a thread of its own, beside the export (whose threads are
// the export session's), and is joined before the mixdown goes on. Cancellation is cooperative
// through `stop`: it is read at fixed points, and the export and the validations notice it
// themselves. Lines go to `logger`, one call per line, from the calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/AtomicMixdownPublication.h"
#include "ZelvarAudioSupport/AudioMixdownResult.h"
#include "ZelvarAudioSupport/AudioMixdownSourcePlan.h"
#include "ZelvarAudioSupport/EchoCancellationEpoch.h"
#include "ZelvarAudioSupport/FinalizationCommitFence.h"
#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/media/asset.h"
#include "zelvar/platform/media/composition.h"
#include "zelvar/platform/media/export_session.h"

namespace zelvar::audio {

// What the mixdown works with besides its arguments. Every member has a working default.
struct AudioMixdownServices {
    // The echo-cancellation renderer; without one no cancellation track is requested (the
    // mixdown goes on as when a renderer returns nothing, but logs no render of its own).
    AcousticEchoCancellationRenderer* renderer = nullptr;
    // Clock and waits of the export watchdog; RealDispatcher::process() when null.
    platform::Dispatcher* dispatcher = nullptr;
    // Opens the recording, the cancellation track and every validated file; the media layer's
    // openAudioAsset when empty.
    std::function<std::shared_ptr<platform::media::Asset>(const std::filesystem::path&)> openAsset;
    // Makes the exporter of the candidate; null when it cannot be made. The media layer's M4A
    // export session when empty.
    std::function<std::unique_ptr<platform::media::ExportSession>(
        std::shared_ptr<const platform::media::Composition>, const platform::media::AudioMix&,
        const std::filesystem::path&)>
        makeExporter;
    // The file operations of the publication after its swap; the platform's when absent.
    std::optional<AtomicMixdownPublication::Operations> publicationOperations;
};

namespace AudioMixdown {

using Logger = std::function<void(const std::string&)>;

inline constexpr const char* backupSuffix = ".premix.m4a";
inline constexpr const char* candidateSuffix = ".mixed.m4a";
inline constexpr const char* cancellationSuffix = ".echo-cancel.caf";

// The side file of `output` with `suffix`: the recording's directory joined with its file name
// without extension followed by the suffix.
std::filesystem::path sideFile(const std::filesystem::path& output, const char* suffix);

AudioMixdownResult mixDownMultiTrackOutputIfNeeded(
    const std::filesystem::path& output,
    const std::vector<EchoCancellationEpoch>& echoCancellationEpochs,
    std::optional<double> expectedCaptureDurationSeconds, double preservedSparseSeconds,
    const std::optional<AudioMixdownSourcePlan>& sourcePlan, FinalizationCommitFence* commitFence,
    const Logger& logger, std::stop_token stop = {}, const AudioMixdownServices& services = {});

}  // namespace AudioMixdown

}  // namespace zelvar::audio
