/*
 * Keeps one optional state that an overlap report sets and the next incumbent decisions consume,
 * so each report holds back at most one frame.
 */
#include "ZelvarAudioSupport/SystemAudioWriterSlotArbiter.h"

namespace zelvar::audio {

void SystemAudioWriterSlotArbiter::candidateWasFullyOverlapped(
    SystemAudioTapGeneration generation) {
    state_ = SlotState{SlotState::Kind::requested, generation};
}

SystemAudioWriterSlotDecision SystemAudioWriterSlotArbiter::incumbentDecision(
    std::optional<SystemAudioTapGeneration> candidate) {
    if (candidate && state_ && state_->kind == SlotState::Kind::requested &&
        state_->generation == *candidate) {
        state_ = SlotState{SlotState::Kind::open, *candidate};
        return SystemAudioWriterSlotDecision::holdOneIncumbentFrame;
    }
    // After a report for generation 7, the first call with candidate 7 holds; the second finds the
    // slot open and lands here.
    state_.reset();
    return SystemAudioWriterSlotDecision::appendIncumbent;
}

void SystemAudioWriterSlotArbiter::candidateWillAttemptWriter(SystemAudioTapGeneration generation) {
    clearCandidate(generation);
}

void SystemAudioWriterSlotArbiter::clearCandidate(SystemAudioTapGeneration generation) {
    // A late call for an older generation leaves a newer request intact.
    if (state_ && state_->generation == generation) state_.reset();
}

}  // namespace zelvar::audio
