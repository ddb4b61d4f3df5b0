// Small decisions the engine takes while a recording runs, as pure functions on its state queue:
// whether the microphone's warm-up proved the microphone, whether the writer's inputs may still
// be marked finished, and what a failed append on one track means for the whole recording. The
// system-audio track can be fenced off while the microphone goes on, and the microphone can be
// declared unavailable while the system track goes on, but only when the writer is healthy and
// the other track has proven itself with accepted audio; otherwise the recording fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ZelvarAudioSupport/MicInputPolicy.h"
#include "ZelvarAudioSupport/RawValue.h"
#include "zelvar/platform/media/asset_writer.h"

namespace zelvar::audio {

class MicWarmupDecision {
public:
    enum class Kind { failed, ready, silentButAvailable };

    static constexpr std::string_view noFramesMessage =
        "microphone unavailable: no microphone frames during warmup";

    static MicWarmupDecision failed(std::string reason) {
        return MicWarmupDecision(Kind::failed, std::move(reason));
    }
    static MicWarmupDecision ready() { return MicWarmupDecision(Kind::ready, {}); }
    static MicWarmupDecision silentButAvailable() {
        return MicWarmupDecision(Kind::silentButAvailable, {});
    }

    Kind kind() const { return kind_; }
    // The reason text of a `failed` decision; empty otherwise.
    const std::string& reason() const { return reason_; }

    bool operator==(const MicWarmupDecision&) const = default;

private:
    MicWarmupDecision(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
};

enum class SystemSourceAppendFailureSignal {
    writerAppendRejected,   // "writer-append-failed"
    backpressureExhausted,  // "encoder-backpressure-exhausted"
};
std::string_view rawValue(SystemSourceAppendFailureSignal value);
template <>
std::optional<SystemSourceAppendFailureSignal> fromRaw<SystemSourceAppendFailureSignal>(
    std::string_view raw);
template <>
std::span<const SystemSourceAppendFailureSignal> allCases<SystemSourceAppendFailureSignal>();

class SystemSourceAppendFailureDecision {
public:
    enum class Kind { fenceSystemSource, failRecording };

    static SystemSourceAppendFailureDecision fenceSystemSource(
        SystemSourceAppendFailureSignal signal) {
        return {Kind::fenceSystemSource, signal};
    }
    static SystemSourceAppendFailureDecision failRecording() {
        return {Kind::failRecording, std::nullopt};
    }

    Kind kind() const { return kind_; }
    // The signal of a `fenceSystemSource` decision.
    std::optional<SystemSourceAppendFailureSignal> signal() const { return signal_; }

    bool operator==(const SystemSourceAppendFailureDecision&) const = default;

private:
    SystemSourceAppendFailureDecision(Kind kind,
                                      std::optional<SystemSourceAppendFailureSignal> signal)
        : kind_(kind), signal_(signal) {}
    Kind kind_;
    std::optional<SystemSourceAppendFailureSignal> signal_;
};

enum class MicMuxAppendFailureSignal {
    writerAppendRejected,  // "mux-writer-append-rejected"
};
std::string_view rawValue(MicMuxAppendFailureSignal value);
template <>
std::optional<MicMuxAppendFailureSignal> fromRaw<MicMuxAppendFailureSignal>(std::string_view raw);

class MicMuxAppendFailureDecision {
public:
    enum class Kind { markMicUnavailable, failRecording };

    static MicMuxAppendFailureDecision markMicUnavailable(MicMuxAppendFailureSignal signal) {
        return {Kind::markMicUnavailable, signal};
    }
    static MicMuxAppendFailureDecision failRecording() {
        return {Kind::failRecording, std::nullopt};
    }

    Kind kind() const { return kind_; }
    // The signal of a `markMicUnavailable` decision.
    std::optional<MicMuxAppendFailureSignal> signal() const { return signal_; }

    bool operator==(const MicMuxAppendFailureDecision&) const = default;

private:
    MicMuxAppendFailureDecision(Kind kind, std::optional<MicMuxAppendFailureSignal> signal)
        : kind_(kind), signal_(signal) {}
    Kind kind_;
    std::optional<MicMuxAppendFailureSignal> signal_;
};

struct RecorderLifecyclePolicy {
    using WriterStatus = platform::media::AssetWriterStatus;

    // At or below this peak RMS level (dBFS) the warm-up counts as silent.
    static constexpr float silentMicThresholdDb = -90.0f;

    // No frames: failed. Not a number, or at or below the threshold: silent but available.
    // Otherwise ready.
    static MicWarmupDecision micWarmupDecision(std::int64_t frames, float maxRMSDb);
    // True exactly while the writer is writing.
    static bool shouldMarkInputsAsFinished(WriterStatus writerStatus);
    static SystemSourceAppendFailureDecision systemSourceAppendFailureDecision(
        SystemSourceAppendFailureSignal signal, WriterStatus writerStatus, bool writerHasError,
        AudioTrackState micState, std::int64_t micAcceptedSampleFrames);
    static MicMuxAppendFailureDecision micMuxAppendFailureDecision(
        MicMuxAppendFailureSignal signal, WriterStatus writerStatus, bool writerHasError,
        AudioTrackState systemState, std::int64_t systemAcceptedSampleFrames);
};

}  // namespace zelvar::audio
