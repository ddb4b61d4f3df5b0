/*
 * Both claims are one-way latches, independent of each other: nothing here clears them, and the
 * return value tells the winning caller.
 */
#include "ZelvarAudioSupport/SystemSourceAppendFence.h"

namespace zelvar::audio {

bool SystemSourceAppendFence::claimSourceFailure(SystemSourceAppendFailureSignal signal) {
    if (reason_) return false;
    reason_ = signal;
    return true;
}

bool SystemSourceAppendFence::claimWriterInputFinish() {
    if (isWriterInputFinished_) return false;
    isWriterInputFinished_ = true;
    return true;
}

}  // namespace zelvar::audio
