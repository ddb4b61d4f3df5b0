/*
 * Reports a change of output only when the identifier differs from the last one recorded; with
 * none recorded, the first observation counts as a change.
 */
#include "ZelvarAudioSupport/SystemAudioRouteIdentityState.h"

#include <utility>

namespace zelvar::audio {

bool SystemAudioRouteIdentityState::observe(const std::string& defaultOutputUID) {
    if (lastObservedUID_ == defaultOutputUID) return false;
    lastObservedUID_ = defaultOutputUID;
    return true;
}

void SystemAudioRouteIdentityState::promote(std::optional<std::string> boundOutputUID) {
    // Copied before the next line moves the argument away.
    activeBoundUID_ = boundOutputUID;
    lastObservedUID_ = std::move(boundOutputUID);
}

}  // namespace zelvar::audio
