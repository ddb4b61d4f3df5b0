// The per-source evidence the recorder hands to the mixdown: how much real audio it accepted
// from each source and how much synthetic fill (silence over gaps) each track holds. Track 0 of
// the recording is the system audio, track 1 the microphone.
#pragma once

#include <cstdint>
#include <optional>

namespace zelvar::audio {

struct AudioMixdownSourceEvidence {
    // Sample frames of real audio accepted from this source.
    std::int64_t acceptedSampleFrames = 0;
    // Milliseconds of real audio accepted from this source.
    std::int64_t acceptedDurationMs = 0;
    // Milliseconds of synthetic fill written into this source's track.
    std::int64_t syntheticDurationMs = 0;

    bool operator==(const AudioMixdownSourceEvidence&) const = default;

    // Frames and milliseconds agree: both positive or both exactly zero.
    bool isCoherent() const;
    // Real audio was accepted: frames and milliseconds both positive.
    bool hasAudio() const { return acceptedSampleFrames > 0 && acceptedDurationMs > 0; }
};

struct AudioMixdownSourcePlan {
    // The system-audio track (track 0).
    AudioMixdownSourceEvidence system;
    // The microphone track (track 1); absent when the recording had no microphone.
    std::optional<AudioMixdownSourceEvidence> microphone;

    bool operator==(const AudioMixdownSourcePlan&) const = default;

    // Every present source is coherent with itself (an absent microphone counts as coherent);
    // synthetic durations play no part.
    bool isCoherent() const;
};

}  // namespace zelvar::audio
