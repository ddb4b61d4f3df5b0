/*
 * Maps each recovery trigger to its raw text and back through one table, so both directions agree
 * on the same strings.
 */
#include "ZelvarAudioSupport/SystemAudioTapGeneration.h"

namespace zelvar::audio {
namespace {

// A trigger added to the enum needs its own row here and a larger table size.
constexpr detail::RawTable<SystemAudioRecoveryTrigger, 4> kTriggers{{
    {SystemAudioRecoveryTrigger::routeChange, "route-change"},
    {SystemAudioRecoveryTrigger::frameGapWatchdog, "frame-gap-watchdog"},
    {SystemAudioRecoveryTrigger::cadenceMismatch, "cadence-mismatch"},
    {SystemAudioRecoveryTrigger::initialStartFailure, "initial-start-failure"},
}};

}  // namespace

std::string_view rawValue(SystemAudioRecoveryTrigger value) {
    return detail::rawOf(kTriggers, value);
}

template <>
std::optional<SystemAudioRecoveryTrigger> fromRaw<SystemAudioRecoveryTrigger>(
    std::string_view raw) {
    return detail::valueOf(kTriggers, raw);
}

}  // namespace zelvar::audio
