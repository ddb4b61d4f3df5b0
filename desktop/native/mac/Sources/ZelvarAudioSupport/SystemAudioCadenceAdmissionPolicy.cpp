/*
 * Maps a frame's disposition and the cadence evidence of its tap to one action, without keeping
 * state. A need for recovery is tested before proof, so it wins even when the cadence is also
 * reported as proven.
 */
#include "ZelvarAudioSupport/SystemAudioCadenceAdmissionPolicy.h"

namespace zelvar::audio {

SystemAudioCadenceAdmissionDecision SystemAudioCadenceAdmissionPolicy::decide(
    SystemAudioFrameGenerationDisposition frameDisposition, bool isCadenceProven,
    bool requiresRecovery, bool activeGenerationRequiresProof) {
    using D = SystemAudioCadenceAdmissionDecision;
    switch (frameDisposition) {
        case SystemAudioFrameGenerationDisposition::active:
            if (requiresRecovery) return D::replaceActive;
            if (activeGenerationRequiresProof && !isCadenceProven) return D::waitForCandidateProof;
            return D::append;
        case SystemAudioFrameGenerationDisposition::candidateProof:
            if (requiresRecovery) return D::failCandidate;
            return isCadenceProven ? D::append : D::waitForCandidateProof;
        // Cadence evidence is ignored here, so these frames cannot cause a replacement or fail a
        // candidate.
        case SystemAudioFrameGenerationDisposition::suppressedActive:
        case SystemAudioFrameGenerationDisposition::stale:
            return D::drop;
    }
    return D::drop;
}

}  // namespace zelvar::audio
