/*
 * Turns successive readings of the input route's identity into numbered changes, which decide when
 * a start may go ahead and whether an exhausted recovery gets another try. A re-arm can be granted
 * by `observe` or by `consumeRearmAfterAdvancedGeneration`; both write the same marker, so a grant
 * by one blocks the other.
 */
#include "ZelvarAudioSupport/MicPhysicalRouteRecoveryPolicy.h"

#include <algorithm>

#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

MicPhysicalRouteObservation MicPhysicalRouteRecoveryPolicy::observe(
    const std::optional<std::string>& identity, std::int64_t atMs) {
    using Observation = MicPhysicalRouteObservation;
    if (atMs < 0 || !identity || identity->empty()) return Observation::unavailable();
    if (!currentIdentity_) {
        currentIdentity_ = identity;
        return Observation::unchanged(generation_);
    }
    if (*currentIdentity_ == *identity) return Observation::unchanged(generation_);
    currentIdentity_ = identity;
    generation_ = detail::saturatingAdd(generation_, 1);
    lastChangedAtMs_ = atMs;
    // Exhausted at generation 3, the change to 4 grants the re-arm; the change to 5 does not,
    // since the marker already holds 3.
    const bool shouldRearm = exhaustedAtGeneration_ && *exhaustedAtGeneration_ < generation_ &&
                             rearmedExhaustedGeneration_ != exhaustedAtGeneration_;
    if (shouldRearm) rearmedExhaustedGeneration_ = exhaustedAtGeneration_;
    return Observation::changed(generation_, detail::saturatingAdd(atMs, settleMs), shouldRearm);
}

bool MicPhysicalRouteRecoveryPolicy::noteEpisodeExhausted(std::int64_t at) {
    if (at < 0) return false;
    // The maximum keeps a late report for an older generation from replacing a newer one.
    exhaustedAtGeneration_ = std::max(exhaustedAtGeneration_.value_or(at), at);
    return rearmedExhaustedGeneration_ != at;
}

bool MicPhysicalRouteRecoveryPolicy::consumeRearmAfterAdvancedGeneration(std::int64_t beyond) {
    if (beyond >= generation_ || exhaustedAtGeneration_ != beyond ||
        rearmedExhaustedGeneration_ == beyond) {
        return false;
    }
    rearmedExhaustedGeneration_ = beyond;
    return true;
}

void MicPhysicalRouteRecoveryPolicy::noteEpisodeRecovered() {
    exhaustedAtGeneration_.reset();
    rearmedExhaustedGeneration_.reset();
}

std::int64_t MicPhysicalRouteRecoveryPolicy::stableAdmissionDeadline(
    std::int64_t requestedAtMs) const {
    // After a change at 10000, a request at 10200 waits until 10750, while one at 11000 keeps its
    // own time.
    if (!lastChangedAtMs_) return requestedAtMs;
    return std::max(requestedAtMs, detail::saturatingAdd(*lastChangedAtMs_, settleMs));
}

}  // namespace zelvar::audio
