// Whether the far side's echo is to be cancelled from the microphone: only when the built-in
// microphone records while the sound goes out through the built-in speakers.
#pragma once

#include <optional>
#include <string_view>

#include "ZelvarAudioSupport/MicInputPolicy.h"
#include "ZelvarAudioSupport/RawValue.h"

namespace zelvar::audio {

enum class MicEchoCancellationReason {
    pairedBuiltIn,
    inputNotBuiltIn,
    outputNotBuiltIn,
    outputMonitoringUnavailable,
};

std::string_view rawValue(MicEchoCancellationReason value);

template <>
std::optional<MicEchoCancellationReason> fromRaw<MicEchoCancellationReason>(std::string_view raw);

struct MicEchoCancellationDecision {
    bool enabled = false;
    MicEchoCancellationReason reason = MicEchoCancellationReason::outputMonitoringUnavailable;

    bool operator==(const MicEchoCancellationDecision&) const = default;
};

struct MicEchoCancellationPolicy {
    static MicEchoCancellationDecision decide(AudioInputTransport inputTransport,
                                              AudioInputTransport outputTransport);
};

}  // namespace zelvar::audio
