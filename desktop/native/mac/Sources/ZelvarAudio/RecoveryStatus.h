// What the offline recovery commands read back from a recording's status file, and the inputs
// they hand to the mixdown: echo-cancellation epochs, the source plan, the preserved sparse
// timeline and the expected capture duration.
//
// Reading is strict per field and lenient per key: a missing key (or null) leaves its field
// absent, a key with a value of the wrong type makes the whole status count as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelvarAudio/RecorderCommandLine.h"
#include "ZelvarAudioSupport/AudioMixdownSourcePlan.h"
#include "ZelvarAudioSupport/EchoCancellationEpoch.h"

namespace zelvar::audio::recorder {

struct RecoveryStatusSource {
    std::optional<std::int64_t> acceptedSampleFrames;
    std::optional<std::int64_t> acceptedDurationMs;
    bool operator==(const RecoveryStatusSource&) const = default;
};

struct RecoveryStatusTracks {
    std::optional<RecoveryStatusSource> mic;
    std::optional<RecoveryStatusSource> system;
    bool operator==(const RecoveryStatusTracks&) const = default;
};

struct RecoveryStatus {
    std::optional<bool> echoCancellationEvidenceReliable;
    std::optional<std::vector<EchoCancellationEpoch>> echoCancellationEpochs;
    std::optional<RecoveryStatusTracks> audioTracks;
    std::optional<std::int64_t> systemSyntheticMuxDurationMs;
    bool operator==(const RecoveryStatus&) const = default;

    // The status of a status file's bytes, or nothing when it does not decode.
    static std::optional<RecoveryStatus> decode(const std::string& bytes);
};

struct RecoveryInputs {
    std::vector<EchoCancellationEpoch> epochs;
    std::optional<AudioMixdownSourcePlan> plan;
    double preservedSparseSeconds = 0;
    std::optional<double> expectedDurationSeconds;
};

// The mixdown's inputs for an offline command from the status file's bytes (absent when it could
// not be read): epochs only for the echo-cancelling recovery with reliable evidence (a list that
// fails its checks gives none); a plan only when the system source has both counts (and a present
// microphone has both too).
RecoveryInputs recoveryInputs(const OfflineCommand& command,
                              const std::optional<std::string>& statusBytes);

}  // namespace zelvar::audio::recorder
