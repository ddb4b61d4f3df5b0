/*
 * Gives the failure stages their texts and lists, and works out which stage a candidate source
 * failed at. Each enum has a table for rawValue and fromRaw and a separate array behind allCases.
 * A new stage therefore has to be added to both, and the table's size raised with it.
 */
#include "ZelvarAudioSupport/MicFailureStage.h"

namespace zelvar::audio {

namespace {

constexpr detail::RawTable<MicStartupFailureStage, 3> kStartupStages{{
    {MicStartupFailureStage::setupFailed, "setup-failed"},
    {MicStartupFailureStage::engineStartFailed, "engine-start-failed"},
    {MicStartupFailureStage::warmupFailed, "warmup-failed"},
}};

constexpr MicStartupFailureStage kStartupStageCases[] = {
    MicStartupFailureStage::setupFailed,
    MicStartupFailureStage::engineStartFailed,
    MicStartupFailureStage::warmupFailed,
};

// The last text is the same as that of MicStartupFailureStage::engineStartFailed, so the text
// alone does not tell the two enums apart; fromRaw needs the type named.
constexpr detail::RawTable<MicCandidateFailureStage, 3> kCandidateStages{{
    {MicCandidateFailureStage::setup, "candidate-setup-failed"},
    {MicCandidateFailureStage::admission, "candidate-admission-failed"},
    {MicCandidateFailureStage::physicalStart, "engine-start-failed"},
}};

constexpr MicCandidateFailureStage kCandidateStageCases[] = {
    MicCandidateFailureStage::setup,
    MicCandidateFailureStage::admission,
    MicCandidateFailureStage::physicalStart,
};

}  // namespace

std::string_view rawValue(MicStartupFailureStage value) {
    return detail::rawOf(kStartupStages, value);
}

template <>
std::optional<MicStartupFailureStage> fromRaw<MicStartupFailureStage>(std::string_view raw) {
    return detail::valueOf(kStartupStages, raw);
}

template <>
std::span<const MicStartupFailureStage> allCases<MicStartupFailureStage>() {
    // The span refers to a constant with static storage, so callers may keep it.
    return kStartupStageCases;
}

// For warmupFailed this gives "startup-warmup-failed-recovery-exhausted". Changing a raw value in
// the table changes this code too.
std::string terminalCode(MicStartupFailureStage stage) {
    return "startup-" + std::string(rawValue(stage)) + "-recovery-exhausted";
}

std::string_view rawValue(MicCandidateFailureStage value) {
    return detail::rawOf(kCandidateStages, value);
}

template <>
std::optional<MicCandidateFailureStage> fromRaw<MicCandidateFailureStage>(std::string_view raw) {
    return detail::valueOf(kCandidateStages, raw);
}

template <>
std::span<const MicCandidateFailureStage> allCases<MicCandidateFailureStage>() {
    return kCandidateStageCases;
}

MicCandidateFailureStage decideMicCandidateFailureStage(bool resourceConstructed,
                                                        bool physicalStartEntered) {
    // The furthest step is tested first: a candidate that was built and whose start was entered
    // has both flags set and must report physicalStart, not admission.
    if (physicalStartEntered) return MicCandidateFailureStage::physicalStart;
    if (resourceConstructed) return MicCandidateFailureStage::admission;
    return MicCandidateFailureStage::setup;
}

}  // namespace zelvar::audio
