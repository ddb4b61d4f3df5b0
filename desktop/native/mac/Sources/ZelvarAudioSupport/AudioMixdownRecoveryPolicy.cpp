/*
 * Maps a mixdown result to a disposition by the first matching test; the outlier code is tested
 * before the track count, so even a single-track result carrying it is not sent to validation.
 */
#include "ZelvarAudioSupport/AudioMixdownRecoveryPolicy.h"

namespace zelvar::audio {

AudioMixdownRecoveryDisposition AudioMixdownRecoveryPolicy::classify(
    const AudioMixdownResult& result) {
    if (result.failureCode && *result.failureCode == "source-duration-outlier") {
        return AudioMixdownRecoveryDisposition::sourceDurationOutlier;
    }
    if (result.trackCount < 2) return AudioMixdownRecoveryDisposition::validateArtifact;
    if (result.didMix) return AudioMixdownRecoveryDisposition::validateArtifact;
    return AudioMixdownRecoveryDisposition::invalidTrackCount;
}

}  // namespace zelvar::audio
