/*
 * Maps warm-up measurements and append failures to decisions, holding no state between calls. Both
 * append-failure methods ask one shared predicate whether the opposite track can continue, so the
 * two directions apply the same conditions. The signal plays no part in that choice; it is only
 * carried along in the decision that keeps the recording going. The token tables serve both
 * directions of the text conversion.
 */
#include "ZelvarAudioSupport/RecorderLifecyclePolicy.h"

#include <array>
#include <cmath>

namespace zelvar::audio {
namespace {

constexpr detail::RawTable<SystemSourceAppendFailureSignal, 2> kSystemSignals{{
    {SystemSourceAppendFailureSignal::writerAppendRejected, "writer-append-failed"},
    {SystemSourceAppendFailureSignal::backpressureExhausted, "encoder-backpressure-exhausted"},
}};

// Kept apart from the token table, so a new signal needs an entry in both: without a token
// `rawValue` stops the process, and without an entry here `allCases` omits it.
constexpr std::array<SystemSourceAppendFailureSignal, 2> kAllSystemSignals = {
    SystemSourceAppendFailureSignal::writerAppendRejected,
    SystemSourceAppendFailureSignal::backpressureExhausted,
};

constexpr detail::RawTable<MicMuxAppendFailureSignal, 1> kMicSignals{{
    {MicMuxAppendFailureSignal::writerAppendRejected, "mux-writer-append-rejected"},
}};

// The surviving track may carry on alone only with a healthy writer and proven audio.
bool otherTrackCarriesOn(RecorderLifecyclePolicy::WriterStatus writerStatus, bool writerHasError,
                         AudioTrackState otherState, std::int64_t otherAcceptedSampleFrames) {
    // All four conditions must hold: a healthy track with 0 accepted frames does not qualify,
    // while one with 480 does if the writer is writing without an error.
    return writerStatus == RecorderLifecyclePolicy::WriterStatus::writing && !writerHasError &&
           otherState == AudioTrackState::healthy && otherAcceptedSampleFrames > 0;
}

}  // namespace

std::string_view rawValue(SystemSourceAppendFailureSignal value) {
    return detail::rawOf(kSystemSignals, value);
}

template <>
std::optional<SystemSourceAppendFailureSignal> fromRaw<SystemSourceAppendFailureSignal>(
    std::string_view raw) {
    return detail::valueOf(kSystemSignals, raw);
}

template <>
std::span<const SystemSourceAppendFailureSignal> allCases<SystemSourceAppendFailureSignal>() {
    // The span refers to a constant with static storage, so it stays valid after the return.
    return kAllSystemSignals;
}

std::string_view rawValue(MicMuxAppendFailureSignal value) {
    return detail::rawOf(kMicSignals, value);
}

template <>
std::optional<MicMuxAppendFailureSignal> fromRaw<MicMuxAppendFailureSignal>(std::string_view raw) {
    return detail::valueOf(kMicSignals, raw);
}

MicWarmupDecision RecorderLifecyclePolicy::micWarmupDecision(std::int64_t frames, float maxRMSDb) {
    // Tested before the level, so zero frames fail even when `maxRMSDb` is -20.
    if (frames <= 0)
        return MicWarmupDecision::failed(std::string(MicWarmupDecision::noFramesMessage));
    // NaN needs its own test because it compares false with the threshold and would otherwise
    // count as ready. A level of exactly -90 is silent; -89 is ready.
    if (std::isnan(maxRMSDb) || maxRMSDb <= silentMicThresholdDb) {
        return MicWarmupDecision::silentButAvailable();
    }
    return MicWarmupDecision::ready();
}

bool RecorderLifecyclePolicy::shouldMarkInputsAsFinished(WriterStatus writerStatus) {
    return writerStatus == WriterStatus::writing;
}

SystemSourceAppendFailureDecision RecorderLifecyclePolicy::systemSourceAppendFailureDecision(
    SystemSourceAppendFailureSignal signal, WriterStatus writerStatus, bool writerHasError,
    AudioTrackState micState, std::int64_t micAcceptedSampleFrames) {
    // The microphone is the survivor here, so its state and frame count decide, not those of the
    // system track that failed.
    if (otherTrackCarriesOn(writerStatus, writerHasError, micState, micAcceptedSampleFrames)) {
        return SystemSourceAppendFailureDecision::fenceSystemSource(signal);
    }
    return SystemSourceAppendFailureDecision::failRecording();
}

MicMuxAppendFailureDecision RecorderLifecyclePolicy::micMuxAppendFailureDecision(
    MicMuxAppendFailureSignal signal, WriterStatus writerStatus, bool writerHasError,
    AudioTrackState systemState, std::int64_t systemAcceptedSampleFrames) {
    // The mirror case: the system track must be able to continue before the microphone is given
    // up.
    if (otherTrackCarriesOn(writerStatus, writerHasError, systemState,
                            systemAcceptedSampleFrames)) {
        return MicMuxAppendFailureDecision::markMicUnavailable(signal);
    }
    return MicMuxAppendFailureDecision::failRecording();
}

}  // namespace zelvar::audio
