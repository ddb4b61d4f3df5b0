/*
 * Derives the hold afresh from each set of lid readings and reports only changes.
 */
#include "ZelvarAudioSupport/LidClosedSleepHold.h"

namespace zelvar::audio {

LidClosedSleepHold::Transition LidClosedSleepHold::observe(bool lidClosed,
                                                           bool lidClosingCausesSleep,
                                                           bool externalDisplayOnline) {
    // Lid closed, no sleep on closing and an external display online gives false || false, so
    // inactive.
    const bool shouldBeActive = lidClosed && (lidClosingCausesSleep || !externalDisplayOnline);
    if (shouldBeActive == isActive_) return Transition::unchanged;
    isActive_ = shouldBeActive;
    return shouldBeActive ? Transition::engaged : Transition::released;
}

}  // namespace zelvar::audio
