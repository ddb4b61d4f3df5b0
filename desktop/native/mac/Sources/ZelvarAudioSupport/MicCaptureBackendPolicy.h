// Which way the microphone is captured: through the audio engine's input node ("engine") or our
// own HAL input unit ("hal"). The environment variable ZELVAR_MIC_CAPTURE_BACKEND overrides the
// automatic choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ZelvarAudioSupport/MicInputPolicy.h"

namespace zelvar::audio {

enum class MicCaptureBackend { engine, hal };
enum class MicCaptureBackendReason { override, bluetoothOnBlockingOS, defaultEngine };

std::string_view rawValue(MicCaptureBackend value);
std::string_view rawValue(MicCaptureBackendReason value);
template <>
std::optional<MicCaptureBackend> fromRaw<MicCaptureBackend>(std::string_view raw);
template <>
std::optional<MicCaptureBackendReason> fromRaw<MicCaptureBackendReason>(std::string_view raw);

struct MicCaptureBackendDecision {
    MicCaptureBackend backend;
    MicCaptureBackendReason reason;
    bool operator==(const MicCaptureBackendDecision&) const = default;
};

struct MicCaptureBackendPolicy {
    static constexpr const char* overrideEnvironmentKey = "ZELVAR_MIC_CAPTURE_BACKEND";
    static constexpr int firstBlockingMajorVersion = 27;

    // First rule that applies: a recognised override ("engine" or "hal", blanks and case
    // ignored); a Bluetooth input or output from major version 27 on gives the HAL unit; else
    // the audio engine.
    static MicCaptureBackendDecision decide(int osMajorVersion, AudioInputTransport inputTransport,
                                            AudioInputTransport outputTransport,
                                            std::optional<std::string_view> override);

    // `decide` with the running system's major version (from the platform's version provider)
    // and the override from the process environment.
    static MicCaptureBackendDecision decideForThisProcess(AudioInputTransport inputTransport,
                                                          AudioInputTransport outputTransport);
};

}  // namespace zelvar::audio
