// Whether a system-audio frame goes to the writer, given the fence's disposition of its
// generation and the cadence evidence of its tap: `requiresRecovery` (the tap's delivery cadence
// does not match its format), `isCadenceProven` (it has been shown to match) and
// `activeGenerationRequiresProof` (the active tap was armed without proof and must still show
// its cadence).
#pragma once

#include "ZelvarAudioSupport/SystemAudioFrameGenerationFence.h"

namespace zelvar::audio {

enum class SystemAudioCadenceAdmissionDecision {
    append,                 // write the frame
    waitForCandidateProof,  // hold it until the cadence is proven
    replaceActive,          // the active tap needs replacing
    failCandidate,          // the candidate fails
    drop,                   // not written
};

struct SystemAudioCadenceAdmissionPolicy {
    static SystemAudioCadenceAdmissionDecision decide(
        SystemAudioFrameGenerationDisposition frameDisposition, bool isCadenceProven,
        bool requiresRecovery, bool activeGenerationRequiresProof);
};

}  // namespace zelvar::audio
