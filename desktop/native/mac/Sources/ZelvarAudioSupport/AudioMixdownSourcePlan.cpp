/*
 * Pairs frames with milliseconds, so 480 frames with 0 ms is incoherent, as is a negative count;
 * an absent microphone passes.
 */
#include "ZelvarAudioSupport/AudioMixdownSourcePlan.h"

namespace zelvar::audio {

bool AudioMixdownSourceEvidence::isCoherent() const {
    return (acceptedSampleFrames > 0 && acceptedDurationMs > 0) ||
           (acceptedSampleFrames == 0 && acceptedDurationMs == 0);
}

bool AudioMixdownSourcePlan::isCoherent() const {
    return system.isCoherent() && (!microphone || microphone->isCoherent());
}

}  // namespace zelvar::audio
