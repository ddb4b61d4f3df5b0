// Whether a healthy microphone has gone too long without accepted audio. The gap is measured from
// the later of the end of the last accepted frame and the last resumption of the microphone; a
// microphone that never delivered audio, or is not healthy, is never judged here.
#pragma once

#include <cstdint>
#include <optional>

#include "ZelvarAudioSupport/MicInputPolicy.h"

namespace zelvar::audio {

enum class MicAcceptedFrameGapDecision { keepCurrentEngine, recover };

struct MicAcceptedFrameGapWatchdogPolicy {
    // `nowMs` minus the later of the two anchors (each counted only when present and not
    // negative); none for a negative `nowMs`, without an anchor, or when `nowMs` is before it.
    static std::optional<std::int64_t> observedGapMs(
        std::optional<std::int64_t> lastAcceptedFrameEndAtMs, std::int64_t nowMs,
        std::optional<std::int64_t> lastResumedAtMs);
    // `recover` when `triggerMs` is positive, audio was accepted, the microphone is healthy and
    // the observed gap exceeds `triggerMs`.
    static MicAcceptedFrameGapDecision decide(AudioTrackState state,
                                              std::int64_t acceptedSampleFrames,
                                              std::optional<std::int64_t> lastAcceptedFrameEndAtMs,
                                              std::int64_t nowMs, std::int64_t triggerMs,
                                              std::optional<std::int64_t> lastResumedAtMs);
};

}  // namespace zelvar::audio
