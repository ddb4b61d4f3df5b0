// The vocabulary of the stage at which a microphone start failed, as it reaches the microphone's
// error code and the log lines: the stages of the recording's initial start-up, and the stages
// of a candidate source started to replace the running one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ZelvarAudioSupport/RawValue.h"

namespace zelvar::audio {

enum class MicStartupFailureStage {
    setupFailed,        // "setup-failed"
    engineStartFailed,  // "engine-start-failed"
    warmupFailed,       // "warmup-failed"
};
std::string_view rawValue(MicStartupFailureStage value);
template <>
std::optional<MicStartupFailureStage> fromRaw<MicStartupFailureStage>(std::string_view raw);
template <>
std::span<const MicStartupFailureStage> allCases<MicStartupFailureStage>();

// The microphone's error code once start-up recovery from `stage` is exhausted:
// "startup-<raw value>-recovery-exhausted".
std::string terminalCode(MicStartupFailureStage stage);

enum class MicCandidateFailureStage {
    setup,          // "candidate-setup-failed": building the candidate's resources failed
    admission,      // "candidate-admission-failed": built, but not admitted to start
    physicalStart,  // "engine-start-failed": the device start itself failed
};
std::string_view rawValue(MicCandidateFailureStage value);
template <>
std::optional<MicCandidateFailureStage> fromRaw<MicCandidateFailureStage>(std::string_view raw);
template <>
std::span<const MicCandidateFailureStage> allCases<MicCandidateFailureStage>();

// The stage a candidate failed at: its physical start when that was entered, else its admission
// when its resources were built, else its set-up.
MicCandidateFailureStage decideMicCandidateFailureStage(bool resourceConstructed,
                                                        bool physicalStartEntered);

}  // namespace zelvar::audio
