// What the offline recovery command does with a mixdown's result: give up on a duration
// outlier, report a recording that still holds two or more tracks, or go on to validate the file
// at the output path.
#pragma once

#include "ZelvarAudioSupport/AudioMixdownResult.h"

namespace zelvar::audio {

enum class AudioMixdownRecoveryDisposition {
    validateArtifact,
    sourceDurationOutlier,
    invalidTrackCount
};

struct AudioMixdownRecoveryPolicy {
    // First match wins: the code "source-duration-outlier"; fewer than two tracks (validated as
    // they are, whatever other code the result carries); a published mix; otherwise two or more
    // tracks are still in place.
    static AudioMixdownRecoveryDisposition classify(const AudioMixdownResult& result);
};

}  // namespace zelvar::audio
