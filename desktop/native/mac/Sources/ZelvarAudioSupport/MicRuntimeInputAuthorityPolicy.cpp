/*
 * Turns facts about the call's inputs into an authority answer, and defines how long an
 * observation stays usable and which pending trigger survives a merge. `resolve` picks the call
 * input or a fallback reason, a descriptor carries that answer as its provenance, and
 * `selectionReason` maps it to the reason for the selection. The text conversions of both enums
 * run on constant tables, with separate arrays listing the cases. Nothing here keeps state between
 * calls.
 */
#include "ZelvarAudioSupport/MicRuntimeInputAuthorityPolicy.h"

#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

namespace {

// The row count is part of the type, so a new enumerator needs a row and a larger count here, and
// an entry in `kFallbackCases`.
constexpr detail::RawTable<MicCallAuthorityFallback, 4> kFallbacks{{
    {MicCallAuthorityFallback::noCallContext, "no-call-context"},
    {MicCallAuthorityFallback::noRunningInput, "no-running-input"},
    {MicCallAuthorityFallback::ambiguousRunningInput, "ambiguous-running-input"},
    {MicCallAuthorityFallback::unreadableCallInput, "unreadable-call-input"},
}};

// Has static storage, so the span that `allCases` returns stays valid for the whole program.
constexpr MicCallAuthorityFallback kFallbackCases[] = {
    MicCallAuthorityFallback::noCallContext,
    MicCallAuthorityFallback::noRunningInput,
    MicCallAuthorityFallback::ambiguousRunningInput,
    MicCallAuthorityFallback::unreadableCallInput,
};

using Trigger = MicInputAuthorityObservationTrigger;

constexpr detail::RawTable<Trigger, 7> kTriggers{{
    {Trigger::startup, "startup"},
    {Trigger::callInputChanged, "call-input-changed"},
    {Trigger::defaultInputChanged, "default-input-changed"},
    {Trigger::outputChanged, "output-changed"},
    {Trigger::activeConfigurationChanged, "active-configuration-changed"},
    {Trigger::recoveryRearm, "recovery-rearm"},
    {Trigger::heartbeat, "heartbeat"},
}};

constexpr Trigger kTriggerCases[] = {
    Trigger::startup,       Trigger::callInputChanged,           Trigger::defaultInputChanged,
    Trigger::outputChanged, Trigger::activeConfigurationChanged, Trigger::recoveryRearm,
    Trigger::heartbeat,
};

}  // namespace

std::string_view rawValue(MicCallAuthorityFallback value) {
    return detail::rawOf(kFallbacks, value);
}

template <>
std::optional<MicCallAuthorityFallback> fromRaw<MicCallAuthorityFallback>(std::string_view raw) {
    return detail::valueOf(kFallbacks, raw);
}

template <>
std::span<const MicCallAuthorityFallback> allCases<MicCallAuthorityFallback>() {
    return kFallbackCases;
}

std::string_view rawValue(MicInputAuthorityObservationTrigger value) {
    return detail::rawOf(kTriggers, value);
}

template <>
std::optional<MicInputAuthorityObservationTrigger> fromRaw<MicInputAuthorityObservationTrigger>(
    std::string_view raw) {
    return detail::valueOf(kTriggers, raw);
}

template <>
std::span<const MicInputAuthorityObservationTrigger>
allCases<MicInputAuthorityObservationTrigger>() {
    return kTriggerCases;
}

// A pending `activeConfigurationChanged` outranks every other trigger and so survives a merge with
// them. That matters because `observe` starts a new candidate for an unchanged, active device on
// that trigger alone.
int priority(MicInputAuthorityObservationTrigger trigger) {
    switch (trigger) {
        case Trigger::startup:
            return 3;
        case Trigger::callInputChanged:
        case Trigger::defaultInputChanged:
        case Trigger::recoveryRearm:
            return 4;
        case Trigger::outputChanged:
            return 2;
        case Trigger::activeConfigurationChanged:
            return 5;
        case Trigger::heartbeat:
            return 1;
    }
    // The switch has no `default`: a value outside the enumerators ends up here.
    detail::brokenPrecondition("observation trigger without a priority");
}

MicInputAuthorityObservationTrigger merged(MicInputAuthorityObservationTrigger trigger,
                                           MicInputAuthorityObservationTrigger with) {
    // A pending `startup` (3) survives `outputChanged` (2), but a pending `callInputChanged` (4)
    // gives way to `recoveryRearm` (4).
    return priority(trigger) > priority(with) ? trigger : with;
}

MicSelectionReason MicInputAuthorityDescriptor::selectionReason() const {
    return provenance.kind() == MicInputAuthorityProvenance::Kind::trustedCall
               ? MicSelectionReason::callEndpoint
               : MicSelectionReason::systemDefault;
}

bool MicInputAuthorityDescriptor::isFresh(std::int64_t atMs) const {
    // Observed at 1000 with validity until 7000, it is fresh at 7000 and stale at 7001; a time
    // before 1000 is refused too.
    return !deviceUID.empty() && observedAtMs >= 0 && atMs >= observedAtMs && validUntilMs >= atMs;
}

MicInputAuthorityResolution MicRuntimeInputAuthorityPolicy::resolve(
    bool hasCallContext, std::int64_t runningCallInputCount, bool uniqueCallInputReadable) {
    using Resolution = MicInputAuthorityResolution;
    if (!hasCallContext) return Resolution::systemDefault(MicCallAuthorityFallback::noCallContext);
    if (runningCallInputCount == 0) {
        return Resolution::systemDefault(MicCallAuthorityFallback::noRunningInput);
    }
    if (runningCallInputCount == 1) {
        return uniqueCallInputReadable
                   ? Resolution::trustedCall()
                   : Resolution::systemDefault(MicCallAuthorityFallback::unreadableCallInput);
    }
    // Reached for two or more inputs, and for a negative count as well.
    return Resolution::systemDefault(MicCallAuthorityFallback::ambiguousRunningInput);
}

std::int64_t MicRuntimeInputAuthorityPolicy::validUntilMs(std::int64_t observedAtMs) {
    // Saturation keeps the end from wrapping to a negative time near the 64-bit limit, which would
    // make a new observation stale at once.
    return detail::saturatingAdd(observedAtMs, MicInputAuthorityDescriptor::freshnessMs);
}

}  // namespace zelvar::audio
