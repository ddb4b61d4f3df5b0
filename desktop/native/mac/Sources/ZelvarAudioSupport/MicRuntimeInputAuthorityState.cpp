/*
 * Tracks which device is wanted and which one records, and turns each observation into a decision.
 * `observe` first filters out stale or expired answers, then compares the device with the desired
 * and the active one. It never touches the active device, which changes to a candidate's device
 * only through `promote`.
 */
#include "ZelvarAudioSupport/MicRuntimeInputAuthorityState.h"

#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

namespace {

using Decision = MicInputAuthorityObservationDecision;
using Trigger = MicInputAuthorityObservationTrigger;

// Adds one, staying at the largest value once there.
std::int64_t advanced(std::int64_t counter) { return detail::saturatingAdd(counter, 1); }

bool isTrustedCall(const MicInputAuthorityDescriptor& descriptor) {
    return descriptor.provenance.kind() == MicInputAuthorityProvenance::Kind::trustedCall;
}

// Triggers that ask for the desired device's source even when nothing about the desire changed.
bool asksForSource(Trigger trigger) {
    return trigger == Trigger::callInputChanged || trigger == Trigger::defaultInputChanged ||
           trigger == Trigger::recoveryRearm;
}

}  // namespace

std::int64_t MicRuntimeInputAuthorityState::beginObservationRequest() {
    observationRequestGeneration_ = advanced(observationRequestGeneration_);
    return observationRequestGeneration_;
}

MicInputAuthorityObservationDecision MicRuntimeInputAuthorityState::observe(
    const MicInputAuthorityDescriptor& descriptor, MicInputAuthorityObservationTrigger trigger,
    std::int64_t requestGeneration, std::int64_t atMs,
    const std::optional<std::string>& pendingCandidateDeviceUID,
    bool allowTrustedCallLeaseRetention) {
    if (requestGeneration != observationRequestGeneration_) return Decision::discardStaleRequest();
    if (!descriptor.isFresh(atMs)) return Decision::discardExpiredEvidence();
    // Returns without storing the descriptor, so the held lease keeps its own expiry and is not
    // extended. A trusted call observation still goes through and can replace it.
    if (allowTrustedCallLeaseRetention && desired_ && isTrustedCall(*desired_) &&
        desired_->isFresh(atMs) && !isTrustedCall(descriptor)) {
        return Decision::unchanged();
    }
    const bool active = isActive(descriptor.deviceUID);
    if (!desired_ || desired_->deviceUID != descriptor.deviceUID) {
        const bool hadDesire = desired_.has_value();
        desired_ = descriptor;
        if (!active) {
            // A candidate started for the previous desire holds the old generation and can no
            // longer be promoted.
            generation_ = advanced(generation_);
            return Decision::scheduleCandidate(generation_);
        }
        // The first desire matches the device already recording, so there is no earlier desire
        // whose candidate must be dropped.
        if (!hadDesire) return Decision::unchanged();
        // With A active and B desired at generation 5, seeing A gives 6, so promoting B with 5
        // returns false.
        generation_ = advanced(generation_);
        return Decision::retainActive(generation_);
    }
    // Stored even when the decision is `unchanged`, because this renews the observation times and
    // the provenance.
    desired_ = descriptor;
    if (active) {
        if (trigger != Trigger::activeConfigurationChanged) return Decision::unchanged();
        generation_ = advanced(generation_);
        return Decision::scheduleCandidate(generation_);
    }
    // An empty `pendingCandidateDeviceUID` never equals the device. A candidate already under way
    // for this device keeps its generation and stays promotable.
    if (pendingCandidateDeviceUID == descriptor.deviceUID || !asksForSource(trigger)) {
        return Decision::unchanged();
    }
    generation_ = advanced(generation_);
    return Decision::scheduleCandidate(generation_);
}

bool MicRuntimeInputAuthorityState::acceptsCandidate(std::int64_t generation,
                                                     std::string_view deviceUID) const {
    return generation == generation_ && desired_ && desired_->deviceUID == deviceUID;
}

bool MicRuntimeInputAuthorityState::promote(std::int64_t generation, std::string_view deviceUID) {
    if (!acceptsCandidate(generation, deviceUID)) return false;
    activeDeviceUID_ = std::string(deviceUID);
    return true;
}

void MicRuntimeInputAuthorityState::invalidate() {
    // The active device is left as it is; `markActiveUnavailable` is the call that clears it.
    generation_ = advanced(generation_);
    observationRequestGeneration_ = advanced(observationRequestGeneration_);
    desired_.reset();
}

}  // namespace zelvar::audio
