/*
 * Settles the race between time-out and publication by whichever call first takes the mutex while
 * the state is open; the other call then finds that decision in the state.
 */
#include "ZelvarAudioSupport/FinalizationCommitFence.h"

namespace zelvar::audio {

bool FinalizationCommitFence::cancelBeforeCommit() {
    std::lock_guard guard(lock_);
    switch (state_) {
        case State::open:
            state_ = State::cancelled;
            return true;
        case State::swapping:
            return false;
        // In a final state there is no swap left to disturb.
        case State::cancelled:
        case State::published:
        case State::failed:
            return true;
    }
    return true;
}

bool FinalizationCommitFence::beginCommit() {
    std::lock_guard guard(lock_);
    if (state_ != State::open) return false;
    state_ = State::swapping;
    return true;
}

void FinalizationCommitFence::finishCommit(bool succeeded) {
    std::lock_guard guard(lock_);
    // A late or repeated call must not overwrite a final state.
    if (state_ != State::swapping) return;
    state_ = succeeded ? State::published : State::failed;
}

bool FinalizationCommitFence::hasPublishedCanonical() {
    std::lock_guard guard(lock_);
    return state_ == State::published;
}

}  // namespace zelvar::audio
