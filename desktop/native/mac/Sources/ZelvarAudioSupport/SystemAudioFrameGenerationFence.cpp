/*
 * Sorts frames by comparing their generation with the active and candidate ones, and moves the
 * active role between taps. A handover runs from beginCandidate through observeCandidateFrame to
 * promoteCandidate, or ends in discardCandidate. Observing, rolling back, promoting or discarding
 * a generation that is not the candidate changes nothing, so late calls for a replaced candidate
 * have no effect.
 */
#include "ZelvarAudioSupport/SystemAudioFrameGenerationFence.h"

namespace zelvar::audio {

void SystemAudioFrameGenerationFence::beginCandidate(SystemAudioTapGeneration generation) {
    candidate_ = generation;
    candidateFrameObserved_ = false;
}

bool SystemAudioFrameGenerationFence::observeCandidateFrame(SystemAudioTapGeneration generation) {
    if (!isCandidate(generation)) return false;
    candidateFrameObserved_ = true;
    return true;
}

bool SystemAudioFrameGenerationFence::rollbackCandidateFrameObservation(
    SystemAudioTapGeneration generation) {
    if (!isCandidate(generation) || !candidateFrameObserved_) return false;
    // The candidate stays in place, but frames of the active generation become writable again.
    candidateFrameObserved_ = false;
    return true;
}

SystemAudioFrameGenerationDisposition SystemAudioFrameGenerationFence::disposition(
    SystemAudioTapGeneration generation) const {
    using D = SystemAudioFrameGenerationDisposition;
    // Tested first, so a generation that is both candidate and active counts as the candidate.
    if (isCandidate(generation)) return D::candidateProof;
    if (isActive(generation)) return candidateFrameObserved_ ? D::suppressedActive : D::active;
    return D::stale;
}

std::optional<SystemAudioTapGeneration> SystemAudioFrameGenerationFence::promoteCandidate(
    SystemAudioTapGeneration generation) {
    if (!isCandidate(generation)) return std::nullopt;
    const auto previous = active_;
    active_ = generation;
    clearCandidate();
    return previous;
}

bool SystemAudioFrameGenerationFence::discardCandidate(SystemAudioTapGeneration generation) {
    if (!isCandidate(generation)) return false;
    clearCandidate();
    return true;
}

void SystemAudioFrameGenerationFence::stop() {
    active_.reset();
    clearCandidate();
}

}  // namespace zelvar::audio
