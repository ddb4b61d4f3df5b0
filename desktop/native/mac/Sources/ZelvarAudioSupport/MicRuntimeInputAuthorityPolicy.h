// Which input device has the authority to be recorded while the recording runs: the one input the
// call application records from, when exactly one can be identified, or else the system default
// input together with the reason the call's input was not used. An observation of that device is
// dated and may be used for 6000 ms; what an observation causes is decided by
// MicRuntimeInputAuthorityState.
//
// Plain values without locks or threads. Times are signed 64-bit milliseconds of the host's
// monotonic clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ZelvarAudioSupport/MicInputPolicy.h"
#include "ZelvarAudioSupport/RawValue.h"

namespace zelvar::audio {

// Why the system default input was used instead of a call input.
enum class MicCallAuthorityFallback {
    noCallContext,          // "no-call-context": no call application is known for the recording
    noRunningInput,         // "no-running-input": no call process records from an input
    ambiguousRunningInput,  // "ambiguous-running-input": the call records from several inputs
    unreadableCallInput,    // "unreadable-call-input": the one input cannot be identified
};
std::string_view rawValue(MicCallAuthorityFallback value);
template <>
std::optional<MicCallAuthorityFallback> fromRaw<MicCallAuthorityFallback>(std::string_view raw);
template <>
std::span<const MicCallAuthorityFallback> allCases<MicCallAuthorityFallback>();

// The policy's answer: the call's own input, or the system default with the fallback reason.
class MicInputAuthorityResolution {
public:
    enum class Kind { systemDefault, trustedCall };

    static MicInputAuthorityResolution systemDefault(MicCallAuthorityFallback fallback) {
        return {Kind::systemDefault, fallback};
    }
    static MicInputAuthorityResolution trustedCall() { return {Kind::trustedCall, std::nullopt}; }

    Kind kind() const { return kind_; }
    // The reason of a `systemDefault`; none for `trustedCall`.
    std::optional<MicCallAuthorityFallback> fallback() const { return fallback_; }

    bool operator==(const MicInputAuthorityResolution&) const = default;

private:
    MicInputAuthorityResolution(Kind kind, std::optional<MicCallAuthorityFallback> fallback)
        : kind_(kind), fallback_(fallback) {}
    Kind kind_;
    std::optional<MicCallAuthorityFallback> fallback_;
};

// The same fact as the resolution, as stored in a descriptor.
class MicInputAuthorityProvenance {
public:
    enum class Kind { systemDefault, trustedCall };

    static MicInputAuthorityProvenance systemDefault(MicCallAuthorityFallback fallback) {
        return {Kind::systemDefault, fallback};
    }
    static MicInputAuthorityProvenance trustedCall() { return {Kind::trustedCall, std::nullopt}; }
    // The provenance of a descriptor built from `resolution`.
    static MicInputAuthorityProvenance of(const MicInputAuthorityResolution& resolution) {
        if (resolution.kind() == MicInputAuthorityResolution::Kind::trustedCall) {
            return trustedCall();
        }
        return {Kind::systemDefault, resolution.fallback()};
    }

    Kind kind() const { return kind_; }
    // The reason of a `systemDefault`; none for `trustedCall`.
    std::optional<MicCallAuthorityFallback> fallback() const { return fallback_; }

    bool operator==(const MicInputAuthorityProvenance&) const = default;

private:
    MicInputAuthorityProvenance(Kind kind, std::optional<MicCallAuthorityFallback> fallback)
        : kind_(kind), fallback_(fallback) {}
    Kind kind_;
    std::optional<MicCallAuthorityFallback> fallback_;
};

// What caused an authority read. Pending triggers are merged by priority (see `merged`).
enum class MicInputAuthorityObservationTrigger {
    startup,                     // "startup", priority 3
    callInputChanged,            // "call-input-changed", priority 4
    defaultInputChanged,         // "default-input-changed", priority 4
    outputChanged,               // "output-changed", priority 2
    activeConfigurationChanged,  // "active-configuration-changed", priority 5
    recoveryRearm,               // "recovery-rearm", priority 4
    heartbeat,                   // "heartbeat", priority 1
};
std::string_view rawValue(MicInputAuthorityObservationTrigger value);
template <>
std::optional<MicInputAuthorityObservationTrigger> fromRaw<MicInputAuthorityObservationTrigger>(
    std::string_view raw);
template <>
std::span<const MicInputAuthorityObservationTrigger>
allCases<MicInputAuthorityObservationTrigger>();

int priority(MicInputAuthorityObservationTrigger trigger);

// The trigger to keep when `trigger` is pending and `with` arrives: `trigger` when its priority
// is strictly higher, else `with` (on equal priority the newer one wins).
MicInputAuthorityObservationTrigger merged(MicInputAuthorityObservationTrigger trigger,
                                           MicInputAuthorityObservationTrigger with);

// One dated observation of the authoritative input device.
struct MicInputAuthorityDescriptor {
    static constexpr std::int64_t freshnessMs = 6000;

    std::string deviceUID;
    AudioInputTransport transport;
    MicInputAuthorityProvenance provenance;
    std::int64_t observedAtMs;
    // The last instant at which the observation may be used.
    std::int64_t validUntilMs;

    // `callEndpoint` for a trusted call input, `systemDefault` otherwise.
    MicSelectionReason selectionReason() const;
    // True when the identifier is not empty and `atMs` lies in [observedAtMs, validUntilMs]
    // (both bounds included) with a non-negative observation time.
    bool isFresh(std::int64_t atMs) const;

    bool operator==(const MicInputAuthorityDescriptor&) const = default;
};

struct MicRuntimeInputAuthorityPolicy {
    // `runningCallInputCount`: the number of input devices the call application's processes
    // record from; `uniqueCallInputReadable`: whether the one device, when there is one, could be
    // identified.
    static MicInputAuthorityResolution resolve(bool hasCallContext,
                                               std::int64_t runningCallInputCount,
                                               bool uniqueCallInputReadable);
    // `observedAtMs` + 6000, saturating at the largest signed 64-bit value.
    static std::int64_t validUntilMs(std::int64_t observedAtMs);
};

}  // namespace zelvar::audio
